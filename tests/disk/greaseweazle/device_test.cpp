// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The Greaseweazle transport: the flux stream's encoder and decoder, and the
// device's commands against the emulator (a session, seeks, whole tracks
// read and written, the refusals and the device's error answers), and
// against a fake device on a bare pseudo-terminal that answers wrongly or
// not at all.
#include "disk/greaseweazle/device.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "disk/geometry.h"
#include "disk/greaseweazle/gw_harness.h"
#include "disk/mfm/mfm.h"
#include "harness/files.h"

namespace {

using gw::Ack;
using gwtest::Decoded;
using gwtest::Opcode;
using gwtest::REVOLUTION_TICKS;
using gwtest::SAMPLE_HZ;
using harness::NamedSector;
using Clock = std::chrono::steady_clock;

// The commands the emulator's log names, in order.
std::vector<std::string> CommandsLogged(const gwtest::Emulator& emulator) {
    std::vector<std::string> names;
    for (const std::string& strLine : emulator.Log()) {
        // The name runs up to the first space. A line without one is kept whole, since find then
        // gives npos and substr takes everything.
        names.push_back(strLine.substr(0, strLine.find(' ')));
    }
    return names;
}

// A device opened on an emulator with this set-up.
struct Opened {
    // The members are built before this body runs, so strReason is ready for Open to fill. When
    // the emulator did not start, Open is not tried and strReason stays empty, so a failed bOpen
    // with no reason points at the emulator.
    explicit Opened(const std::string& strSetup) : emulator(strSetup) {
        bOpen = emulator.Started() && device.Open(emulator.Path(), &strReason);
    }
    // The emulator stands before the device on purpose: members are destroyed in reverse order, so
    // the device's destructor can still send its last commands to a living emulator.
    gwtest::Emulator emulator;
    gw::Device device;
    std::string strReason;
    bool bOpen = false;
};

// --- The flux stream.

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) {
        // The parts are joined in the order given, with nothing between them and no end byte
        // added, so a caller that wants a complete stream passes {0} as its last part.
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(GwStream, EachIntervalIsEncodedInItsFormAndDecodedBackTheSame) {
    constexpr uint32_t ASTABLE = 10800, PERIOD = 90; // 150 us and 1.25 us at 72 MHz
    struct Case {
        uint32_t nTicks;
        std::vector<uint8_t> bytes; // without the end byte
    } cases[] = {
        {.nTicks = 1, .bytes = {1}},
        {.nTicks = 249, .bytes = {249}},
        {.nTicks = 250, .bytes = {250, 1}},
        {.nTicks = 504, .bytes = {250, 255}},
        {.nTicks = 505, .bytes = {251, 1}},
        {.nTicks = 1524, .bytes = {254, 255}},
        {.nTicks = 1525, .bytes = Cat({Opcode(2, 1276), {249}})},
        {.nTicks = ASTABLE - 1, .bytes = Cat({Opcode(2, ASTABLE - 250), {249}})},
        {.nTicks = ASTABLE, .bytes = Cat({Opcode(2, ASTABLE), Opcode(3, PERIOD)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nTicks);
        const uint32_t one[] = {c.nTicks};
        std::vector<uint8_t> expected = c.bytes;
        expected.push_back(0);
        EXPECT_EQ(gw::EncodeStream(one, ASTABLE, PERIOD), expected);
    }

    // Without Astable every interval comes back as it went, 28-bit Spaces
    // and longer ones too.
    std::vector<uint32_t> intervals = {1,
                                       249,
                                       250,
                                       251,
                                       504,
                                       505,
                                       1524,
                                       1525,
                                       1526,
                                       10800,
                                       (1u << 28) - 1,
                                       (1u << 28) + 300,
                                       4'000'000'000u,
                                       7};
    std::vector<uint8_t> stream = gw::EncodeStream(intervals, 0, 0);
    mfm::Flux flux;
    ASSERT_TRUE(gw::DecodeStream(stream, &flux));
    EXPECT_EQ(flux.intervals, intervals);
    EXPECT_TRUE(flux.indexes.empty());
}

TEST(GwStream, IndexPulsesLieAfterTheLastTransitionAndTheSpaceSinceIt) {
    // 100, Space 1000, Index 50, 200 (which includes the Space), Index 0,
    // 300, Space 7 at the end: no transition.
    std::vector<uint8_t> stream = Cat(
        {{100}, Opcode(2, 1000), Opcode(1, 50), {200}, Opcode(1, 0), {250, 51}, Opcode(2, 7), {0}});
    mfm::Flux flux;
    ASSERT_TRUE(gw::DecodeStream(stream, &flux));
    // The Space of 1000 is carried over the Index opcode into the next interval, giving 1000 + 200
    // = 1200. The bytes 250, 51 are 250 + 50 = 300, and the closing Space of 7 is dropped because
    // no transition ends it.
    EXPECT_EQ(flux.intervals, (std::vector<uint32_t>{100, 1200, 300}));
    // Pulse times count from the start of the stream, not from the last transition: 100 + 1000 +
    // 50 = 1150, and 100 + 1200 + 0 = 1300. The first pulse therefore falls inside the interval of
    // 1200.
    EXPECT_EQ(flux.indexes, (std::vector<uint64_t>{1150, 1300}));
}

struct StreamCase {
    const char* strWhat;
    std::vector<uint8_t> stream;
};

// Streams that DecodeStream refuses.
std::vector<StreamCase> BrokenStreams() {
    return {
        {.strWhat = "no end byte", .stream = {10, 20, 30}},
        {.strWhat = "a two-byte form cut short", .stream = {10, 252}},
        {.strWhat = "a two-byte form with a zero second byte", .stream = {252, 0, 0}},
        {.strWhat = "an opcode cut short", .stream = {255, 2, 1, 1, 0}},
        {.strWhat = "a packed byte without its bit 0", .stream = {255, 2, 1, 2, 1, 1, 0}},
        {.strWhat = "an opcode that does not exist", .stream = Cat({Opcode(9, 5), {0}})},
        {.strWhat = "Astable in a read", .stream = Cat({Opcode(3, 90), {0}})},
        {.strWhat = "bytes after the end", .stream = {10, 0, 10, 0}},
        {.strWhat = "an index pulse before the one before it",
         .stream = Cat({Opcode(1, 5000), {100}, Opcode(1, 10), {0}})},
    };
}

TEST(GwStream, ABrokenStreamIsRefused) {
    for (const StreamCase& c : BrokenStreams()) {
        mfm::Flux flux;
        EXPECT_FALSE(gw::DecodeStream(c.stream, &flux)) << c.strWhat;
    }
}

TEST(GwStream, AStreamInPiecesIsDecodedAsWhole) {
    // Every form, so that a cut falls inside each: the pieces must give the
    // flux and the verdict of the whole, wherever the cuts are.
    std::vector<StreamCase> cases = BrokenStreams();
    cases.push_back({.strWhat = "a whole stream",
                     .stream = Cat({{100},
                                    Opcode(2, 1000),
                                    Opcode(1, 50),
                                    {250, 51},
                                    Opcode(1, 1300),
                                    {254, 255},
                                    Opcode(2, 7),
                                    {249},
                                    {0}})});
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.strWhat);
        mfm::Flux whole;
        const bool bWhole = gw::DecodeStream(c.stream, &whole);
        const std::span<const uint8_t> all(c.stream);
        // In two pieces at every place, and byte by byte.
        for (std::size_t nCut = 0; nCut <= all.size(); ++nCut) {
            SCOPED_TRACE(nCut);
            mfm::Flux flux;
            gw::StreamDecoder decoder(&flux);
            decoder.Add(all.first(nCut));
            decoder.Add(all.subspan(nCut));
            EXPECT_EQ(decoder.IsWhole(), bWhole);
            EXPECT_EQ(flux.intervals, whole.intervals);
            EXPECT_EQ(flux.indexes, whole.indexes);
        }
        mfm::Flux flux;
        gw::StreamDecoder decoder(&flux);
        for (uint8_t b : c.stream) {
            decoder.Add(std::span<const uint8_t>(&b, 1));
        }
        EXPECT_EQ(decoder.IsWhole(), bWhole);
        EXPECT_EQ(flux.intervals, whole.intervals);
        EXPECT_EQ(flux.indexes, whole.indexes);
    }
}

// --- The device, on the emulator.

TEST(GwDevice, OpenClearsTheCommsAndReadsTheFirmware) {
    // The set-up is one setting to a line. A sample rate other than the 72 MHz used elsewhere
    // shows that GetInfo reports the device's answer and not a built-in value.
    Opened gw("firmware 1.2\nsample-hz 84000000\n");
    ASSERT_TRUE(gw.bOpen) << gw.strReason;
    EXPECT_EQ(gw.device.GetInfo().nFirmwareMajor, 1);
    EXPECT_EQ(gw.device.GetInfo().nFirmwareMinor, 2);
    EXPECT_TRUE(gw.device.GetInfo().bMainFirmware);
    EXPECT_EQ(gw.device.GetInfo().nSampleHz, 84'000'000u);
    EXPECT_EQ(gw.device.GetInfo().nMaxCommand, 22);
    // The emulator sees the line's settings through the pty, where the
    // host's own raw set-up can count as one more reset when it comes late:
    // what matters is that each clearing reaches the device.
    const double nAtOpen = gw.emulator.Result()["comms_resets"];
    EXPECT_GE(nAtOpen, 1);
    EXPECT_EQ(gw.device.ClearComms(), Ack::Okay);
    gw::Info info;
    // ClearComms must leave no stray bytes behind: they would be read as the start of this reply
    // and its echo would not match.
    EXPECT_EQ(gw.device.AskInfo(&info), Ack::Okay); // the line still in step
    EXPECT_GT(gw.emulator.Result()["comms_resets"], nAtOpen);
}

TEST(GwDevice, ASessionSeeksAndChoosesTheHeadAndEndsWithTheMotorOff) {
    Opened gw("");
    ASSERT_TRUE(gw.bOpen) << gw.strReason;
    // The session comes before the seeks and reads because it selects the unit; without a selected
    // unit a flux read is answered with NoUnit.
    ASSERT_EQ(gw.device.StartSession(0), Ack::Okay);
    EXPECT_TRUE(gw.device.InSession());
    EXPECT_EQ(gw.device.Seek(40), Ack::Okay);
    EXPECT_EQ(gw.device.Head(1), Ack::Okay);
    gw::DriveInfo drive;
    ASSERT_EQ(gw.device.AskDriveInfo(&drive), Ack::Okay);
    EXPECT_TRUE(drive.bCylinderValid);
    EXPECT_TRUE(drive.bMotorOn);
    EXPECT_EQ(drive.nCylinder, 40);
    // The level starts at -1, which is no pin level, so a GetPin that reports Okay without storing
    // a result cannot pass.
    int nLevel = -1;
    ASSERT_EQ(gw.device.GetPin(gw::PIN_TRACK0, &nLevel), Ack::Okay);
    EXPECT_EQ(nLevel, 1); // away from track 0
    mfm::Flux flux;
    ASSERT_EQ(gw.device.ReadFlux(0, 2, &flux), Ack::Okay);
    // The expected bytes are made from cylinder 40, head 1 and sector 7, which ties the earlier
    // Seek and Head to what the read really delivered.
    EXPECT_EQ(Decoded(flux, 40, 1).Data(7), NamedSector(40, 1, 7));

    // The cylinder forms: i8, and i16 beyond it (the drive stops at 83).
    struct Case {
        int nCylinder;
        Ack ack;
        // The cylinder the device reports afterwards. A refused Seek leaves it alone, so the last
        // two rows expect 79 from the row before them; the order of the rows matters.
        int nThere;
    } cases[] = {
        {.nCylinder = 0, .ack = Ack::Okay, .nThere = 0},
        {.nCylinder = 127, .ack = Ack::Okay, .nThere = 127},
        {.nCylinder = 200, .ack = Ack::Okay, .nThere = 200},
        {.nCylinder = 79, .ack = Ack::Okay, .nThere = 79},
        {.nCylinder = -1, .ack = Ack::BadCylinder, .nThere = 79},
        {.nCylinder = 300, .ack = Ack::BadCylinder, .nThere = 79},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nCylinder);
        EXPECT_EQ(gw.device.Seek(c.nCylinder), c.ack);
        ASSERT_EQ(gw.device.AskDriveInfo(&drive), Ack::Okay);
        EXPECT_EQ(drive.nCylinder, c.nThere);
    }
    // The frames as the device took them.
    std::vector<std::string> log = gw.emulator.Log();
    // A frame is the command, its whole length in bytes, then the cylinder, low byte first. 127
    // fits one signed byte, so the length is 3; 200 needs two, c8 00, so it is 4. Likewise -1 is
    // ff and 300 is 2c 01.
    for (const char* strFrame : {"Seek [02 03 7f] Okay", "Seek [02 04 c8 00] Okay",
                                 "Seek [02 03 ff] BadCylinder", "Seek [02 04 2c 01] BadCylinder"}) {
        // A prefix is compared, so a log line may carry more text after the ack, and the frames
        // may stand anywhere in the log.
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& strLine) {
            return strLine.rfind(strFrame, 0) == 0;
        })) << strFrame;
    }

    EXPECT_EQ(gw.device.EndSession(), Ack::Okay);
    EXPECT_FALSE(gw.device.InSession());
    std::vector<std::string> names = CommandsLogged(gw.emulator);
    // This must be an ASSERT: with fewer than two names, size() - 2 would wrap round to a huge
    // index.
    ASSERT_GE(names.size(), 2u);
    // The motor is switched off while the unit is still selected, and the deselect comes last.
    EXPECT_EQ(names[names.size() - 2], "Motor");
    EXPECT_EQ(names.back(), "Deselect");
}

TEST(GwDevice, TheDelaysAreReadAndSetInTheFirmwaresForm) {
    // The same values have to survive both with a recent firmware and with the oldest one that
    // Open accepts.
    for (const char* strFirmware : {"1.5", "0.31"}) {
        SCOPED_TRACE(strFirmware);
        Opened gw(std::string("firmware ") + strFirmware + "\n");
        ASSERT_TRUE(gw.bOpen) << gw.strReason;
        gw::Delays delays;
        ASSERT_EQ(gw.device.GetDelays(&delays), Ack::Okay);
        EXPECT_EQ(delays.nStepUs, 10000);
        EXPECT_EQ(delays.nMotorMs, 750);
        EXPECT_EQ(delays.nWatchdogMs, 10000);
        // SetDelays takes the whole struct, so the test changes two fields of what the device
        // reported and sends the others back as they were.
        delays.nStepUs = 3000;
        delays.nWatchdogMs = 20000;
        ASSERT_EQ(gw.device.SetDelays(delays), Ack::Okay);
        // Reading into a new struct makes sure the values checked come from the device and not
        // from the copy just sent.
        gw::Delays back;
        ASSERT_EQ(gw.device.GetDelays(&back), Ack::Okay);
        EXPECT_EQ(back.nStepUs, 3000);
        EXPECT_EQ(back.nWatchdogMs, 20000);
    }
}

// A track side written through the device a little short of the drive's
// revolution, as the host tools write it.
std::vector<uint32_t> WrittenTrack(int nCylinder, int nHead, uint8_t nFill,
                                   double dRevolutionTicks) {
    // One percent is left free so that the track ends before the index pulse comes round again: a
    // revolution of 14400000 ticks gets 14256000 ticks of flux.
    return gwtest::TrackFlux(nCylinder, nHead, nFill, dRevolutionTicks * 0.99);
}

TEST(GwDevice, WholeTracksReadAndWrittenBackAtAnySpeed) {
    for (const char* strSpeed : {"-10", "0", "10"}) {
        SCOPED_TRACE(strSpeed);
        Opened gw(std::string("speed ") + strSpeed + "\njitter 100\ndrift 0.5\n");
        ASSERT_TRUE(gw.bOpen) << gw.strReason;
        ASSERT_EQ(gw.device.StartSession(0), Ack::Okay);
        ASSERT_EQ(gw.device.Seek(21), Ack::Okay);
        ASSERT_EQ(gw.device.Head(0), Ack::Okay);
        mfm::Flux flux;
        ASSERT_EQ(gw.device.ReadFlux(0, 3, &flux), Ack::Okay);
        EXPECT_EQ(flux.dSampleHz, SAMPLE_HZ);
        ASSERT_EQ(flux.indexes.size(), 3u);
        mfm::TrackSectors sectors = Decoded(flux, 21, 0);
        for (uint8_t nSector = 1; nSector <= disk::SAM_SECTORS; ++nSector) {
            ASSERT_EQ(sectors.State(nSector), mfm::SectorState::Good) << int(nSector);
            EXPECT_EQ(sectors.Data(nSector), NamedSector(21, 0, nSector)) << int(nSector);
        }

        double dRevolution = double(flux.indexes[2] - flux.indexes[0]) / 2;
        ASSERT_EQ(gw.device.WriteFlux(WrittenTrack(21, 0, 0x5A, dRevolution), true, true),
                  Ack::Okay);
        ASSERT_EQ(gw.device.ReadFlux(0, 2, &flux), Ack::Okay);
        sectors = Decoded(flux, 21, 0);
        for (uint8_t nSector = 1; nSector <= disk::SAM_SECTORS; ++nSector) {
            ASSERT_EQ(sectors.State(nSector), mfm::SectorState::Good) << int(nSector);
            EXPECT_EQ(sectors.Data(nSector), std::vector<uint8_t>(512, 0x5A)) << int(nSector);
        }
        EXPECT_EQ(gw.emulator.Result()["writes"], 1);
    }
}

TEST(GwDevice, AStretchWithoutFluxIsWrittenAsAstableAndReadsAsNoFieldsThere) {
    Opened gw("");
    ASSERT_TRUE(gw.bOpen) << gw.strReason;
    ASSERT_EQ(gw.device.StartSession(0), Ack::Okay);
    ASSERT_EQ(gw.device.Seek(3), Ack::Okay);
    // Half a revolution of a SAM track, then 80 ms with no flux in it.
    std::vector<uint32_t> intervals = WrittenTrack(3, 0, 0x11, REVOLUTION_TICKS);
    // This halves the number of intervals, not the ticks. The early sectors stay and the later
    // ones are lost, which the sector states at the end rely on.
    intervals.resize(intervals.size() / 2);
    intervals.push_back(uint32_t(0.08 * SAMPLE_HZ));
    // An interval ends with a transition, so the long gap is followed by an ordinary one, 4 us at
    // 72 MHz, and not by the end of the stream.
    intervals.push_back(288);
    ASSERT_EQ(gw.device.WriteFlux(intervals, true, true), Ack::Okay);
    mfm::Flux flux;
    ASSERT_EQ(gw.device.ReadFlux(0, 2, &flux), Ack::Okay);
    // The astable fill reads as flux at 1.25 us: none of it is ever 20 us.
    uint64_t nAt = 0, nLongest = 0;
    for (uint32_t n : flux.intervals) {
        nAt += n;
        if (nAt > flux.indexes[0] && nAt < flux.indexes[1]) {
            nLongest = std::max<uint64_t>(nLongest, n);
        }
    }
    // At 72 MHz the limit is 1440 ticks. The fill has a period of about 90, whereas the gap left
    // as a single interval would be 5760000.
    EXPECT_LT(nLongest, uint64_t(20e-6 * SAMPLE_HZ));
    mfm::TrackSectors sectors = Decoded(flux, 3, 0);
    EXPECT_EQ(sectors.State(1), mfm::SectorState::Good);
    EXPECT_EQ(sectors.Data(1), std::vector<uint8_t>(512, 0x11));
    EXPECT_EQ(sectors.State(10), mfm::SectorState::NotFound);
}

TEST(GwDevice, TheDevicesErrorAnswersComeBackAsItsAcks) {
    struct Case {
        const char* strSetup;
        Ack read;  // ReadFlux of two index pulses
        Ack write; // a cued write of a track
        Ack erase; // EraseFlux of a revolution
        // The pin is active low: 0 means the disk is write-protected.
        int nWrprotPin;
    } cases[] = {
        {.strSetup = "",
         .read = Ack::Okay,
         .write = Ack::Okay,
         .erase = Ack::Okay,
         .nWrprotPin = 1},
        {.strSetup = "nodisk\n",
         .read = Ack::NoIndex,
         .write = Ack::NoIndex,
         .erase = Ack::Okay,
         .nWrprotPin = 1},
        {.strSetup = "protected\n",
         .read = Ack::Okay,
         .write = Ack::Wrprot,
         .erase = Ack::Wrprot,
         .nWrprotPin = 0},
        {.strSetup = "overflow\n",
         .read = Ack::FluxOverflow,
         .write = Ack::Okay,
         .erase = Ack::Okay,
         .nWrprotPin = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strSetup);
        Opened gw(c.strSetup);
        ASSERT_TRUE(gw.bOpen) << gw.strReason;
        ASSERT_EQ(gw.device.StartSession(0), Ack::Okay);
        mfm::Flux flux;
        EXPECT_EQ(gw.device.ReadFlux(0, 2, &flux), c.read);
        EXPECT_EQ(gw.device.WriteFlux(WrittenTrack(0, 0, 0, REVOLUTION_TICKS), true, true),
                  c.write);
        // The erase does not wait for an index pulse, so it succeeds with no disk in the drive,
        // where the read and the cued write come back as NoIndex.
        EXPECT_EQ(gw.device.EraseFlux(uint32_t(REVOLUTION_TICKS)), c.erase);
        int nLevel = -1;
        EXPECT_EQ(gw.device.GetPin(gw::PIN_WRITE_PROTECT, &nLevel), Ack::Okay);
        EXPECT_EQ(nLevel, c.nWrprotPin);
        // And the line is still in step.
        gw::Info info;
        // Bytes left over from a refused read or write would be taken for this reply's echo and
        // ack, so an Okay here shows that the error paths consumed their whole answer.
        EXPECT_EQ(gw.device.AskInfo(&info), Ack::Okay);
    }
}

TEST(GwDevice, ADiskChangeShowsOnItsPinUntilTheHeadSteps) {
    // The count is tied to how many commands the calls below send: one for GetInfo, three for
    // StartSession and two for the failing ReadFlux make 6. If one of those calls sends more or
    // fewer, this number has to change with it.
    Opened gw("insert-after 6 commands\n");
    ASSERT_TRUE(gw.bOpen) << gw.strReason;
    ASSERT_EQ(gw.device.StartSession(0), Ack::Okay); // GetInfo and three
    mfm::Flux flux;
    EXPECT_EQ(gw.device.ReadFlux(0, 2, &flux), Ack::NoIndex); // and two
    int nLevel = -1;
    ASSERT_EQ(gw.device.GetPin(gw::PIN_DISK_CHANGE, &nLevel), Ack::Okay);
    // The pin reads 0 while a change is pending. The successful read that follows does not clear
    // it, since reading moves no head.
    EXPECT_EQ(nLevel, 0);
    EXPECT_EQ(gw.device.ReadFlux(0, 2, &flux), Ack::Okay);
    // NoClickStep is accepted just at track 0, so the head is sent there first; the pin is back at
    // 1 after these two calls.
    EXPECT_EQ(gw.device.Seek(0), Ack::Okay);
    EXPECT_EQ(gw.device.NoClickStep(), Ack::Okay);
    ASSERT_EQ(gw.device.GetPin(gw::PIN_DISK_CHANGE, &nLevel), Ack::Okay);
    EXPECT_EQ(nLevel, 1);
    EXPECT_EQ(gw.device.Seek(5), Ack::Okay);
    EXPECT_EQ(gw.device.NoClickStep(), Ack::BadCylinder); // only at track 0
    EXPECT_EQ(gw.device.GetPin(99, &nLevel), Ack::BadPin);
}

TEST(GwDevice, FirmwareThatCannotServeIsRefusedWithWhatToDo) {
    struct Case {
        const char* strSetup;
        gw::Device::OpenError error;
        const char* strSays;
    } cases[] = {
        {.strSetup = "bootloader\n",
         .error = gw::Device::OpenError::Bootloader,
         .strSays = "bootloader"},
        {.strSetup = "firmware 0.30\n",
         .error = gw::Device::OpenError::OldFirmware,
         .strSays = "firmware 0.30; tolvex needs 0.31 or later"},
        {.strSetup = "firmware 0.23\n",
         .error = gw::Device::OpenError::OldFirmware,
         .strSays = "firmware 0.23"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strSetup);
        Opened gw(c.strSetup);
        // Opened also leaves bOpen false when the emulator fails to start, so this is asserted
        // first; otherwise the refusal below could pass for the wrong reason.
        ASSERT_TRUE(gw.emulator.Started());
        EXPECT_FALSE(gw.bOpen);
        EXPECT_FALSE(gw.device.IsOpen());
        EXPECT_EQ(gw.device.LastOpenError(), c.error);
        EXPECT_NE(gw.strReason.find(c.strSays), std::string::npos) << gw.strReason;
        // Whatever the cause of the refusal, the message has to name the command that updates the
        // firmware.
        EXPECT_NE(gw.strReason.find("gw update"), std::string::npos) << gw.strReason;
    }
    // 0.31 is the lower bound itself: 0.30 was refused above, and this one must open.
    Opened oldest("firmware 0.31\n");
    EXPECT_TRUE(oldest.bOpen) << oldest.strReason;
    gw::DriveInfo drive;
    EXPECT_EQ(oldest.device.AskDriveInfo(&drive), Ack::BadCommand); // before 1.1
}

TEST(GwDevice, TheWatchdogsQuietSpellIsKnownAndASessionStartsAgain) {
    Opened gw("");
    ASSERT_TRUE(gw.bOpen) << gw.strReason;
    gw::Delays delays;
    ASSERT_EQ(gw.device.GetDelays(&delays), Ack::Okay);
    // 1 s: long enough that a busy machine's pause between the commands
    // before the quiet spell does not set it off.
    delays.nWatchdogMs = 1000;
    ASSERT_EQ(gw.device.SetDelays(delays), Ack::Okay);
    ASSERT_EQ(gw.device.StartSession(0), Ack::Okay);
    EXPECT_FALSE(gw.device.MayHaveQuiesced());
    std::this_thread::sleep_for(std::chrono::milliseconds(1300)); // the quiet spell
    EXPECT_TRUE(gw.device.MayHaveQuiesced());
    gw::DriveInfo drive;
    ASSERT_EQ(gw.device.AskDriveInfo(&drive), Ack::Okay);
    EXPECT_FALSE(drive.bMotorOn); // no unit selected: nothing is set
    EXPECT_EQ(gw.emulator.Result()["watchdog"], 1);
    ASSERT_EQ(gw.device.StartSession(0), Ack::Okay);
    mfm::Flux flux;
    EXPECT_EQ(gw.device.ReadFlux(0, 2, &flux), Ack::Okay);

    // The device's Reset quiesces the drives too, and the delays are its
    // defaults again.
    ASSERT_EQ(gw.device.Reset(), Ack::Okay);
    EXPECT_FALSE(gw.device.InSession());
    EXPECT_EQ(gw.device.ReadFlux(0, 2, &flux), Ack::NoUnit);
    ASSERT_EQ(gw.device.GetDelays(&delays), Ack::Okay);
    EXPECT_EQ(delays.nWatchdogMs, 10000);
}

TEST(GwDevice, TheExitGuardsStopTheMotorAndTheDestructorEndsTheSession) {
    {
        Opened gw("");
        ASSERT_TRUE(gw.bOpen) << gw.strReason;
        ASSERT_EQ(gw.device.StartSession(1 - 1), Ack::Okay);
        gw.device.EmergencyStop();
        // The log is read while gw is still alive, so its last two commands come from
        // EmergencyStop and not from the destructor.
        std::vector<std::string> names = CommandsLogged(gw.emulator);
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names[names.size() - 2], "Motor");
        EXPECT_EQ(names.back(), "Deselect");
        EXPECT_FALSE(gw.device.InSession());
    }
    // This emulator lives outside the inner block so that its log can still be read once the
    // device's destructor has run. Two units are set up so that unit 1 can be chosen.
    gwtest::Emulator emulator("units 0 1\n");
    ASSERT_TRUE(emulator.Started());
    {
        gw::Device device;
        std::string strReason;
        ASSERT_TRUE(device.Open(emulator.Path(), &strReason)) << strReason;
        ASSERT_EQ(device.StartSession(1), Ack::Okay);
    }
    auto log = emulator.Log();
    ASSERT_GE(log.size(), 2u);
    // The frame is command 06, length 4, unit 1, motor 0. The unit byte shows that the destructor
    // stops the drive the session had chosen and not simply unit 0.
    EXPECT_EQ(log[log.size() - 2].rfind("Motor [06 04 01 00] Okay", 0), 0u) << log[log.size() - 2];
    EXPECT_EQ(log.back().rfind("Deselect", 0), 0u) << log.back();
}

// Whether thread nTid of this process waits in poll now.
bool WaitsInPoll(pid_t nTid) {
    std::ifstream in("/proc/self/task/" + std::to_string(nTid) + "/syscall");
    long nCall = -1;
    in >> nCall;
#ifdef SYS_poll
    if (nCall == SYS_poll) {
        return true;
    }
#endif
    return nCall == SYS_ppoll;
}

// The exit guards come in the middle of an exchange. A command the program
// sent just before them reaches the device only after the guards' comms
// reset (the reset overtakes the data) and starts a read's stream, with the
// guards' commands queued behind it: the motor is still switched off and
// the drive deselected, and the device is left with nothing under way.
TEST(GwDevice, TheExitGuardsGetThroughACommandThatOvertookTheirReset) {
    gwtest::Emulator emulator("");
    ASSERT_TRUE(emulator.Started());
    // The program's own line, opened before the device takes it exclusively.
    const int fdProgram = open(emulator.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fdProgram, 0);
    gw::Device device;
    std::string strReason;
    ASSERT_TRUE(device.Open(emulator.Path(), &strReason)) << strReason;
    ASSERT_EQ(device.StartSession(0), Ack::Okay);
    const std::size_t nBefore = emulator.Log().size();

    // ReadFlux of three index pulses: two revolutions and more, more than
    // the line holds.
    emulator.Pause();
    const uint8_t readFlux[] = {7, 8, 0, 0, 0, 0, 3, 0};
    ASSERT_EQ(write(fdProgram, readFlux, sizeof readFlux), static_cast<ssize_t>(sizeof readFlux));
    std::atomic<pid_t> nTid = 0;
    std::thread guards([&] {
        nTid = static_cast<pid_t>(syscall(SYS_gettid));
        device.EmergencyStop();
    });
    // Once the guards wait for the device, their reset has been made.
    for (int n = 0; n < 5000 && (nTid == 0 || !WaitsInPoll(nTid)); ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    emulator.Resume();
    guards.join();
    close(fdProgram);

    std::vector<std::string> log;
    for (int n = 0; n < 500; ++n) {
        log = emulator.Log();
        if (log.size() >= nBefore + 2 && log.back().rfind("Deselect", 0) == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(log.size(), nBefore + 2);
    EXPECT_EQ(log[log.size() - 2].rfind("Motor [06 04 00 00] Okay", 0), 0u) << log[log.size() - 2];
    EXPECT_EQ(log.back().rfind("Deselect [0d 02] Okay", 0), 0u) << log.back();
}

TEST(GwDevice, AReadWithoutLimitsIsCutOffAndTheLineRecovers) {
    Opened gw("");
    ASSERT_TRUE(gw.bOpen) << gw.strReason;
    ASSERT_EQ(gw.device.StartSession(0), Ack::Okay);
    gw.device.timeouts.nStreamMaxBytes = 200'000; // some revolutions
    mfm::Flux flux;
    EXPECT_EQ(gw.device.ReadFlux(0, 0, &flux), Ack::Garbled);
    EXPECT_TRUE(flux.intervals.empty()) << "a stream past its cap is not decoded";
    gw::Info info;
    EXPECT_EQ(gw.device.AskInfo(&info), Ack::Okay);
    EXPECT_EQ(gw.device.ReadFlux(0, 2, &flux), Ack::Okay);
}

// --- A fake device on a bare pseudo-terminal.

// A fake device's answers: each frame the host sends gets the next of the
// replies, and then nothing does.
gwtest::PtyDevice::Answer InTurn(std::vector<std::vector<uint8_t>> replies) {
    // The replies and the position in them live inside the closure, which is mutable so that nNext
    // can advance. The frame's content is ignored: replies go by order alone, and an empty vector
    // means silence.
    return [replies = std::move(replies),
            nNext = std::size_t(0)](const std::vector<uint8_t>&) mutable {
        return nNext < replies.size() ? replies[nNext++] : std::vector<uint8_t>();
    };
}

// GetInfo 0's reply: firmware 1.5, the main firmware, 72 MHz.
std::vector<uint8_t> InfoReply() {
    // The first two bytes are the echo of command 0 and the ack Okay. The last four are the sample
    // rate, low byte first: 0x044AA200 is 72000000.
    std::vector<uint8_t> reply = {0, 0, 1, 5, 1, 22, 0x00, 0xA2, 0x4A, 0x04};
    // The payload is a fixed 32 bytes after the two of the header; the fields not set above stay
    // zero.
    reply.resize(2 + 32, 0);
    return reply;
}

TEST(GwDevice, ADeviceThatStopsAnsweringIsNoReplyWithinTheDeadline) {
    struct Case {
        const char* strWhat;
        std::vector<std::vector<uint8_t>> replies; // to GetInfo, then ReadFlux
        Ack open;
        Ack read;
    } cases[] = {
        {.strWhat = "silent", .replies = {}, .open = Ack::NoReply},
        {.strWhat = "half a reply", .replies = {{0}}, .open = Ack::NoReply},
        {.strWhat = "another command's echo", .replies = {{5, 0}}, .open = Ack::Garbled},
        {.strWhat = "an ack that does not exist", .replies = {{0, 77}}, .open = Ack::Garbled},
        {.strWhat = "GetInfo's payload cut short", .replies = {{0, 0, 1, 5}}, .open = Ack::NoReply},
        {.strWhat = "a stream that stops",
         .replies = {InfoReply(), {7, 0, 100, 100}},
         .open = Ack::Okay,
         .read = Ack::NoReply},
        {.strWhat = "a stream that breaks the encoding",
         .replies = {InfoReply(), {7, 0, 100, 255, 2, 0}, {9, 0}},
         .open = Ack::Okay,
         .read = Ack::Garbled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strWhat);
        gwtest::PtyDevice fake(InTurn(c.replies));
        ASSERT_FALSE(fake.Path().empty());
        gw::Device device;
        // Shorter waits than a device is given, long enough for the fake's
        // replies on a busy machine: the one that does not come ends the
        // wait at the shorter deadline, before the usual one would.
        const gw::Timeouts usual;
        device.timeouts.nReplyMs = 1000;
        device.timeouts.nStreamIdleMs = 1000;
        std::string strReason;
        auto start = Clock::now();
        bool bOpen = device.Open(fake.Path(), &strReason);
        auto took = Clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(usual.nReplyMs));
        if (c.open != Ack::Okay) {
            EXPECT_FALSE(bOpen);
            EXPECT_EQ(device.LastOpenError(), gw::Device::OpenError::NotDevice);
            EXPECT_NE(strReason.find("does not answer as a Greaseweazle (GetInfo: " +
                                     gw::AckName(c.open) + ")"),
                      std::string::npos)
                << strReason;
            continue;
        }
        ASSERT_TRUE(bOpen) << strReason;
        EXPECT_EQ(device.GetInfo().nSampleHz, 72'000'000u);
        mfm::Flux flux;
        start = Clock::now();
        EXPECT_EQ(device.ReadFlux(0, 2, &flux), c.read);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(usual.nStreamIdleMs));
        // A stream that stops is thrown away undecoded; one that ends, broken,
        // keeps what came before the break.
        EXPECT_EQ(flux.intervals.size(), c.read == Ack::NoReply ? 0u : 1u);
    }
}

TEST(GwDevice, AStreamEndedByTheHostIsTakenUpToGetInfosKnownAnswer) {
    // What the device had sent before it saw the reset comes ahead of the
    // answer to the GetInfo that ends the stream; the line is in step after.
    std::vector<uint8_t> flowing = {7, 0};
    flowing.insert(flowing.end(), 300, 200);
    std::vector<uint8_t> stale(50, 200);
    std::vector<uint8_t> endedThen = {200, 0}; // the device's own end just before
    const struct {
        const char* strWhat;
        std::vector<uint8_t> beforeAnswer;
        bool bAnswered;
        bool bFirstLost; // the first question gets nothing; it is asked again
        Ack head;
    } cases[] = {
        {"nothing more", {}, true, false, Ack::Okay},
        {"stream bytes still on their way", stale, true, false, Ack::Okay},
        {"the stream's own end", endedThen, true, false, Ack::Okay},
        {"the first question lost", stale, true, true, Ack::Okay},
        {"no answer", stale, false, false, Ack::NoReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strWhat);
        std::vector<uint8_t> sync = c.beforeAnswer;
        if (c.bAnswered) {
            const std::vector<uint8_t> info = InfoReply();
            sync.insert(sync.end(), info.begin(), info.end());
        }
        std::vector<std::vector<uint8_t>> replies = {InfoReply(), flowing, sync, {3, 0}};
        if (c.bFirstLost) {
            replies.insert(replies.begin() + 2, std::vector<uint8_t>());
        }
        gwtest::PtyDevice fake(InTurn(replies));
        ASSERT_FALSE(fake.Path().empty());
        gw::Device device;
        device.timeouts.nReplyMs = 1000;
        std::string strReason;
        ASSERT_TRUE(device.Open(fake.Path(), &strReason)) << strReason;
        mfm::Flux flux;
        auto fnEnough = [](const mfm::Flux& soFar) { return soFar.intervals.size() >= 300; };
        EXPECT_EQ(device.ReadFluxUntil(0, 0, fnEnough, &flux),
                  c.bAnswered ? Ack::Okay : Ack::NoReply);
        if (c.bAnswered) {
            EXPECT_EQ(flux.intervals.size(), 300u);
            EXPECT_EQ(device.Head(1), c.head) << "the line is in step again";
        }
    }
}

TEST(GwPort, TheCommsResetSetsTheLineTo10000BaudAndBack) {
    gwtest::PtyDevice fake; // it answers nothing
    gw::Port port;
    ASSERT_EQ(port.Open(fake.Path()), 0);
    EXPECT_EQ(fake.Baud(), 9600u);
    ASSERT_EQ(port.SetSpeed(10000), 0); // which glibc's cfsetspeed refuses
    EXPECT_EQ(fake.Baud(), 10000u);
    ASSERT_EQ(port.ClearComms(), 0);
    EXPECT_EQ(fake.Baud(), 9600u);
    uint8_t nByte;
    auto start = Clock::now();
    EXPECT_EQ(port.Read(&nByte, 1, 100), ETIMEDOUT);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)); // it does not wait on
}

TEST(GwDevice, APathThatIsNoDeviceIsRefusedWithWhatToDo) {
    gw::Device device;
    std::string strReason;
    EXPECT_FALSE(device.Open("/nonexistent/ttyACM7", &strReason));
    EXPECT_EQ(device.LastOpenError(), gw::Device::OpenError::System);
    EXPECT_EQ(device.LastErrno(), ENOENT);
    EXPECT_NE(strReason.find("/nonexistent/ttyACM7 is not there"), std::string::npos) << strReason;
    // /dev/null exists and can be opened but is no terminal, so the errno is ENOTTY instead of
    // ENOENT. The same Device is used again, so a failed Open must leave it fit for another try.
    EXPECT_FALSE(device.Open("/dev/null", &strReason));
    EXPECT_EQ(device.LastErrno(), ENOTTY);
    EXPECT_NE(strReason.find("not a serial device"), std::string::npos) << strReason;
}

} // namespace
