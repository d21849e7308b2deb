// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The Greaseweazle drive: the device's session, its reads and writes of
// whole track sides, and its answers as the flux-track drive's outcomes.
#include "disk/greaseweazle/drive.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "disk/flux/track_drive.h"
#include "disk/greaseweazle/device.h"
#include "disk/greaseweazle/discover.h"
#include "disk/mfm/mfm.h"
#include "system/exitguard.h"

namespace gw {

namespace {

// The revolution at 300 rpm, and the slowest drive read: 10 % slow.
constexpr double NOMINAL_REVOLUTION_SECONDS = mfm::REVOLUTION_SECONDS;
constexpr double SLOWEST_SPEED = 0.9;
// A read of a known revolution: the revolutions asked and this much more,
// so that a sector that starts as the read starts still passes whole (a
// sector of 512 bytes with its ID field is some 9 % of a track), with room
// for the speed to wander.
constexpr double SECTOR_SPAN_REVOLUTIONS = 0.13;
// A read that may end early shows its flux once it covers this much of a
// revolution (less cannot hold every sector), then every so much more.
constexpr double SHOWN_FROM_REVOLUTIONS = 0.85;
constexpr double SHOWN_EVERY_REVOLUTIONS = 1.0 / 256;
// A measured revolution is believed within this range of the nominal one.
constexpr double MEASURE_LOW = 0.8, MEASURE_HIGH = 1.25;
// A write from wherever the disk is is fitted to a revolution measured no
// longer ago than this (its read-back measures one); after a longer wait (a
// prompt) it is measured again first.
constexpr std::chrono::seconds MEASURE_TRUSTED_FOR{1};
// A written track takes this much of the measured revolution, so that a
// drive turning a little faster than it was measured still takes the last
// sector whole before the index; and has this much more fill after its
// end, cut at the index, so that a slower one still reaches it.
constexpr double WRITE_FIT = 0.99;
constexpr double WRITE_TAIL_REVOLUTIONS = 0.03;
// A read's flux may cover the time asked and this many revolutions more
// (the device stops at the next transition or index pulse after the time);
// flux that claims more is no answer to the read.
constexpr double READ_OVERRUN_REVOLUTIONS = 1;
// A read's stream holds at most two bytes for every cell of the revolutions
// one decode takes (twice what they can hold: a transition takes two bytes
// and comes one in two cells at most); a longer one is cut off and thrown
// away.
constexpr std::size_t STREAM_MOST_BYTES = 2 * mfm::DECODE_REVOLUTIONS * mfm::TRACK_CELLS;
// A command the transport got wrong is made again this many times.
constexpr int TRANSPORT_REPEATS = 2;
// This many failed exchanges with the device running end the run; so does
// this much time lost in all to exchanges that failed (answers that did not
// come, or came wrong): a device that half-answers costs a run no more.
constexpr int FAILURES_BEFORE_BREAKDOWN = 3;
constexpr std::chrono::seconds LOST_TIME_BEFORE_BREAKDOWN{30};

// What the drive does with the device's answer: the outcome it gives, and
// whether the command is made again first (the transport's fault) or after
// starting the session again (the watchdog quiesced the drive).
enum class Then { Give, Repeat, Restart, BreakDown };

struct AckRow {
    Ack ack;
    flux::Outcome fOutcome;
    Then fThen;
};
constexpr AckRow ACK_TABLE[] = {
    {Ack::Okay, flux::Outcome::Done, Then::Give},
    // no index pulse: no disk, the door open (the timeout prompt)
    {Ack::NoIndex, flux::Outcome::NoIndex, Then::Give},
    // track 0 never showed: no drive on the cable as that unit
    {Ack::NoTrk0, flux::Outcome::NoIndex, Then::Give},
    // the USB link could not keep up: a read ends early, a write breaks off
    {Ack::FluxOverflow, flux::Outcome::Partial, Then::Repeat},
    {Ack::FluxUnderflow, flux::Outcome::Failed, Then::Repeat},
    {Ack::Wrprot, flux::Outcome::WriteProtected, Then::Give},
    // the drive was quiesced (the watchdog) or the bus set up afresh
    {Ack::NoUnit, flux::Outcome::Failed, Then::Restart},
    {Ack::NoBus, flux::Outcome::Failed, Then::Restart},
    // no answer in time or a garbled one: the line is cleared, and asked again
    {Ack::NoReply, flux::Outcome::Failed, Then::Repeat},
    {Ack::Garbled, flux::Outcome::Failed, Then::Repeat},
    // the line itself failed: the device is gone
    {Ack::PortError, flux::Outcome::Failed, Then::BreakDown},
};
// Every other ack (BadCommand, BadUnit, BadPin, BadCylinder, OutOfSRAM,
// OutOfFlash): the device refused; 0xBB with its reason.
constexpr AckRow OTHER_ACKS = {Ack::BadCommand, flux::Outcome::Failed, Then::Give};

const AckRow& RowOf(Ack ack) {
    for (const AckRow& row : ACK_TABLE) {
        if (row.ack == ack) {
            return row;
        }
    }
    return OTHER_ACKS;
}

// The device the exit guards stop on an exit or a signal: the program opens
// one drive a run.
std::atomic<Device*> pDeviceToStop{nullptr};

void StopOpenDevice() {
    Device* pDevice = pDeviceToStop.load();
    if (pDevice != nullptr) {
        pDevice->EmergencyStop();
    }
}

class GreaseweazleSource : public flux::FluxSource {
  public:
    explicit GreaseweazleSource(uint8_t nUnitIn) : nUnit(nUnitIn) {}
    ~GreaseweazleSource() override { GiveBack(); }

    // Opens the device and starts the session. False with the user's reason.
    bool Open(const std::string& strPath, std::string* pstrReason);

    flux::Outcome ReadTrack(unsigned nCylinderTo, unsigned nHeadTo, unsigned nRevolutions,
                            bool bReseek, mfm::Flux* pFlux) override;
    flux::Outcome ReadTrackUntil(unsigned nCylinderTo, unsigned nHeadTo, unsigned nRevolutions,
                                 bool bReseek, const flux::EnoughFlux& fnEnough,
                                 mfm::Flux* pFlux) override;
    bool IsRereadHelpful() const override { return true; }
    flux::Outcome WriteTrack(unsigned nCylinderTo, unsigned nHeadTo,
                             std::span<const uint8_t> cells) override;
    bool CanWriteFromHere() const override;
    flux::Outcome WriteTrackFromHere(unsigned nCylinderTo, unsigned nHeadTo,
                                     std::span<const uint8_t> cells,
                                     std::size_t nRevolutionCells) override;
    bool TakeDiskChange() override;
    void Recalibrate() override;
    void NoteRevolution(double dTicks) override;
    double RevolutionTicks() const override { return dRevolutionTicks; }
    void GiveBack() override;
    const char* Breakdown() const override {
        return strBreakdown.empty() ? nullptr : strBreakdown.c_str();
    }

  private:
    flux::Outcome Run(Command command, const std::function<Ack()>& fnCommand);
    bool HasLostTooMuch() const;
    bool EnsureSession();
    flux::Outcome Position(unsigned nCylinderTo, unsigned nHeadTo, bool bReseek);
    flux::Outcome Seek(int nTo);
    flux::Outcome MeasureRevolution();
    flux::Outcome Write(unsigned nCylinderTo, unsigned nHeadTo, std::span<const uint8_t> cells,
                        double dRevolutionsPerCell, bool bAtIndex);
    Ack ReadFlux(uint32_t nTicks, uint16_t nMaxIndex, const flux::EnoughFlux& fnEnough,
                 mfm::Flux* pFlux);
    void Measure(const mfm::Flux& flux);
    uint32_t ReadTicks(double dRevolutions) const;

    Device device;
    const uint8_t nUnit;
    bool bOpen = false;
    int nCylinder = -1; // where the head is, -1 unknown
    int nHead = -1;
    double dRevolutionTicks = 0;                      // measured; 0 not yet
    std::chrono::steady_clock::time_point measured{}; // when
    bool bChangeLineReadable = true;
    bool bEndedEarly = false; // the last read was ended once its flux was enough
    bool bChanged = false;    // the session was started again: the disk may be another
    int nFailuresRunning = 0;
    std::chrono::steady_clock::duration lost{}; // in exchanges that failed
    std::string strBreakdown;
};

bool GreaseweazleSource::Open(const std::string& strPath, std::string* pstrReason) {
    if (!device.Open(strPath, pstrReason)) {
        return false;
    }
    bOpen = true;
    device.timeouts.nStreamMaxBytes = STREAM_MOST_BYTES;
    // From here on every way out stops the motor and deselects the drive.
    static const bool bHooked = (sys::AddRestoreHook(StopOpenDevice), true);
    (void)bHooked;
    pDeviceToStop.store(&device);
    Ack ack = device.StartSession(nUnit);
    if (ack != Ack::Okay) {
        *pstrReason = "The Greaseweazle on " + strPath + " cannot start its drive " +
                      std::string(1, disk::DriveLetter(nUnit)) + " (unit " + std::to_string(nUnit) +
                      "): " + AckName(ack) + ".";
        GiveBack();
        return false;
    }
    // The watchdog's delay, so that a quiesced drive is known as one.
    Delays delays;
    Run(Command::GetParams, [&] { return device.GetDelays(&delays); });
    return true;
}

void GreaseweazleSource::GiveBack() {
    if (!bOpen) {
        return;
    }
    bOpen = false;
    device.Close(); // the motor off, the drive deselected
    Device* pThis = &device;
    pDeviceToStop.compare_exchange_strong(pThis, nullptr);
}

// Makes one command, and again where the table says; gives its outcome
// and counts the device's failures: each exchange that fails counts, a read
// or a write of a side that the device does not fail sets the count back,
// and the time of every attempt that failed adds to the time lost.
flux::Outcome GreaseweazleSource::Run(Command command, const std::function<Ack()>& fnCommand) {
    if (!strBreakdown.empty() || !bOpen) {
        return flux::Outcome::Failed;
    }
    for (int nAttempt = 0;; ++nAttempt) {
        const auto start = std::chrono::steady_clock::now();
        Ack ack = fnCommand();
        const AckRow& row = RowOf(ack);
        if (row.fOutcome == flux::Outcome::Failed) {
            lost += std::chrono::steady_clock::now() - start;
        }
        if (row.fThen == Then::Repeat && nAttempt < TRANSPORT_REPEATS && !HasLostTooMuch()) {
            continue;
        }
        if (row.fThen == Then::Restart && nAttempt == 0) {
            bChanged = true;
            if (device.StartSession(nUnit) == Ack::Okay) {
                continue;
            }
        }
        if (row.fOutcome != flux::Outcome::Failed) {
            return row.fOutcome;
        }
        std::string strReason = std::string(CommandName(command)) + " answered " + AckName(ack);
        if (row.fThen == Then::BreakDown) {
            strBreakdown = "tolvex: the Greaseweazle on " + device.Path() + " stopped answering (" +
                           std::strerror(device.LastErrno()) + ", at " + CommandName(command) +
                           "). Check its USB cable and its power, then run tolvex again.";
        } else if (++nFailuresRunning >= FAILURES_BEFORE_BREAKDOWN) {
            strBreakdown = "tolvex: the Greaseweazle on " + device.Path() + " failed " +
                           std::to_string(nFailuresRunning) + " times running (" + strReason +
                           "). Unplug it and plug it in again, then run tolvex again.";
        } else if (HasLostTooMuch()) {
            const auto nSeconds = std::chrono::duration_cast<std::chrono::seconds>(lost).count();
            strBreakdown =
                "tolvex: the Greaseweazle on " + device.Path() + " lost " +
                std::to_string(nSeconds) +
                " seconds to answers that did not come or came wrong (the last: " + strReason +
                "). Unplug it and plug it in again, then run tolvex again.";
        }
        return flux::Outcome::Failed;
    }
}

bool GreaseweazleSource::HasLostTooMuch() const {
    return lost >= LOST_TIME_BEFORE_BREAKDOWN;
}

// Starts the session again when the device's watchdog may have quiesced
// the drive. False when it cannot be started.
bool GreaseweazleSource::EnsureSession() {
    if (device.InSession() && !device.MayHaveQuiesced()) {
        return true;
    }
    bChanged = true;
    return Run(Command::SetBusType, [&] { return device.StartSession(nUnit); }) ==
           flux::Outcome::Done;
}

flux::Outcome GreaseweazleSource::Seek(int nTo) {
    flux::Outcome fOutcome = Run(Command::Seek, [&] { return device.Seek(nTo); });
    nCylinder = fOutcome == flux::Outcome::Done ? nTo : -1;
    return fOutcome;
}

flux::Outcome GreaseweazleSource::Position(unsigned nCylinderTo, unsigned nHeadTo, bool bReseek) {
    const int nTo = static_cast<int>(nCylinderTo);
    if (bReseek || nCylinder != nTo) {
        if (bReseek) {
            // Away and back: the head finds the track afresh.
            flux::Outcome fAway = Seek(nTo > 0 ? nTo - 1 : nTo + 1);
            if (fAway != flux::Outcome::Done) {
                return fAway;
            }
        }
        flux::Outcome fSeek = Seek(nTo);
        if (fSeek != flux::Outcome::Done) {
            return fSeek;
        }
    }
    if (nHead != static_cast<int>(nHeadTo)) {
        flux::Outcome fHead =
            Run(Command::Head, [&] { return device.Head(static_cast<uint8_t>(nHeadTo)); });
        if (fHead != flux::Outcome::Done) {
            nHead = -1;
            return fHead;
        }
        nHead = static_cast<int>(nHeadTo);
    }
    return flux::Outcome::Done;
}

// The revolution's time from the index pulses of a read.
void GreaseweazleSource::Measure(const mfm::Flux& flux) {
    for (std::size_t n = 1; n < flux.indexes.size(); ++n) {
        NoteRevolution(static_cast<double>(flux.indexes[n] - flux.indexes[n - 1]));
    }
}

// A revolution's time, from the index pulses or from a sector that passed
// twice: the drive's speed wanders, so the latest is kept.
void GreaseweazleSource::NoteRevolution(double dTicks) {
    const double dNominal = NOMINAL_REVOLUTION_SECONDS * device.GetInfo().nSampleHz;
    if (dTicks >= MEASURE_LOW * dNominal && dTicks <= MEASURE_HIGH * dNominal) {
        dRevolutionTicks = dTicks;
        measured = std::chrono::steady_clock::now();
    }
}

// A limit in ticks for this many revolutions: of the measured revolution,
// or of the slowest drive's until one is measured.
uint32_t GreaseweazleSource::ReadTicks(double dRevolutions) const {
    double dRevolution = dRevolutionTicks > 0 ? dRevolutionTicks
                                              : NOMINAL_REVOLUTION_SECONDS / SLOWEST_SPEED *
                                                    device.GetInfo().nSampleHz;
    return static_cast<uint32_t>(std::min(dRevolution * dRevolutions, double{UINT32_MAX}));
}

// The device's ReadFlux, its flux refused (a garbled answer) when it
// claims far more time than was asked for: a stream of gaps that would cost
// the decoder without bound.
Ack GreaseweazleSource::ReadFlux(uint32_t nTicks, uint16_t nMaxIndex,
                                 const flux::EnoughFlux& fnEnough, mfm::Flux* pFlux) {
    // The flux is shown once it may hold every sector of the side, and
    // then each time a little more has come. It only grows as the stream
    // comes: its time is summed as it does.
    const double dFirst = SHOWN_FROM_REVOLUTIONS * ReadTicks(1);
    const double dEvery = SHOWN_EVERY_REVOLUTIONS * ReadTicks(1);
    double dNext = dFirst;
    std::size_t nSummed = 0; // the intervals in nSum
    uint64_t nSum = 0;
    auto fnShown = [&](const mfm::Flux& soFar) {
        for (; nSummed < soFar.intervals.size(); ++nSummed) {
            nSum += soFar.intervals[nSummed];
        }
        if (static_cast<double>(nSum) < dNext) {
            return false;
        }
        dNext = static_cast<double>(nSum) + dEvery;
        bEndedEarly = fnEnough(soFar);
        return bEndedEarly;
    };
    bEndedEarly = false;
    Ack ack = fnEnough ? device.ReadFluxUntil(nTicks, nMaxIndex, fnShown, pFlux)
                       : device.ReadFlux(nTicks, nMaxIndex, pFlux);
    uint64_t nCovered = pFlux->indexes.empty() ? 0 : pFlux->indexes.back();
    uint64_t nTicksRead = 0;
    for (uint32_t nInterval : pFlux->intervals) {
        nTicksRead += nInterval;
    }
    nCovered = std::max(nCovered, nTicksRead);
    const double dMost = nTicks + READ_OVERRUN_REVOLUTIONS * ReadTicks(1);
    if (static_cast<double>(nCovered) > dMost) {
        *pFlux = mfm::Flux{};
        return Ack::Garbled;
    }
    return ack;
}

flux::Outcome GreaseweazleSource::ReadTrack(unsigned nCylinderTo, unsigned nHeadTo,
                                            unsigned nRevolutions, bool bReseek, mfm::Flux* pFlux) {
    return ReadTrackUntil(nCylinderTo, nHeadTo, nRevolutions, bReseek, {}, pFlux);
}

flux::Outcome GreaseweazleSource::ReadTrackUntil(unsigned nCylinderTo, unsigned nHeadTo,
                                                 unsigned nRevolutions, bool bReseek,
                                                 const flux::EnoughFlux& fnEnough,
                                                 mfm::Flux* pFlux) {
    if (!EnsureSession()) {
        return flux::Outcome::Failed;
    }
    flux::Outcome fOutcome = Position(nCylinderTo, nHeadTo, bReseek);
    if (fOutcome != flux::Outcome::Done) {
        return fOutcome;
    }
    // Until the revolution is known, from wherever the disk is to the index
    // after nRevolutions whole ones (which measure it); then by time alone.
    const bool bKnown = dRevolutionTicks > 0;
    const uint32_t nTicks = bKnown ? ReadTicks(nRevolutions + SECTOR_SPAN_REVOLUTIONS)
                                   : ReadTicks(nRevolutions + 1 + SECTOR_SPAN_REVOLUTIONS);
    const uint16_t nMaxIndex = bKnown ? 0 : static_cast<uint16_t>(nRevolutions + 1);
    // The first read runs to its index pulses, whatever its flux holds: the
    // revolution it measures fits every read's time after it, and places a
    // data field that a read began after its ID field (mfm::PlaceOrphans).
    const flux::EnoughFlux fnUntil = bKnown ? fnEnough : flux::EnoughFlux{};
    fOutcome = Run(Command::ReadFlux, [&] { return ReadFlux(nTicks, nMaxIndex, fnUntil, pFlux); });
    if (fOutcome == flux::Outcome::Done && pFlux->indexes.empty() && !bEndedEarly) {
        // A whole revolution and more without an index pulse: no disk.
        return flux::Outcome::NoIndex;
    }
    if (fOutcome == flux::Outcome::Done) {
        Measure(*pFlux);
    }
    if (fOutcome != flux::Outcome::Failed) {
        nFailuresRunning = 0;
    }
    return fOutcome;
}

// One revolution measured from index to index, for a write before any read.
flux::Outcome GreaseweazleSource::MeasureRevolution() {
    mfm::Flux flux;
    const uint32_t nTicks = ReadTicks(2 + SECTOR_SPAN_REVOLUTIONS);
    flux::Outcome fOutcome = Run(Command::ReadFlux, [&] { return ReadFlux(nTicks, 2, {}, &flux); });
    if (fOutcome == flux::Outcome::Partial || fOutcome == flux::Outcome::Done) {
        Measure(flux);
        return dRevolutionTicks > 0 ? flux::Outcome::Done : flux::Outcome::NoIndex;
    }
    return fOutcome;
}

flux::Outcome GreaseweazleSource::WriteTrack(unsigned nCylinderTo, unsigned nHeadTo,
                                             std::span<const uint8_t> cells) {
    if (cells.size() < 16) {
        return flux::Outcome::Failed;
    }
    // The track fitted to this drive's revolution, and more of its last
    // byte's fill after it: the write stops at the index.
    std::vector<uint8_t> track(cells.begin(), cells.end());
    const std::size_t nTail =
        static_cast<std::size_t>(WRITE_TAIL_REVOLUTIONS * static_cast<double>(cells.size())) / 16;
    for (std::size_t n = 0; n < nTail; ++n) {
        track.insert(track.end(), cells.end() - 16, cells.end());
    }
    return Write(nCylinderTo, nHeadTo, track, WRITE_FIT / static_cast<double>(cells.size()), true);
}

bool GreaseweazleSource::CanWriteFromHere() const {
    return bOpen && strBreakdown.empty();
}

flux::Outcome GreaseweazleSource::WriteTrackFromHere(unsigned nCylinderTo, unsigned nHeadTo,
                                                     std::span<const uint8_t> cells,
                                                     std::size_t nRevolutionCells) {
    if (cells.size() < 16 || nRevolutionCells == 0) {
        return flux::Outcome::Failed;
    }
    return Write(nCylinderTo, nHeadTo, cells, 1.0 / static_cast<double>(nRevolutionCells), false);
}

// Writes cells onto the side, each dRevolutionsPerCell of the drive's
// revolution: from the index to the index (bAtIndex), or from wherever the
// disk is until they end, fitted to a revolution measured no longer ago
// than a drive's speed may be trusted to stay put. The revolution is
// measured first when it is not known (or, from wherever the disk is, old).
flux::Outcome GreaseweazleSource::Write(unsigned nCylinderTo, unsigned nHeadTo,
                                        std::span<const uint8_t> cells, double dRevolutionsPerCell,
                                        bool bAtIndex) {
    if (!EnsureSession()) {
        return flux::Outcome::Failed;
    }
    flux::Outcome fOutcome = Position(nCylinderTo, nHeadTo, false);
    const bool bOld = std::chrono::steady_clock::now() - measured >= MEASURE_TRUSTED_FOR;
    if (fOutcome == flux::Outcome::Done && (dRevolutionTicks == 0 || (!bAtIndex && bOld))) {
        fOutcome = MeasureRevolution();
    }
    if (fOutcome != flux::Outcome::Done) {
        return fOutcome;
    }
    mfm::FluxTiming timing;
    timing.dSampleHz = device.GetInfo().nSampleHz;
    timing.dCellSeconds = dRevolutionsPerCell * dRevolutionTicks / timing.dSampleHz;
    const std::vector<uint32_t> intervals = mfm::FluxFromCells(cells, timing);
    fOutcome =
        Run(Command::WriteFlux, [&] { return device.WriteFlux(intervals, bAtIndex, bAtIndex); });
    if (fOutcome != flux::Outcome::Failed) {
        nFailuresRunning = 0;
    }
    return fOutcome;
}

bool GreaseweazleSource::TakeDiskChange() {
    if (!bOpen || !strBreakdown.empty()) {
        return false;
    }
    EnsureSession();
    if (bChangeLineReadable) {
        int nLevel = 1;
        Ack ackPin = Ack::Okay;
        // An older board cannot read the line: not the device's failure.
        const flux::Outcome fPin = Run(Command::GetPin, [&] {
            ackPin = device.GetPin(PIN_DISK_CHANGE, &nLevel);
            return ackPin == Ack::BadPin || ackPin == Ack::BadCommand ? Ack::Okay : ackPin;
        });
        if (ackPin == Ack::BadPin || ackPin == Ack::BadCommand) {
            bChangeLineReadable = false;
        } else if (fPin == flux::Outcome::Done && nLevel == 0) {
            // A disk was changed (or there is none): a step clears the line
            // once there is one.
            bChanged = true;
            const int nBack = nCylinder >= 0 ? nCylinder : 0;
            if (Seek(nBack > 0 ? nBack - 1 : nBack + 1) == flux::Outcome::Done) {
                Seek(nBack);
            }
        }
    }
    return std::exchange(bChanged, false);
}

void GreaseweazleSource::Recalibrate() {
    if (EnsureSession()) {
        Seek(0);
    }
}

} // namespace

bool TakesPath(const std::string&, const struct stat* pSt) {
    if (pSt == nullptr || !S_ISCHR(pSt->st_mode)) {
        return false;
    }
    // Never the terminal tolvex itself runs on.
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat own {};
        if (fstat(fd, &own) == 0 && S_ISCHR(own.st_mode) && own.st_rdev == pSt->st_rdev) {
            return false;
        }
    }
    const unsigned nMajor = major(pSt->st_rdev), nMinor = minor(pSt->st_rdev);
    // /dev/tty, /dev/console, /dev/ptmx: not a device's line.
    if (nMajor == 5) {
        return false;
    }
    // Unix98 pseudo-terminals (an emulator's, say) have no sysfs entry.
    if (nMajor >= 136 && nMajor <= 143) {
        return true;
    }
    char strLink[64];
    snprintf(strLink, sizeof strLink, "/sys/dev/char/%u:%u/subsystem", nMajor, nMinor);
    char strTarget[PATH_MAX];
    ssize_t n = readlink(strLink, strTarget, sizeof strTarget - 1);
    if (n <= 0) {
        return false;
    }
    strTarget[n] = '\0';
    const char* strBase = strrchr(strTarget, '/');
    return strcmp(strBase != nullptr ? strBase + 1 : strTarget, "tty") == 0 &&
           !(nMajor == 4 && nMinor < 64); // the virtual consoles
}

bool AnyPluggedIn() {
    return !FindDevices().empty();
}

std::unique_ptr<disk::Drive> OpenGreaseweazleDrive(unsigned nDrive, const std::string& strPath,
                                                   disk::Access, std::string* pstrReason) {
    if (nDrive > 1) {
        *pstrReason = std::string("A Greaseweazle has two drives, A: and B: (units 0 and 1 on its "
                                  "IBM PC bus); drive ") +
                      disk::DriveLetter(nDrive) + ": cannot be one of them.";
        return nullptr;
    }
    std::string strDevice = strPath;
    if (strDevice.empty() && !ChooseDevice(FindDevices(), &strDevice, pstrReason, nDrive)) {
        return nullptr;
    }
    auto pSource = std::make_unique<GreaseweazleSource>(static_cast<uint8_t>(nDrive));
    if (!pSource->Open(strDevice, pstrReason)) {
        return nullptr;
    }
    return std::make_unique<flux::TrackDrive>(nDrive, std::move(pSource));
}

std::vector<disk::DriveFile> NameGreaseweazleFiles(unsigned nDrive, const std::string& strPath,
                                                   disk::Access) {
    std::string strDevice = strPath;
    std::string strReason;
    if (strDevice.empty() && !ChooseDevice(FindDevices(), &strDevice, &strReason, nDrive)) {
        return {};
    }
    return {{.strPath = strDevice,
             .strWhat = std::string("the serial device of drive ") + disk::DriveLetter(nDrive) +
                        ":'s Greaseweazle",
             .bDevice = true}};
}

} // namespace gw
