// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/greaseweazle/emulator/device.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>

#include "disk/greaseweazle/emulator/head.h"
#include "disk/greaseweazle/emulator/protocol.h"

namespace gwemu {

namespace {

// The head stays at this cylinder when a seek goes further, while the firmware's count goes on to
// MAX_CYLINDER. After a seek to 100, nCylinder is 100 and nHeadCylinder is 83.
constexpr int LAST_HEAD_CYLINDER = 83; // the drive's stop
constexpr int MAX_CYLINDER = 255;      // the firmware takes no more
constexpr int RECALIBRATE_STEPS = 256; // steps out before NoTrk0
constexpr double NO_INDEX_SECONDS = 2; // a cued read or write waits this long for an index
constexpr double DEFAULT_LINGER_SECONDS = 500e-6;
constexpr double OVERFLOW_REVOLUTIONS = 0.6; // how far an overflowing read gets
constexpr double RATE_STEP_SECONDS = 100e-6; // the drift is taken as steady for this long
constexpr std::size_t DELAY_BYTES = sizeof(Delays);
constexpr std::size_t OLD_DELAY_BYTES = 10; // before firmware 1.0: five delays

// GetInfo 0's hardware: a V4 board.
constexpr uint8_t HW_MODEL = 4, HW_SUBMODEL = 1, USB_SPEED_FULL = 0, MCU_ID = 0;
constexpr uint16_t MCU_MHZ = 144, SRAM_KB = 64, USB_BUF_KB = 8;

// Low byte first, written in place: the vector must already reach nAt + 1. Bits above the
// sixteenth are dropped, so 0x1234 is stored as 34 12.
void PutU16(std::vector<uint8_t>* pOut, std::size_t nAt, uint32_t nValue) {
    (*pOut)[nAt] = static_cast<uint8_t>(nValue);
    (*pOut)[nAt + 1] = static_cast<uint8_t>(nValue >> 8);
}

void PutU32(std::vector<uint8_t>* pOut, std::size_t nAt, uint32_t nValue) {
    PutU16(pOut, nAt, nValue & 0xFFFF);
    PutU16(pOut, nAt + 2, nValue >> 16);
}

} // namespace

// Every command of the device: its code, the frame lengths it takes, and the
// handler. A code missing here, or a frame of another length, is BadCommand.
const Device::CommandRow Device::COMMAND_TABLE[] = {
    {Command::GetInfo, 3, 3, &Device::GetInfo},
    {Command::Seek, 3, 4, &Device::Seek}, // i8 or i16 cylinder
    {Command::Head, 3, 3, &Device::Head},
    {Command::SetParams, 3, 3 + DELAY_BYTES, &Device::SetParams},
    {Command::GetParams, 4, 4, &Device::GetParams},
    {Command::Motor, 4, 4, &Device::Motor},
    {Command::ReadFlux, 8, 12, &Device::ReadFlux}, // 8, or 12 with the linger
    {Command::WriteFlux, 4, 4, &Device::WriteFlux},
    {Command::GetFluxStatus, 2, 2, &Device::GetFluxStatus},
    {Command::Select, 3, 3, &Device::Select},
    {Command::Deselect, 2, 2, &Device::Deselect},
    {Command::SetBusType, 3, 3, &Device::SetBusType},
    {Command::SetPin, 4, 4, &Device::SetPin},
    {Command::Reset, 2, 2, &Device::Reset},
    {Command::EraseFlux, 6, 6, &Device::EraseFlux},
    {Command::GetPin, 3, 3, &Device::GetPin},
    {Command::NoClickStep, 2, 2, &Device::NoClickStep},
};

Device::Device(const Config& configIn, std::vector<uint8_t> imageIn, FILE* pLogIn,
               std::string strResult)
    : config(configIn), image(std::move(imageIn)), pLog(pLogIn),
      strResultPath(std::move(strResult)), random(configIn.nSeed) {
    // Each unit's medium gets a seed of its own: seed 3 gives 12 to 15 for units 0 to 3, and seed
    // 4 starts at 16.
    for (int nUnit : config.units) {
        units[nUnit].bPresent = true;
        units[nUnit].pMedium = std::make_unique<Medium>(
            config, image, config.nSeed * 4 + static_cast<uint32_t>(nUnit));
    }
    // A random angle at the start; from there each disk turns on.
    for (Unit& unit : units) {
        // All four units draw, present or not, so the random numbers that follow do not depend on
        // which units are configured.
        unit.dAngle = std::uniform_real_distribution<double>(0, REVOLUTION_SECONDS)(random);
    }
    // Here and for the overflows, 0 means none and a negative count means no end to them, since
    // only a positive count is taken down.
    nProtectedLeft = config.nProtectedWrites;
    nOverflowLeft = config.nOverflowReads;
    rotation.dError = config.dSpeedPercent / 100;
    rotation.dDrift = config.dDriftPercent / 100;
    rotation.dDriftPeriod = config.dDriftPeriodSeconds;
    rotation.dDriftPhase = std::uniform_real_distribution<double>(0, 2 * std::numbers::pi)(random);
    lastCommandEnd = std::chrono::steady_clock::now();
}

// --- The command loop.

Io Device::NextByte(uint8_t* pByte, bool bInFrame) {
    // The port is read only once the buffer is used up, so bytes that arrived with an earlier
    // frame are served first.
    if (nInputAt == input.size()) {
        if (bInFrame) {
            WriteResult();
        }
        input.resize(4096);
        std::size_t nTaken = 0;
        Io io = pPort->Read(input.data(), input.size(), &nTaken);
        // After a failed read the buffer is left empty, so the next call goes to the port again
        // instead of handing out stale bytes.
        input.resize(io == Io::Ok ? nTaken : 0);
        nInputAt = 0;
        nHostBytes += static_cast<long>(input.size());
        if (io != Io::Ok) {
            return io;
        }
    }
    *pByte = input[nInputAt++];
    return Io::Ok;
}

// Runs one command per pass, and goes on after a comms reset; only Stop ends it. The first
// WriteResult puts the result file in place before a command has come.
void Device::Serve(Port* pPortIn) {
    pPort = pPortIn;
    WriteResult();
    for (;;) {
        Frame frame;
        Io io = NextByte(&frame.nCode);
        if (io == Io::Ok) {
            // The host's time since the last command turns the clock too.
            auto now = std::chrono::steady_clock::now();
            // Only the wait up to the frame's first byte is added in real time. What a command
            // takes is added by Busy as modelled time, so the speed of the machine running this
            // does not count as the device's.
            nClockNs +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastCommandEnd).count();
            io = NextByte(&frame.nLength, true);
        }
        // The length counts the code and the length byte themselves: a frame of 4 has two argument
        // bytes, and one of 2 or less has none.
        while (io == Io::Ok && frame.args.size() + 2 < frame.nLength) {
            uint8_t nByte;
            io = NextByte(&nByte, true);
            frame.args.push_back(nByte);
        }
        // A frame cut short by a stop or a reset is not executed, nor counted as a command.
        if (io == Io::Ok) {
            io = Execute(frame);
        }
        if (io == Io::Stop) {
            return;
        }
        if (io == Io::CommsReset) {
            // What was under way ends; the drives keep their state. The
            // result file says so at once: a host that waits for the reset
            // to be seen knows that nothing more of a stream will come.
            input.clear();
            nInputAt = 0;
            WriteResult();
        }
        // Taken after the handler, so the real time spent serving the command is not charged to
        // the host. The virtual end beside it is what Execute measures the watchdog from.
        lastCommandEnd = std::chrono::steady_clock::now();
        nLastCommandEndNs = nClockNs;
    }
}

Io Device::Execute(const Frame& frame) {
    // Counted before the handler runs and whether or not the command is refused; DiskIn compares
    // this count, the current command included.
    ++nCommands;
    // The watchdog is looked at only as the next command arrives, so the motors stop before that
    // command is handled. The 64-bit product matters: the default 10,000 ms is 10,000,000,000 ns,
    // too much for 32 bits.
    if (nClockNs - nLastCommandEndNs >= int64_t{delays.nWatchdogMs} * 1'000'000) {
        Quiesce();
    }
    if (config.bBootloader && frame.nCode != Byte(Command::GetInfo)) {
        return Refuse(frame);
    }
    for (const CommandRow& row : COMMAND_TABLE) {
        if (Byte(row.command) == frame.nCode) {
            // The handlers index frame.args without checking, so this length check is what keeps
            // their reads within the vector.
            if (frame.nLength < row.nMinLength || frame.nLength > row.nMaxLength) {
                return Refuse(frame);
            }
            return (this->*row.pfnHandler)(frame);
        }
    }
    return Refuse(frame);
}

bool Device::HalfAnswered(uint8_t nCode) const {
    return std::find(config.halfAnswered.begin(), config.halfAnswered.end(), nCode) !=
           config.halfAnswered.end();
}

Io Device::Refuse(const Frame& frame) {
    return Reply(frame, Ack::BadCommand);
}

// Commits before writing: a host that has the answer finds the result file already counting the
// command. A half-answered command keeps its ack and loses only the payload.
Io Device::Reply(const Frame& frame, Ack ack, const std::vector<uint8_t>& payload) {
    Commit(frame, ack);
    std::vector<uint8_t> bytes = {frame.nCode, Byte(ack)};
    if (!HalfAnswered(frame.nCode)) {
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    return pPort->Write(bytes.data(), bytes.size());
}

void Device::Commit(const Frame& frame, Ack ack, const char* strEnded) {
    if (pLog != nullptr) {
        std::string strArgs;
        for (uint8_t nByte : frame.args) {
            char strByte[4];
            // A space, two hex digits and the terminator fill the four bytes exactly.
            snprintf(strByte, sizeof strByte, " %02x", nByte);
            strArgs += strByte;
        }
        // The cylinder logged is the one the firmware believes, not where the head is; it is -1
        // with no unit selected.
        fprintf(pLog,
                "%s [%02x %02x%s] %s unit=%d cyl=%d head=%d status=%s clock_us=%" PRId64 "%s\n",
                CommandName(frame.nCode), frame.nCode, frame.nLength, strArgs.c_str(), AckName(ack),
                nSelected, nSelected >= 0 ? units[nSelected].nCylinder : -1, nHead,
                AckName(fFluxStatus), nClockNs / 1000, strEnded);
        fflush(pLog);
    }
    WriteResult();
}

void Device::WriteResult() {
    if (strResultPath.empty()) {
        return;
    }
    // Written under another name and then renamed over the old file, so a reader does not meet a
    // half-written one.
    std::string strTemporary = strResultPath + ".new";
    {
        // The inner block closes the stream, and so flushes it, before the rename below.
        std::ofstream out(strTemporary, std::ios::trunc);
        char strRevolutions[32];
        snprintf(strRevolutions, sizeof strRevolutions, "%.3f", dRevolutions);
        out << "commands " << nCommands << "\n"
            << "comms_resets " << (pPort ? pPort->CommsResets() : 0) << "\n"
            << "host_bytes " << nHostBytes << "\n"
            << "clock_us " << nClockNs / 1000 << "\n"   // busy time and the host's own
            << "busy_us " << nBusyNs / 1000 << "\n"     // the device's modelled time
            << "revolutions " << strRevolutions << "\n" // turned under the head in reads and writes
            << "reads " << nReads << "\n"
            << "writes " << nWrites << "\n"
            << "erases " << nErases << "\n"
            << "seeks " << nSeeks << "\n"
            << "steps " << nSteps << "\n"
            << "spin_ups " << nSpinUps << "\n"
            << "watchdog " << nWatchdogs << "\n";
    }
    std::error_code error;
    // With an error code the rename does not throw; if it fails, the previous result file stays
    // and the device goes on.
    std::filesystem::rename(strTemporary, strResultPath, error);
}

// --- The drive and the disk.

bool Device::DiskIn() const {
    // The disk is in when no condition holds it out. A negative time or count switches that
    // condition off; nInsertAfterCommands of 3 puts the disk in from the fourth command on. The
    // time is the full virtual clock, the host's pauses included.
    if (config.bNoDisk) {
        return false;
    }
    if (config.dInsertAfterSeconds >= 0 && ClockSeconds() < config.dInsertAfterSeconds) {
        return false;
    }
    return config.nInsertAfterCommands < 0 || nCommands > config.nInsertAfterCommands;
}

Device::Unit* Device::SelectedUnit() {
    return nSelected >= 0 ? &units[nSelected] : nullptr;
}

bool Device::Turning() {
    Unit* pUnit = SelectedUnit();
    return pUnit != nullptr && pUnit->bPresent && pUnit->bMotor && DiskIn();
}

// Changes state, so call it once per write or erase. With no disk in, nothing is refused and no
// refusal is used up.
bool Device::WriteProtected() {
    if (!DiskIn() || nProtectedLeft == 0) {
        return false;
    }
    if (nProtectedLeft > 0) {
        --nProtectedLeft;
    }
    return true;
}

bool Device::PinLow(uint8_t nPin) {
    Unit* pUnit = SelectedUnit();
    if (pUnit == nullptr || !pUnit->bPresent) {
        return false; // nothing drives the lines: they float high
    }
    switch (nPin) {
    case PIN_TRK0:
        return pUnit->nHeadCylinder == 0;
    case PIN_WRPROT:
        // Looks at the count without taking from it, so polling the pin does not use up the
        // refusals meant for writes.
        return DiskIn() && nProtectedLeft != 0;
    case PIN_DSKCHG:
        return pUnit->bChanged;
    default:
        // Only pins 2, 4 and 6 come here, as GetPin turns away the others. They read low until
        // SetPin raises them, since the levels start at 0.
        return pinLevels[nPin] == 0;
    }
}

// Accounts for the time and the count of steps but moves nothing: the callers set the cylinders.
// At the default 10,000 us a step, 80 steps take 0.8 s.
void Device::Step(Unit* pUnit, int nCount) {
    nCount = std::abs(nCount);
    if (nCount == 0) {
        return;
    }
    Busy(nCount * delays.nStepUs * 1e-6);
    nSteps += nCount;
    if (pUnit->bPresent && DiskIn()) {
        pUnit->bChanged = false; // a step with a disk in resets the line
    }
}

void Device::Quiesce() {
    // A device already at rest has nothing to stop, so a long pause is not counted as a watchdog
    // event.
    if (nSelected < 0 && std::none_of(std::begin(units), std::end(units),
                                      [](const Unit& unit) { return unit.bMotor; })) {
        return;
    }
    // The bus type and the known cylinders are kept: the host can select again without a new
    // SetBusType or a recalibration.
    nSelected = -1;
    for (Unit& unit : units) {
        unit.bMotor = false;
    }
    ++nWatchdogs;
}

// Advances both clocks alike. The host's pauses go to nClockNs alone, which is why the two drift
// apart.
void Device::Busy(double dSeconds) {
    int64_t nNs = static_cast<int64_t>(std::llround(dSeconds * 1e9));
    nClockNs += nNs;
    nBusyNs += nNs;
}

// A null medium stands for no flux passing the head. Working out the start angle also brings the
// unit's stored angle up to the present clock.
HeadPlace Device::HeadUnder(Unit* pUnit, bool bTurning) {
    return {.pMedium = bTurning ? pUnit->pMedium.get() : nullptr,
            .nCylinder = pUnit->nHeadCylinder,
            .nHead = nHead,
            .pRotation = &rotation,
            .dClock = BusySeconds(),
            .dStartAngle = AngleNow(pUnit),
            .dSampleHz = static_cast<double>(config.nSampleHz)};
}

// Moves the stored angle on by the time since it was last set, at the present rate for the whole
// span. Since it stores the result with its time, a second call at the same clock adds nothing.
double Device::AngleNow(Unit* pUnit) {
    const double dSeconds = static_cast<double>(nClockNs - pUnit->nAngleAtNs) * 1e-9;
    SetAngle(pUnit, pUnit->dAngle + dSeconds * rotation.Rate(BusySeconds()));
    return pUnit->dAngle;
}

// Stamps the angle with the present clock, so the time of a read or write must go through Busy
// first; otherwise AngleNow would count that time again.
void Device::SetAngle(Unit* pUnit, double dAngle) {
    pUnit->dAngle = std::fmod(dAngle, REVOLUTION_SECONDS);
    pUnit->nAngleAtNs = nClockNs;
}

// With no bus type set there are no units, so every unit number is out of range.
int Device::UnitsOfBus() const {
    return fBusType == BusType::IbmPc ? 2 : fBusType == BusType::Shugart ? 4 : 0;
}

std::size_t Device::DelayBytes() const {
    return FirmwareAtLeast(config, 1, 0) ? DELAY_BYTES : OLD_DELAY_BYTES;
}

// --- The commands.

Io Device::GetInfo(const Frame& frame) {
    std::vector<uint8_t> info(GETINFO_REPLY_BYTES, 0);
    if (frame.U8(0) == GETINFO_FIRMWARE) {
        info[0] = static_cast<uint8_t>(config.nFirmwareMajor);
        info[1] = static_cast<uint8_t>(config.nFirmwareMinor);
        info[2] = config.bBootloader ? 0 : 1;
        info[3] = Byte(Command::Max);
        PutU32(&info, 4, config.nSampleHz);
        info[8] = HW_MODEL;
        info[9] = HW_SUBMODEL;
        info[10] = USB_SPEED_FULL;
        info[11] = MCU_ID;
        PutU16(&info, 12, MCU_MHZ);
        PutU16(&info, 14, SRAM_KB);
        PutU16(&info, 16, USB_BUF_KB);
        return Reply(frame, Ack::Okay, info);
    }
    if (frame.U8(0) == GETINFO_CURRENT_DRIVE && !config.bBootloader &&
        FirmwareAtLeast(config, 1, 1)) {
        // No unit selected: nothing is valid.
        Unit* pUnit = SelectedUnit();
        uint32_t nFlags = 0;
        // The motor flag stands on its own: it can be set while the cylinder is unknown, and the
        // cylinder is then sent as 0.
        if (pUnit != nullptr) {
            nFlags |= (pUnit->bCylinderKnown ? DRIVE_CYLINDER_VALID : 0) |
                      (pUnit->bMotor ? DRIVE_MOTOR_ON : 0);
            PutU32(&info, 4, static_cast<uint32_t>(pUnit->bCylinderKnown ? pUnit->nCylinder : 0));
        }
        PutU32(&info, 0, nFlags);
        return Reply(frame, Ack::Okay, info);
    }
    return Refuse(frame);
}

Io Device::Seek(const Frame& frame) {
    // The short form is a signed byte: 0xC8 means -56, not 200, and gets BadCylinder. Cylinders
    // above 127 need the four-byte frame.
    int nTarget =
        frame.nLength == 3 ? static_cast<int8_t>(frame.U8(0)) : static_cast<int16_t>(frame.U16(0));
    Unit* pUnit = SelectedUnit();
    if (pUnit == nullptr) {
        return Reply(frame, Ack::NoUnit);
    }
    if (nTarget < 0 || nTarget > MAX_CYLINDER) {
        return Reply(frame, Ack::BadCylinder);
    }
    ++nSeeks;
    // Cylinder 0 recalibrates even when the position is known, which brings a wrong count back in
    // line with the head.
    if (!pUnit->bCylinderKnown || nTarget == 0) {
        // Step out until track 0 shows, as far as the firmware dares.
        if (!pUnit->bPresent) {
            // Finding no track 0 costs the full search: 256 steps at the default 10 ms are 2.56 s.
            Step(pUnit, RECALIBRATE_STEPS);
            pUnit->bCylinderKnown = false;
            return Reply(frame, Ack::NoTrk0);
        }
        // A known position is stepped back by the firmware's count, an unknown one by where the
        // head really is.
        Step(pUnit, pUnit->bCylinderKnown ? pUnit->nCylinder : pUnit->nHeadCylinder);
        pUnit->nHeadCylinder = 0;
        pUnit->nCylinder = 0;
        pUnit->bCylinderKnown = true;
    }
    // This local hides the counter of the same name, which Step raises itself. With the position
    // unknown and the head at 10, a seek to 40 steps 10 out and then 40 in, 50 in all.
    int nSteps = nTarget - pUnit->nCylinder;
    Step(pUnit, nSteps);
    if (nSteps != 0 || nTarget == 0) {
        Busy(delays.nSettleMs * 1e-3);
    }
    pUnit->nCylinder = nTarget;
    pUnit->nHeadCylinder = std::min(nTarget, LAST_HEAD_CYLINDER);
    return Reply(frame, Ack::Okay);
}

Io Device::Head(const Frame& frame) {
    if (frame.U8(0) > 1) {
        return Refuse(frame);
    }
    nHead = static_cast<int>(frame.U8(0));
    return Reply(frame, Ack::Okay);
}

Io Device::SetParams(const Frame& frame) {
    // The selector byte is not part of the delays. A shorter list replaces only the first ones and
    // leaves the rest as they were.
    std::size_t nBytes = frame.args.size() - 1;
    if (frame.U8(0) != PARAMS_DELAYS || nBytes > DelayBytes()) {
        return Refuse(frame);
    }
    // The delays are u16 little-endian, as this machine keeps them.
    memcpy(&delays, frame.args.data() + 1, nBytes);
    return Reply(frame, Ack::Okay);
}

Io Device::GetParams(const Frame& frame) {
    std::size_t nBytes = frame.U8(1);
    if (frame.U8(0) != PARAMS_DELAYS || nBytes > DelayBytes()) {
        return Refuse(frame);
    }
    std::vector<uint8_t> payload(nBytes);
    memcpy(payload.data(), &delays, nBytes);
    return Reply(frame, Ack::Okay, payload);
}

Io Device::Motor(const Frame& frame) {
    int nUnit = static_cast<int>(frame.U8(0));
    if (fBusType == BusType::None) {
        return Reply(frame, Ack::NoBus);
    }
    if (nUnit >= UnitsOfBus()) {
        return Reply(frame, Ack::BadUnit);
    }
    if (frame.U8(1) > 1) {
        return Refuse(frame);
    }
    Unit& unit = units[nUnit];
    bool bOn = frame.U8(1) == 1;
    // Only a motor going from off to on costs the spin-up time; asking again for one that runs is
    // free.
    if (bOn && !unit.bMotor) {
        Busy(delays.nMotorMs * 1e-3); // the firmware answers once the disk is up to speed
        ++nSpinUps;
    }
    unit.bMotor = bOn;
    return Reply(frame, Ack::Okay);
}

Io Device::ReadFlux(const Frame& frame) {
    // The command table lets through every length from 8 to 12; those between are refused here.
    if (!FirmwareAtLeast(config, 0, 24) || (frame.nLength != 8 && frame.nLength != 12)) {
        return Refuse(frame);
    }
    Unit* pUnit = SelectedUnit();
    if (pUnit == nullptr) {
        return Reply(frame, Ack::NoUnit);
    }
    ++nReads;
    // Counted as a read, but the host gets the ack and no byte of the stream.
    if (HalfAnswered(frame.nCode)) {
        Commit(frame, Ack::Okay);
        const uint8_t ack[] = {frame.nCode, Byte(Ack::Okay)};
        return pPort->Write(ack, sizeof ack);
    }
    uint64_t nTicksLimit = frame.U32(0);
    unsigned nMaxIndex = frame.U16(4);
    double dLinger = frame.nLength == 12 ? frame.U32(6) * 1e-6 : DEFAULT_LINGER_SECONDS;
    const bool bTurning = Turning();
    // A limit of 0 ticks means none: the read then ends by its index count or another of the
    // limits below.
    double dLimit = nTicksLimit ? static_cast<double>(nTicksLimit) / config.nSampleHz
                                : std::numeric_limits<double>::infinity();
    // NoIndex is possible only if the wait for a pulse runs out before the tick limit. A cued read
    // of 1 s over a still disk ends after that second with Okay.
    bool bNoIndexPossible = !bTurning && nMaxIndex > 0 && NO_INDEX_SECONDS < dLimit;
    if (bNoIndexPossible) {
        dLimit = NO_INDEX_SECONDS;
    }
    bool bOverflow = bTurning && nOverflowLeft != 0;
    if (bOverflow) {
        if (nOverflowLeft > 0) {
            --nOverflowLeft;
        }
        dLimit = std::min(dLimit, OVERFLOW_REVOLUTIONS * REVOLUTION_SECONDS);
    }
    FluxRead read(HeadUnder(pUnit, bTurning), {dLimit, nMaxIndex, dLinger}, config.dJitterNs * 1e-9,
                  &random);
    // The ack travels in front of the first piece of flux, in the same write.
    std::vector<uint8_t> stream = {frame.nCode, Byte(Ack::Okay)};
    FluxStreamWriter writer(&stream);
    // The stream goes to the host piece by piece as the disk turns: the
    // next piece is made once the host has taken the last.
    while (read.Next(&writer)) {
        Io io = pPort->Write(stream.data(), stream.size());
        stream.clear();
        if (io == Io::Ok) {
            io = pPort->AwaitTaken();
        }
        if (io != Io::Ok) {
            // A read broken off still took its time and turned the disk, so the clock, the
            // revolutions and the angle are settled before leaving.
            Busy(read.Seconds());
            dRevolutions += read.Revolutions();
            if (bTurning) {
                SetAngle(pUnit, read.Position());
            }
            if (io == Io::CommsReset) {
                Commit(frame, Ack::Okay, " ended=reset");
            }
            return io;
        }
    }
    Busy(read.Seconds());
    if (bTurning) {
        SetAngle(pUnit, read.Position());
    }
    dRevolutions += read.Revolutions();
    fFluxStatus = bOverflow                                   ? Ack::FluxOverflow
                  : (bNoIndexPossible && read.Indexes() == 0) ? Ack::NoIndex
                                                              : Ack::Okay;
    // Committed before the end of the stream goes out, so a host that has seen the end can rely on
    // the status and the result file.
    Commit(frame, Ack::Okay);
    writer.End();
    return pPort->Write(stream.data(), stream.size());
}

Io Device::WriteFlux(const Frame& frame) {
    if (!FirmwareAtLeast(config, 0, 24)) {
        return Refuse(frame);
    }
    bool bCue = frame.U8(0) != 0, bTerminate = frame.U8(1) != 0;
    Unit* pUnit = SelectedUnit();
    if (pUnit == nullptr) {
        return Reply(frame, Ack::NoUnit);
    }
    // Asked before the ack, so a refused host has no stream under way that would be taken for
    // commands.
    if (WriteProtected()) {
        return Reply(frame, Ack::Wrprot);
    }
    ++nWrites;
    uint8_t ack[2] = {frame.nCode, Byte(Ack::Okay)};
    // Sent directly, not through Reply, because the command is only committed once its flux has
    // been taken and written.
    Io io = pPort->Write(ack, sizeof ack);
    FluxStreamReader reader;
    for (bool bMore = true; io == Io::Ok && bMore;) {
        uint8_t nByte;
        io = NextByte(&nByte);
        bMore = io == Io::Ok && reader.Take(nByte);
    }
    // A stream broken off leaves the medium and the flux status untouched, and the command is not
    // logged.
    if (io != Io::Ok) {
        return io;
    }
    const std::vector<uint64_t>& ticks = reader.Transitions();
    fFluxStatus = Ack::Okay;
    if (!Turning()) {
        if (bCue) {
            Busy(NO_INDEX_SECONDS);
            fFluxStatus = Ack::NoIndex;
        } else if (!ticks.empty()) {
            // The last transition's tick is the length of the write: 72,000,000 ticks at 72 MHz
            // take one second.
            Busy(static_cast<double>(ticks.back()) / config.nSampleHz);
        }
    } else {
        // Spent before HeadUnder, so that the write starts at the angle the disk has reached after
        // the delay.
        Busy(delays.nPreWriteUs * 1e-6);
        HeadPlace place = HeadUnder(pUnit, true);
        WriteOutcome outcome = WriteFluxOnto(place, ticks, bCue, bTerminate);
        dRevolutions += outcome.dRevolutions;
        Busy(outcome.dSeconds);
        SetAngle(pUnit, outcome.dEndPosition);
        Busy(delays.nPostWriteUs * 1e-6);
    }
    Commit(frame, Ack::Okay);
    uint8_t nDone = 0;
    // The single zero byte tells the host that the write is over; how it went is left for
    // GetFluxStatus.
    return pPort->Write(&nDone, 1);
}

Io Device::GetFluxStatus(const Frame& frame) {
    // The stored status goes out as the ack itself, and asking does not clear it.
    return Reply(frame, fFluxStatus);
}

Io Device::Select(const Frame& frame) {
    int nUnit = static_cast<int>(frame.U8(0));
    if (fBusType == BusType::None) {
        return Reply(frame, Ack::NoBus);
    }
    if (nUnit >= UnitsOfBus()) {
        return Reply(frame, Ack::BadUnit);
    }
    // Selecting the unit that is already selected costs no time.
    if (nSelected != nUnit) {
        Busy(delays.nSelectUs * 1e-6);
    }
    nSelected = nUnit;
    return Reply(frame, Ack::Okay);
}

Io Device::Deselect(const Frame& frame) {
    nSelected = -1;
    return Reply(frame, Ack::Okay);
}

Io Device::SetBusType(const Frame& frame) {
    const auto fType = static_cast<BusType>(frame.U8(0));
    if (fType != BusType::IbmPc && fType != BusType::Shugart) {
        return Refuse(frame);
    }
    // The lines are set up afresh: nothing selected, no motor on.
    fBusType = fType;
    nSelected = -1;
    for (Unit& unit : units) {
        unit.bMotor = false;
    }
    return Reply(frame, Ack::Okay);
}

Io Device::SetPin(const Frame& frame) {
    uint8_t nPin = static_cast<uint8_t>(frame.U8(0));
    if (nPin != 2 && nPin != 4 && nPin != 6) {
        return Reply(frame, Ack::BadPin);
    }
    if (frame.U8(1) > 1) {
        return Refuse(frame);
    }
    pinLevels[nPin] = static_cast<uint8_t>(frame.U8(1));
    return Reply(frame, Ack::Okay);
}

Io Device::GetPin(const Frame& frame) {
    uint8_t nPin = static_cast<uint8_t>(frame.U8(0));
    if (nPin != PIN_TRK0 && nPin != PIN_WRPROT && nPin != PIN_DSKCHG && nPin != 2 && nPin != 4 &&
        nPin != 6) {
        return Reply(frame, Ack::BadPin);
    }
    // With no drive selected PinLow is false, so each of these pins reads 1.
    return Reply(frame, Ack::Okay, {static_cast<uint8_t>(PinLow(nPin) ? 0 : 1)});
}

Io Device::Reset(const Frame& frame) {
    nSelected = -1;
    // Motor and Select answer NoBus from here until the next SetBusType.
    fBusType = BusType::None;
    fFluxStatus = Ack::Okay;
    delays = Delays();
    std::fill(std::begin(pinLevels), std::end(pinLevels), 0);
    for (Unit& unit : units) {
        unit.bMotor = false;
        // The head stays where it is, but the next Seek has to find track 0 again.
        unit.bCylinderKnown = false;
    }
    return Reply(frame, Ack::Okay);
}

Io Device::EraseFlux(const Frame& frame) {
    Unit* pUnit = SelectedUnit();
    if (pUnit == nullptr) {
        return Reply(frame, Ack::NoUnit);
    }
    if (WriteProtected()) {
        return Reply(frame, Ack::Wrprot);
    }
    ++nErases;
    double dSeconds = frame.U32(0) / static_cast<double>(config.nSampleHz);
    fFluxStatus = Ack::Okay;
    if (Turning()) {
        double dStart = AngleNow(pUnit);
        // Turns time into a distance around the track: a disk running fast passes more of it in
        // the same time. The angle is taken before Busy, as the erase starts there.
        double dLength = dSeconds * rotation.Rate(BusySeconds());
        pUnit->pMedium->Write(pUnit->nHeadCylinder, nHead, dStart, dStart + dLength, {});
        dRevolutions += dLength / REVOLUTION_SECONDS;
        Busy(dSeconds);
        SetAngle(pUnit, dStart + dLength);
    } else {
        Busy(dSeconds);
    }
    return Reply(frame, Ack::Okay);
}

Io Device::NoClickStep(const Frame& frame) {
    Unit* pUnit = SelectedUnit();
    if (pUnit == nullptr) {
        return Reply(frame, Ack::NoUnit);
    }
    // A step out at track 0, which the drive ignores; elsewhere it would move.
    if (pUnit->bCylinderKnown && pUnit->nCylinder != 0) {
        return Reply(frame, Ack::BadCylinder);
    }
    Step(pUnit, 1);
    // The head does move if it was off track 0 with the cylinder unknown: from 5 it goes to 4, and
    // from 0 it stays.
    pUnit->nHeadCylinder = std::max(0, pUnit->nHeadCylinder - 1);
    return Reply(frame, Ack::Okay);
}

} // namespace gwemu
