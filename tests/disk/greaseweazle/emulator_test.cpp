// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The Greaseweazle emulator, driven over its pseudo-terminal as a host drives
// the device: acks and payloads, the flux stream, whole tracks through the
// codec, writes read back, the planted faults, the comms reset, the
// watchdog and the virtual clock.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include "disk/geometry.h"
#include "disk/greaseweazle/gw_harness.h"
#include "disk/mfm/mfm.h"
#include "harness/files.h"

namespace {

using gwtest::Client;
using gwtest::Decoded;
using gwtest::Emulator;
using gwtest::REVOLUTION_TICKS;
using gwtest::SAMPLE_HZ;
using harness::NamedSector;

// Each test starts the emulator on its set-up and talks to it through gw,
// as a host: ASSERT_TRUE(ConnectOn("nodisk\n", 0, 0)), then gw's commands.
class GwEmulator : public testing::Test {
  protected:
    // Starts the emulator on the set-up and opens gw on its pseudo-terminal
    // (the emulator of an earlier Connect is stopped first).
    testing::AssertionResult Connect(const std::string& strSetup) {
        // The client lets go of the pseudo-terminal before the emulator behind it is stopped, and
        // the old emulator is gone before the new one starts.
        gw.Close();
        emulator.reset();
        emulator.emplace(strSetup);
        if (!emulator->Started()) {
            return testing::AssertionFailure() << "the emulator did not start on: " << strSetup;
        }
        if (!gw.Open(emulator->Path())) {
            return testing::AssertionFailure() << "cannot open " << emulator->Path();
        }
        return testing::AssertionSuccess();
    }

    // A session on unit 0 with the head over a track side.
    testing::AssertionResult StartOn(int nCylinder, int nHead) {
        if (!gw.StartSession(0)) {
            return testing::AssertionFailure() << "no session on unit 0";
        }
        if (gwtest::Ack ack = gw.Seek(nCylinder); ack != gwtest::Ack::Okay) {
            return testing::AssertionFailure() << "Seek " << nCylinder << " answered " << ack;
        }
        if (gwtest::Ack ack = gw.Head(static_cast<uint8_t>(nHead)); ack != gwtest::Ack::Okay) {
            return testing::AssertionFailure() << "Head " << nHead << " answered " << ack;
        }
        return testing::AssertionSuccess();
    }

    // The usual opening of a test. A failed start is returned as it is, so the message tells which
    // stage went wrong, and no command is sent to an emulator that isn't there.
    testing::AssertionResult ConnectOn(const std::string& strSetup, int nCylinder, int nHead) {
        testing::AssertionResult connected = Connect(strSetup);
        return connected ? StartOn(nCylinder, nHead) : connected;
    }

    // Waits until the emulator has taken every byte gw sent (a frame cut
    // short waits there for its rest).
    // Waits until the emulator has seen more comms resets than dBefore.
    testing::AssertionResult ResetSeen(double dBefore) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (emulator->Result()["comms_resets"] <= dBefore) {
            if (std::chrono::steady_clock::now() > deadline) {
                return testing::AssertionFailure() << "the emulator saw no comms reset in 30 s";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return testing::AssertionSuccess();
    }

    testing::AssertionResult AllTaken() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        double dTaken = 0;
        while ((dTaken = emulator->Result()["host_bytes"]) < double(gw.Sent())) {
            if (std::chrono::steady_clock::now() > deadline) {
                return testing::AssertionFailure() << "the emulator took " << dTaken << " of the "
                                                   << gw.Sent() << " bytes sent in 30 s";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return testing::AssertionSuccess();
    }

    // Optional because each test picks its own set-up and may connect more than once. Members are
    // destroyed in reverse order, so gw goes before the emulator, the order that Connect keeps
    // too.
    std::optional<Emulator> emulator;
    Client gw;
};

// Fills up with zeros to nSize. Bytes beyond nSize would be cut off, so it must be at least the
// length passed in.
std::vector<uint8_t> Padded(std::vector<uint8_t> bytes, std::size_t nSize) {
    bytes.resize(nSize, 0);
    return bytes;
}

// One command and the exact reply expected, with nothing after it.
struct Exchange {
    const char* strWhat;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> reply;
};

void Converse(Client& gw, const std::vector<Exchange>& script) {
    for (const Exchange& step : script) {
        SCOPED_TRACE(step.strWhat);
        ASSERT_TRUE(gw.Send(step.frame));
        std::vector<uint8_t> reply;
        EXPECT_TRUE(gw.Receive(step.reply.size(), &reply));
        EXPECT_EQ(reply, step.reply);
        EXPECT_TRUE(gw.Quiet(5));
    }
}

// GetInfo 7's reply: flags and cylinder, zero-padded.
std::vector<uint8_t> CurrentDrive(uint8_t nFlags, uint8_t nCylinder) {
    // The first two zeros are the echoed command code and the Okay ack, and the other 32 bytes are
    // the info block. In the flags, 1 stands for a known cylinder and 2 for a running motor, so 3
    // is both.
    return Padded({0, 0, nFlags, 0, 0, 0, nCylinder, 0, 0, 0}, 34);
}

// The ticks from the start of a read to its last transition.
uint64_t Ticks(const mfm::Flux& flux) {
    // accumulate adds in the type of its start value. A plain 0 would make that int, which a long
    // read could overflow.
    return std::accumulate(flux.intervals.begin(), flux.intervals.end(), uint64_t(0));
}

// An interval of 4, 6 or 8 us at 72 MHz (two, three or four cells at 250
// kbit/s), give or take the rounding.
bool IsCellsInterval(uint32_t nTicks) {
    // 72 ticks make a microsecond, so 4, 6 and 8 us are 288, 432 and 576 ticks. The casts to int
    // let the difference go below zero; in unsigned arithmetic 287 - 288 would wrap to a huge
    // number.
    return std::abs(int(nTicks) - 288) <= 1 || std::abs(int(nTicks) - 432) <= 1 ||
           std::abs(int(nTicks) - 576) <= 1;
}

// The copies of one sector with a data field that a read met, in order.
std::vector<mfm::DecodedSector> DataCopies(const mfm::Flux& flux, int nCylinder, int nHead,
                                           int nSector) {
    // Copies with a bad CRC are kept as well, because the callers look at how the sector changes
    // from one revolution to the next.
    std::vector<mfm::DecodedSector> copies;
    for (const mfm::DecodedSector& sector :
         mfm::Decode(flux, {.nCylinder = nCylinder, .nHead = nHead}).sectors) {
        if (sector.nSector == nSector && sector.bHasData) {
            copies.push_back(sector);
        }
    }
    return copies;
}

// --- Commands and acks.

TEST_F(GwEmulator, GetInfoTellsTheFirmwareAndTheSampleClock) {
    ASSERT_TRUE(Connect("firmware 1.2\nsample-hz 84000000\n"));
    std::vector<uint8_t> info;
    ASSERT_EQ(gw.Command(0, {0}, 32, &info), gwtest::Ack::Okay);
    EXPECT_EQ(info[0], 1);  // major
    EXPECT_EQ(info[1], 2);  // minor
    EXPECT_EQ(info[2], 1);  // the main firmware
    EXPECT_EQ(info[3], 22); // max_cmd: NoClickStep
    EXPECT_EQ(info[4] | info[5] << 8 | info[6] << 16 | info[7] << 24, 84'000'000);
    EXPECT_TRUE(gw.Quiet(20));
    EXPECT_EQ(emulator->Stop(), 0); // its standard input ended
}

// A frame is the command code, its whole length with these two bytes counted, and the parameters.
// A reply is the code again, the ack and any data. The script climbs through the device's states:
// no bus, a bus but no unit, a unit without a drive, then unit 0 with its disk. Each refusal is
// tried before the step that lifts it, so the order is part of the test.
TEST_F(GwEmulator, EachCommandAcksAsTheDeviceStateHasIt) {
    // Only unit 0 gets a drive, which lets the script select unit 1 and meet a line with nothing
    // on it.
    ASSERT_TRUE(Connect("units 0\n"));
    Converse(gw,
             {
                 {"a code no command has", {99, 2}, {99, 1}},
                 {"a frame shorter than its header", {13, 1}, {13, 1}},
                 {"GetInfo without its index", {0, 2}, {0, 1}},
                 {"GetInfo of an index it does not have", {0, 3, 5}, {0, 1}},
                 {"Update, which the emulator does not do", {1, 2}, {1, 1}},
                 {"Select before SetBusType", {12, 3, 0}, {12, 8}},
                 {"Motor before SetBusType", {6, 4, 0, 1}, {6, 8}},
                 {"Seek with no unit selected", {2, 3, 5}, {2, 7}},
                 {"ReadFlux with no unit selected", {7, 8, 0, 0, 0, 0, 1, 0}, {7, 7}},
                 {"WriteFlux with no unit selected", {8, 4, 1, 1}, {8, 7}},
                 {"EraseFlux with no unit selected", {17, 6, 0, 0, 1, 0}, {17, 7}},
                 {"NoClickStep with no unit selected", {22, 2}, {22, 7}},
                 {"GetInfo 7 with no unit selected", {0, 3, 7}, CurrentDrive(0, 0)},
                 {"a bus type that does not exist", {14, 3, 3}, {14, 1}},
                 {"the IBM PC bus", {14, 3, 1}, {14, 0}},
                 {"unit 2 on the IBM PC bus", {12, 3, 2}, {12, 9}},
                 {"Motor of unit 2 on the IBM PC bus", {6, 4, 2, 1}, {6, 9}},
                 {"unit 1, which has no drive: the line still selects", {12, 3, 1}, {12, 0}},
                 {"Seek there never finds track 0", {2, 3, 0}, {2, 3}},
                 {"no drive drives its lines", {20, 3, 26}, {20, 0, 1}},
                 {"unit 0", {12, 3, 0}, {12, 0}},
                 {"a fresh disk: the change line is low", {20, 3, 34}, {20, 0, 0}},
                 {"a negative cylinder (i8)", {2, 3, 0xFF}, {2, 11}},
                 {"cylinder 256 (i16)", {2, 4, 0x00, 0x01}, {2, 11}},
                 {"Seek with five bytes", {2, 5, 1, 0, 0}, {2, 1}},
                 {"cylinder 5 (i16)", {2, 4, 5, 0}, {2, 0}},
                 {"track 0 is not under the head", {20, 3, 26}, {20, 0, 1}},
                 {"the steps reset the change line", {20, 3, 34}, {20, 0, 1}},
                 {"NoClickStep away from track 0", {22, 2}, {22, 11}},
                 {"GetInfo 7: the cylinder is known, the motor off", {0, 3, 7}, CurrentDrive(1, 5)},
                 {"cylinder 0 (i8)", {2, 3, 0}, {2, 0}},
                 {"track 0 is under the head", {20, 3, 26}, {20, 0, 0}},
                 {"the disk is not write-protected", {20, 3, 28}, {20, 0, 1}},
                 {"NoClickStep at track 0", {22, 2}, {22, 0}},
                 {"GetPin of a pin it does not read", {20, 3, 8}, {20, 10}},
                 {"SetPin of an input", {15, 4, 26, 0}, {15, 10}},
                 {"SetPin 2 high", {15, 4, 2, 1}, {15, 0}},
                 {"SetPin to a level that is no level", {15, 4, 2, 2}, {15, 1}},
                 {"GetPin of the pin set", {20, 3, 2}, {20, 0, 1}},
                 {"head 2", {3, 3, 2}, {3, 1}},
                 {"head 1", {3, 3, 1}, {3, 0}},
                 {"ReadFlux with nine bytes", {7, 9, 0, 0, 0, 0, 1, 0, 0}, {7, 1}},
                 {"the motor on", {6, 4, 0, 1}, {6, 0}},
                 {"a motor state that is none", {6, 4, 0, 2}, {6, 1}},
                 {"GetInfo 7: the motor on", {0, 3, 7}, CurrentDrive(3, 0)},
                 {"GetFluxStatus with no flux moved", {9, 2}, {9, 0}},
                 {"Deselect", {13, 2}, {13, 0}},
                 {"Reset", {16, 2}, {16, 0}},
                 {"after Reset the bus type is gone", {12, 3, 0}, {12, 8}},
             });
}

TEST_F(GwEmulator, ParamsHoldTheDelaysAndTheClockFollowsThem) {
    ASSERT_TRUE(Connect(""));
    Converse(
        gw,
        {
            {"the defaults: select, step, settle, motor, watchdog, pre- and post-write, index mask",
             {5, 4, 0, 16},
             {5, 0, 10, 0, 0x10, 0x27, 15, 0, 0xEE, 0x02, 0x10, 0x27, 100, 0, 0xE8, 0x03, 200, 0}},
            {"step 3 ms, settle 20 ms", {4, 9, 0, 10, 0, 0xB8, 0x0B, 20, 0}, {4, 0}},
            {"the first three read back", {5, 4, 0, 6}, {5, 0, 10, 0, 0xB8, 0x0B, 20, 0}},
            {"more than the delays",
             {4, 20, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
             {4, 1}},
            {"reading more than the delays", {5, 4, 0, 17}, {5, 1}},
            {"an index that is not the delays", {5, 4, 1, 2}, {5, 1}},
        });
    ASSERT_TRUE(gw.StartSession(0));
    double dBusy = emulator->Result()["busy_us"];
    EXPECT_GE(dBusy, 750'000); // the motor's spin-up
    ASSERT_EQ(gw.Seek(0), gwtest::Ack::Okay);
    ASSERT_EQ(gw.Seek(10), gwtest::Ack::Okay);
    auto result = emulator->Result();
    EXPECT_EQ(result["steps"], 10);
    EXPECT_EQ(result["spin_ups"], 1);
    EXPECT_NEAR(result["busy_us"] - dBusy, 20'000 + 10 * 3'000 + 20'000, 1);
}

TEST_F(GwEmulator, TheDiskTurnsOnBetweenCommands) {
    // Two reads, each to the next index and no longer: the second's index
    // is a whole number of revolutions after the first's, however long the
    // host took between them (its time turns the disk too).
    ASSERT_TRUE(Connect("") && gw.StartSession(0));
    std::vector<uint8_t> stream;
    const std::vector<uint8_t> toTheIndex = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(gw.ReadFluxRaw(toTheIndex, &stream), gwtest::Ack::Okay);
    const double dFirst = emulator->Result()["clock_us"];
    ASSERT_EQ(gw.ReadFluxRaw(toTheIndex, &stream), gwtest::Ack::Okay);
    const double dTurned = std::fmod(emulator->Result()["clock_us"] - dFirst, 200'000);
    EXPECT_LT(std::min(dTurned, 200'000 - dTurned), 5) << dTurned;
}

// Firmware 0.30 keeps five delays, ten bytes. Asking for sixteen is refused outright, not answered
// with the ten there are.
TEST_F(GwEmulator, OlderFirmwareHasFewerDelaysAndNoCurrentDriveInfo) {
    ASSERT_TRUE(Connect("firmware 0.30\n"));
    Converse(gw, {
                     {"five delays",
                      {5, 4, 0, 10},
                      {5, 0, 10, 0, 0x10, 0x27, 15, 0, 0xEE, 0x02, 0x10, 0x27}},
                     {"not eight", {5, 4, 0, 16}, {5, 1}},
                     {"GetInfo 7 came with 1.1", {0, 3, 7}, {0, 1}},
                 });
}

// --- The flux stream.

// How many of each encoding a stream holds.
struct StreamForms {
    std::size_t nOneByte = 0, nTwoByte = 0, nOpcodes = 0;
};

// Walks the stream by the length of each code, since the second byte of an interval or the operand
// of an opcode may hold a value that would mean something else at the start of a code. The walk
// ends at the zero byte that closes the stream.
StreamForms FormsOf(const std::vector<uint8_t>& stream) {
    StreamForms forms;
    for (std::size_t i = 0; i < stream.size() && stream[i] != 0; ++i) {
        // An opcode takes six bytes: the 255, its number and a four-byte operand. The loop's own
        // increment counts for one of them, so five are skipped here.
        if (stream[i] == 255) {
            ++forms.nOpcodes;
            i += 5;
        } else if (stream[i] >= 250) {
            // Values from 250 to 254 begin a two-byte interval, and 1 to 249 are intervals by
            // themselves.
            ++forms.nTwoByte;
            i += 1;
        } else {
            ++forms.nOneByte;
        }
    }
    return forms;
}

TEST_F(GwEmulator, AReadGivesItsIndexPulsesAndIntervalsOfTwoThreeAndFourCells) {
    ASSERT_TRUE(ConnectOn("", 1, 0));
    std::vector<uint8_t> stream;
    ASSERT_EQ(gw.ReadFluxRaw({0, 0, 0, 0, 3, 0}, &stream), gwtest::Ack::Okay);
    mfm::Flux flux;
    uint64_t nTail = 0;
    ASSERT_TRUE(gwtest::DecodeStream(stream, SAMPLE_HZ, &flux, &nTail));
    EXPECT_EQ(gw.FluxStatus(), gwtest::Ack::Okay);

    ASSERT_EQ(flux.indexes.size(), 3u);
    EXPECT_LE(flux.indexes[0], REVOLUTION_TICKS); // the read starts part way round
    EXPECT_NEAR(flux.indexes[1] - flux.indexes[0], REVOLUTION_TICKS, 1);
    EXPECT_NEAR(flux.indexes[2] - flux.indexes[1], REVOLUTION_TICKS, 1);
    // Every interval but the first, from wherever the read began.
    for (std::size_t i = 1; i < flux.intervals.size(); ++i) {
        ASSERT_TRUE(IsCellsInterval(flux.intervals[i])) << flux.intervals[i];
    }
    // The stream ends 500 us (the default linger) after the last index.
    EXPECT_NEAR(double(Ticks(flux) + nTail) - double(flux.indexes[2]), 500e-6 * SAMPLE_HZ, 1);
    // Every interval but the first needs the two-byte form at 72 MHz; the
    // three index pulses and the Space after the last transition are
    // opcodes.
    StreamForms forms = FormsOf(stream);
    EXPECT_LE(forms.nOneByte, 1u);
    EXPECT_GE(forms.nTwoByte, flux.intervals.size() - 1);
    EXPECT_EQ(forms.nOpcodes, 4u);
}

TEST_F(GwEmulator, ReadLimitsAreTicksOrIndexesAndTheLinger) {
    ASSERT_TRUE(ConnectOn("sample-hz 24000000\n", 0, 0));
    const double dHz = 24e6;

    std::vector<uint8_t> stream;
    mfm::Flux flux;
    uint64_t nTail = 0;
    // 2,400,000 ticks, no index limit: 100 ms exactly.
    ASSERT_EQ(gw.ReadFluxRaw({0x00, 0x9F, 0x24, 0x00, 0, 0}, &stream), gwtest::Ack::Okay);
    ASSERT_TRUE(gwtest::DecodeStream(stream, dHz, &flux, &nTail));
    for (std::size_t i = 1; i < flux.intervals.size(); ++i) {
        uint32_t nInterval = flux.intervals[i];
        ASSERT_TRUE(nInterval == 96 || nInterval == 144 || nInterval == 192) << nInterval;
    }
    EXPECT_EQ(Ticks(flux) + nTail, 2'400'000u);
    // One-byte intervals at 24 MHz, and no index in 100 ms from a start
    // before it (the Space at the end is the one opcode).
    StreamForms forms = FormsOf(stream);
    EXPECT_EQ(forms.nOneByte, flux.intervals.size());
    EXPECT_LE(forms.nOpcodes, 2u);

    // One index and a linger of 20 ms.
    ASSERT_EQ(gw.ReadFluxRaw({0, 0, 0, 0, 1, 0, 0x20, 0x4E, 0, 0}, &stream), gwtest::Ack::Okay);
    ASSERT_TRUE(gwtest::DecodeStream(stream, dHz, &flux, &nTail));
    ASSERT_EQ(flux.indexes.size(), 1u);
    EXPECT_EQ(Ticks(flux) + nTail - flux.indexes[0], 480'000u);
}

TEST_F(GwEmulator, TheSameSeedGivesTheSameDisk) {
    // The disk turns on in the host's time too, so a read starts wherever
    // it has come to; the seed decides the disk: here the noise of each
    // revolution, read from index to index.
    auto revolution = [this](const char* strSetup) {
        mfm::Flux flux;
        bool bRead = Connect(strSetup) && gw.StartSession(0) && gw.Seek(3) == gwtest::Ack::Okay &&
                     gw.ReadFlux(2, &flux) && flux.indexes.size() == 2;
        EXPECT_TRUE(bRead) << strSetup;
        std::vector<uint32_t> between; // the first, across the index, left out
        uint64_t nAt = 0;
        for (uint32_t nInterval : flux.intervals) {
            nAt += nInterval;
            if (bRead && nAt - nInterval > flux.indexes[0] && nAt <= flux.indexes[1]) {
                between.push_back(nInterval);
            }
        }
        return between;
    };
    auto near = [](const std::vector<uint32_t>& one, const std::vector<uint32_t>& other) {
        return one.size() == other.size() &&
               std::equal(one.begin(), one.end(), other.begin(), [](uint32_t a, uint32_t b) {
                   return (a > b ? a - b : b - a) <= 1; // the sampling's rounding
               });
    };
    std::vector<uint32_t> first = revolution("unformatted 3 * noise\nspeed 2\nseed 7\n");
    ASSERT_GT(first.size(), 1000u);
    EXPECT_TRUE(near(revolution("unformatted 3 * noise\nspeed 2\nseed 7\n"), first));
    EXPECT_FALSE(near(revolution("unformatted 3 * noise\nspeed 2\nseed 8\n"), first));
}

// --- Whole tracks, through the codec.

struct TrackCase {
    // The name becomes part of the test's name, so it may hold only letters and digits.
    // dSpeedPercent must repeat the "speed" of the set-up, since the test doesn't read it from the
    // text.
    const char* strName;
    std::string strSetup;
    double dSpeedPercent = 0;
};

// Joins the fixture with a parameter, so that one test body runs on each layout and speed listed
// below.
class WholeTrack : public GwEmulator, public testing::WithParamInterface<TrackCase> {};

TEST_P(WholeTrack, DecodesToItsTenSectorsAtItsSpeed) {
    const TrackCase& test = GetParam();
    ASSERT_TRUE(ConnectOn(test.strSetup, 37, 1));
    mfm::Flux flux;
    ASSERT_TRUE(gw.ReadFlux(3, &flux));
    ASSERT_EQ(flux.indexes.size(), 3u);
    // Three pulses enclose two revolutions. Halving the span gives their mean, which smooths the
    // drift a little.
    double dRevolution = double(flux.indexes[2] - flux.indexes[0]) / 2;
    // A faster disk takes fewer ticks per turn: at 10 % fast the 14,400,000 ticks of a 200 ms
    // revolution become about 13,090,909. The ratio may be off by 1 %, which leaves room for the
    // drift of the last case.
    EXPECT_NEAR(dRevolution / (REVOLUTION_TICKS / (1 + test.dSpeedPercent / 100)), 1, 0.01);
    mfm::TrackSectors sectors = Decoded(flux, 37, 1);
    for (uint8_t nSector = 1; nSector <= 10; ++nSector) {
        SCOPED_TRACE(nSector);
        EXPECT_EQ(sectors.State(nSector), mfm::SectorState::Good);
        // With no "image" directive the disk holds the named sectors, whose bytes depend on
        // cylinder, head and sector, so a sector read from the wrong place is noticed.
        EXPECT_EQ(sectors.Data(nSector), NamedSector(37, 1, nSector));
    }
}

// The cases pair each layout with a different strain on the decoder: nominal speed, 10 % slow, 10
// % fast, and a quick drift of 2 % over 150 ms, which is shorter than a revolution.
INSTANTIATE_TEST_SUITE_P(
    GwEmulator, WholeTrack,
    testing::Values(TrackCase{.strName = "TolvexLayoutAtSpeed", .strSetup = ""},
                    TrackCase{.strName = "EmulatorLayoutTenPercentSlowWithJitter",
                              .strSetup = "layout emulator\nspeed -10\njitter 150\n",
                              .dSpeedPercent = -10},
                    TrackCase{.strName = "PcLayoutTenPercentFastWithJitter",
                              .strSetup = "layout pc\nspeed 10\njitter 150\n",
                              .dSpeedPercent = 10},
                    TrackCase{.strName = "TolvexLayoutDriftingFast",
                              .strSetup = "speed 3\ndrift 2 150\njitter 120\nseed 5\n",
                              .dSpeedPercent = 3}),
    [](const testing::TestParamInfo<TrackCase>& info) { return info.param.strName; });

TEST_F(GwEmulator, AnImageFileGivesTheDisksBytes) {
    std::vector<uint8_t> image(disk::SAM_IMAGE_BYTES);
    std::mt19937 random(3);
    for (uint8_t& nByte : image) {
        nByte = static_cast<uint8_t>(random());
    }
    harness::TempDir dir;
    harness::WriteFile(dir / "disk.dsk", std::string(image.begin(), image.end()));
    ASSERT_TRUE(ConnectOn("image " + dir / "disk.dsk" + "\n", 79, 1));
    mfm::Flux flux;
    ASSERT_TRUE(gw.ReadFlux(2, &flux));
    mfm::TrackSectors sectors = Decoded(flux, 79, 1);
    for (uint8_t nSector = 1; nSector <= 10; ++nSector) {
        unsigned nOffset = disk::SectorOffset(79, 1, nSector);
        EXPECT_EQ(sectors.Data(nSector),
                  std::vector<uint8_t>(image.begin() + nOffset, image.begin() + nOffset + 512))
            << nSector;
    }
}

// --- Writes.

// A SAM track of nFill bytes in every sector as a host writes it for a
// drive whose revolution takes dRevolutionTicks: the track's flux and the
// sacrificial interval.
std::vector<uint32_t> WrittenTrack(int nCylinder, int nHead, uint8_t nFill,
                                   double dRevolutionTicks) {
    // dRevolutionTicks should be the measured length of a turn, or a little less, because the flux
    // is laid out to fill just that time.
    std::vector<uint32_t> intervals = gwtest::TrackFlux(nCylinder, nHead, nFill, dRevolutionTicks);
    // 100 us is 7,200 ticks. The last interval of a write never reaches the disk, so without this
    // extra one the last transition of the track would be lost.
    intervals.push_back(uint32_t(100e-6 * SAMPLE_HZ));
    return intervals;
}

TEST_F(GwEmulator, AWrittenTrackReadsBackAndTheOthersKeepTheirs) {
    ASSERT_TRUE(ConnectOn("speed 4\njitter 100\ndrift 0.5\n", 12, 0));
    mfm::Flux flux;
    ASSERT_TRUE(gw.ReadFlux(3, &flux));
    double dRevolution = double(flux.indexes[2] - flux.indexes[0]) / 2;

    gwtest::Ack fStatus = gwtest::Ack::NoReply;
    ASSERT_EQ(gw.WriteFlux(true, true, WrittenTrack(12, 0, 0xA5, dRevolution * 0.99), &fStatus),
              gwtest::Ack::Okay);
    EXPECT_EQ(fStatus, gwtest::Ack::Okay);
    ASSERT_TRUE(gw.ReadFlux(3, &flux));
    mfm::TrackSectors sectors = Decoded(flux, 12, 0);
    for (uint8_t nSector = 1; nSector <= 10; ++nSector) {
        EXPECT_EQ(sectors.State(nSector), mfm::SectorState::Good) << int(nSector);
        EXPECT_EQ(sectors.Data(nSector), std::vector<uint8_t>(512, 0xA5)) << int(nSector);
    }
    ASSERT_EQ(gw.Head(1), gwtest::Ack::Okay);
    ASSERT_TRUE(gw.ReadFlux(2, &flux));
    EXPECT_EQ(Decoded(flux, 12, 1).Data(4), NamedSector(12, 1, 4));
    EXPECT_EQ(emulator->Result()["writes"], 1);
}

TEST_F(GwEmulator, AWriteStreamsIntervalsSpaceAndAstableOntoTheDisk) {
    ASSERT_TRUE(ConnectOn("", 5, 0));
    // From the index: 100 one-byte intervals of 200 ticks, 100 two-byte
    // ones of 1000, one of 3000 (Space and a byte), then 150 us of Space
    // filled by Astable at 90 ticks, one interval of 500, and the
    // sacrificial interval that is never written.
    std::vector<uint32_t> intervals(100, 200);
    intervals.insert(intervals.end(), 100, 1000);
    intervals.push_back(3000);
    std::vector<uint8_t> stream = gwtest::EncodeStream(intervals);
    stream.pop_back(); // the end byte
    for (const std::vector<uint8_t>& op : {gwtest::Opcode(2, 10'800), gwtest::Opcode(3, 90)}) {
        stream.insert(stream.end(), op.begin(), op.end());
    }
    stream.insert(stream.end(), {250, 251, 200, 0}); // 500, 200 and the end
    ASSERT_EQ(gw.Command(8, {1, 1}), gwtest::Ack::Okay);
    ASSERT_TRUE(gw.Send(stream));
    std::vector<uint8_t> done;
    ASSERT_TRUE(gw.Receive(1, &done));
    ASSERT_EQ(gw.FluxStatus(), gwtest::Ack::Okay);

    mfm::Flux flux;
    ASSERT_TRUE(gw.ReadFlux(2, &flux));
    // Find the written stretch after the first index.
    std::vector<uint32_t> after;
    uint64_t nAt = 0;
    for (uint32_t nInterval : flux.intervals) {
        nAt += nInterval;
        if (nAt > flux.indexes[0]) {
            after.push_back(nInterval);
        }
        if (after.size() == 400) {
            break;
        }
    }
    ASSERT_EQ(after.size(), 400u);
    for (int i = 1; i < 100; ++i) {
        ASSERT_NEAR(after[i], 200, 1) << i;
    }
    for (int i = 100; i < 200; ++i) {
        ASSERT_NEAR(after[i], 1000, 1) << i;
    }
    EXPECT_NEAR(after[200], 3000, 1);
    for (int i = 201; i < 201 + 120; ++i) {
        ASSERT_NEAR(after[i], 90, 1) << i;
    }
    EXPECT_NEAR(after[321], 500, 1);
    // After the last transition written, the old flux of the track: the
    // sacrificial interval was not written.
    for (int i = 323; i < 340; ++i) {
        ASSERT_TRUE(IsCellsInterval(after[i])) << i << ": " << after[i];
    }
}

TEST_F(GwEmulator, AnErasedTrackHasNoIdFields) {
    ASSERT_TRUE(ConnectOn("", 20, 0));
    // 1.1 revolutions of erase, from wherever the disk is.
    ASSERT_EQ(gw.Command(17, {0x80, 0xB4, 0xF1, 0x00}), gwtest::Ack::Okay);
    EXPECT_EQ(gw.FluxStatus(), gwtest::Ack::Okay);
    mfm::Flux flux;
    ASSERT_TRUE(gw.ReadFlux(2, &flux));
    EXPECT_TRUE(flux.intervals.empty());
    EXPECT_EQ(flux.indexes.size(), 2u);
    EXPECT_EQ(Decoded(flux, 20, 0).State(1), mfm::SectorState::NoIds);
}

// --- Planted faults.

struct SectorFaultCase {
    // The states are listed from index 0 for sector 1, and there must be ten of them because the
    // test reads that many.
    const char* strName;
    const char* strSetup;
    std::vector<mfm::SectorState> states; // sectors 1 to 10
};

class SectorFaults : public GwEmulator, public testing::WithParamInterface<SectorFaultCase> {};

TEST_P(SectorFaults, ShowInTheDecodedTrack) {
    const SectorFaultCase& test = GetParam();
    ASSERT_TRUE(ConnectOn(test.strSetup, 2, 0));
    mfm::Flux flux;
    // Several revolutions are read, and one good copy is enough for a sector to count as Good.
    // That is why a field that is bad on its first two passes is expected to be Good here, while
    // one bad on each pass stays BadData.
    ASSERT_TRUE(gw.ReadFlux(4, &flux));
    mfm::TrackSectors sectors = Decoded(flux, 2, 0);
    for (uint8_t nSector = 1; nSector <= 10; ++nSector) {
        EXPECT_EQ(sectors.State(nSector), test.states[nSector - 1]) << int(nSector);
    }
}

// Short names keep a row of ten states readable. NOT_FOUND is a sector missing among others that
// were found; NO_IDS is a track on which no ID field was found at all.
constexpr auto G = mfm::SectorState::Good;
constexpr auto BAD = mfm::SectorState::BadData;
constexpr auto NO_DATA = mfm::SectorState::NoData;
constexpr auto NOT_FOUND = mfm::SectorState::NotFound;
constexpr auto NO_IDS = mfm::SectorState::NoIds;

// Cases at 0 % and 100 % have a fixed outcome, so the fault by chance is tested without a random
// result. OtherTracksOnly plants its faults on cylinder 3 and on head 1, while the test reads
// cylinder 2, head 0.
INSTANTIATE_TEST_SUITE_P(
    GwEmulator, SectorFaults,
    testing::Values(
        SectorFaultCase{
            "BadDataEveryRevolution", "bad-data 2 0 3\n", {G, G, BAD, G, G, G, G, G, G, G}},
        SectorFaultCase{"BadDataOnEveryPassByChance",
                        "bad-data 2 0 3 100%\n",
                        {G, G, BAD, G, G, G, G, G, G, G}},
        SectorFaultCase{
            "BadDataNeverByChance", "bad-data 2 0 3 0%\n", {G, G, G, G, G, G, G, G, G, G}},
        SectorFaultCase{
            "BadDataOnFirstTwoPasses", "bad-data 2 0 3 2\n", {G, G, G, G, G, G, G, G, G, G}},
        SectorFaultCase{"WeakBits", "weak 2 0 4\n", {G, G, G, BAD, G, G, G, G, G, G}},
        SectorFaultCase{"BadIdCrc", "bad-id 2 0 5\n", {G, G, G, G, NOT_FOUND, G, G, G, G, G}},
        SectorFaultCase{"NoIdField", "no-id 2 0 6\n", {G, G, G, G, G, NOT_FOUND, G, G, G, G}},
        SectorFaultCase{"NoDataField", "no-data 2 0 7\n", {G, G, G, G, G, G, NO_DATA, G, G, G}},
        SectorFaultCase{"EverySectorOfTheTrack",
                        "bad-data 2 * *\n",
                        {BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD}},
        SectorFaultCase{
            "OtherTracksOnly", "bad-data 3 0 *\nno-id * 1 *\n", {G, G, G, G, G, G, G, G, G, G}},
        SectorFaultCase{
            "Unformatted",
            "unformatted 2 0\n",
            {NO_IDS, NO_IDS, NO_IDS, NO_IDS, NO_IDS, NO_IDS, NO_IDS, NO_IDS, NO_IDS, NO_IDS}},
        SectorFaultCase{
            "UnformattedNoise",
            "unformatted 2 * noise\n",
            {NO_IDS, NO_IDS, NO_IDS, NO_IDS, NO_IDS, NO_IDS, NO_IDS, NO_IDS, NO_IDS, NO_IDS}}),
    [](const testing::TestParamInfo<SectorFaultCase>& info) { return info.param.strName; });

TEST_F(GwEmulator, ADataFieldBadOnItsFirstPassesReadsGoodAfterThem) {
    ASSERT_TRUE(ConnectOn("bad-data 2 0 3 2\n", 2, 0));
    mfm::Flux flux;
    // Four index pulses enclose three whole revolutions, enough for the two bad passes and at
    // least one good one after them.
    ASSERT_TRUE(gw.ReadFlux(4, &flux));
    std::vector<mfm::DecodedSector> copies = DataCopies(flux, 2, 0, 3);
    // Three whole revolutions, and the sector once more when the read began
    // before it.
    ASSERT_TRUE(copies.size() == 3 || copies.size() == 4) << copies.size();
    // The passes are counted from the start of the emulator, and nothing before this read has gone
    // over the sector, so the first two copies are the bad ones.
    EXPECT_FALSE(copies[0].bDataCrcGood);
    EXPECT_FALSE(copies[1].bDataCrcGood);
    for (std::size_t i = 2; i < copies.size(); ++i) {
        EXPECT_TRUE(copies[i].bDataCrcGood) << i;
    }
}

TEST_F(GwEmulator, WeakBitsReadDifferentlyEveryRevolution) {
    // The options are the offset 10 and the length 8, so the weak stretch runs from byte 10 to
    // byte 17 of the sector.
    ASSERT_TRUE(ConnectOn("weak 2 0 4 10 8\n", 2, 0));
    mfm::Flux flux;
    ASSERT_TRUE(gw.ReadFlux(4, &flux));
    std::vector<mfm::DecodedSector> copies = DataCopies(flux, 2, 0, 4);
    // Three copies give at least two pairs of neighbours to compare.
    ASSERT_GE(copies.size(), 3u);
    std::vector<uint8_t> good = NamedSector(2, 0, 4);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        EXPECT_FALSE(copies[i].bDataCrcGood) << i;
        // Only bytes 10 to 17 are weak.
        EXPECT_TRUE(std::equal(good.begin(), good.begin() + 10, copies[i].data.begin()));
        EXPECT_TRUE(std::equal(good.begin() + 18, good.end(), copies[i].data.begin() + 18));
        if (i > 0) {
            // The random bits differ from pass to pass, which is how a host tells weak bits from
            // data that is steadily wrong.
            EXPECT_NE(copies[i].data, copies[i - 1].data);
        }
    }
}

TEST_F(GwEmulator, WithNoDiskReadsAndCuedWritesFindNoIndex) {
    ASSERT_TRUE(ConnectOn("nodisk\n", 0, 0));
    double dClock = emulator->Result()["clock_us"];
    std::vector<uint8_t> stream;
    ASSERT_EQ(gw.ReadFluxRaw({0, 0, 0, 0, 2, 0}, &stream), gwtest::Ack::Okay);
    mfm::Flux flux;
    uint64_t nTail = 0;
    ASSERT_TRUE(gwtest::DecodeStream(stream, SAMPLE_HZ, &flux, &nTail));
    EXPECT_TRUE(flux.indexes.empty());
    EXPECT_TRUE(flux.intervals.empty());
    EXPECT_EQ(nTail, uint64_t(2 * SAMPLE_HZ)); // it waited 2 s for an index
    EXPECT_EQ(gw.FluxStatus(), gwtest::Ack::NoIndex);
    EXPECT_GE(emulator->Result()["clock_us"] - dClock, 2'000'000);

    gwtest::Ack fStatus = gwtest::Ack::NoReply;
    EXPECT_EQ(gw.WriteFlux(true, true, {1000, 1000}, &fStatus), gwtest::Ack::Okay);
    EXPECT_EQ(fStatus, gwtest::Ack::NoIndex);
    EXPECT_EQ(gw.Pin(34), 0); // the change line stays low: a step needs a disk
    EXPECT_EQ(gw.Pin(28), 1);
}

TEST_F(GwEmulator, ADiskInsertedAfterSomeCommandsTurnsFromThen) {
    ASSERT_TRUE(ConnectOn("insert-after 7 commands\n", 0, 0)); // five commands
    mfm::Flux flux;
    EXPECT_FALSE(gw.ReadFlux(2, &flux)); // and two
    EXPECT_EQ(gw.Pin(34), 0);
    ASSERT_TRUE(gw.ReadFlux(2, &flux));
    EXPECT_EQ(flux.indexes.size(), 2u);
    EXPECT_EQ(gw.Pin(34), 0); // until a step
    ASSERT_EQ(gw.Seek(1), gwtest::Ack::Okay);
    EXPECT_EQ(gw.Pin(34), 1);
}

TEST_F(GwEmulator, ADiskInsertedAfterSomeSecondsOfTheVirtualClock) {
    // The first read begins at about 0.75 s with the drive still empty. Its wait of 2 s brings the
    // clock to about 2.75 s, past the 2.5 s, so the second read finds the disk.
    ASSERT_TRUE(ConnectOn("insert-after 2.5 seconds\n", 0, 0)); // 0.75 s of spin-up
    mfm::Flux flux;
    EXPECT_FALSE(gw.ReadFlux(2, &flux)); // 2 s more without an index
    EXPECT_TRUE(gw.ReadFlux(2, &flux));
}

TEST_F(GwEmulator, WriteProtectionRefusesWritesUntilTheTabIsSlid) {
    ASSERT_TRUE(ConnectOn("protected 2\n", 0, 0));
    EXPECT_EQ(gw.Pin(28), 0);
    gwtest::Ack fStatus;
    EXPECT_EQ(gw.WriteFlux(true, true, {1000, 1000}, &fStatus), gwtest::Ack::Wrprot);
    EXPECT_EQ(gw.Command(17, {0, 0, 1, 0}), gwtest::Ack::Wrprot);
    EXPECT_EQ(gw.Pin(28), 1);
    EXPECT_EQ(gw.WriteFlux(true, true, {1000, 1000}, &fStatus), gwtest::Ack::Okay);
    EXPECT_EQ(fStatus, gwtest::Ack::Okay);
}

TEST_F(GwEmulator, AFluxOverflowEndsTheReadEarly) {
    ASSERT_TRUE(ConnectOn("overflow 1\n", 0, 0));
    std::vector<uint8_t> stream;
    ASSERT_EQ(gw.ReadFluxRaw({0, 0, 0, 0, 3, 0}, &stream), gwtest::Ack::Okay);
    mfm::Flux flux;
    ASSERT_TRUE(gwtest::DecodeStream(stream, SAMPLE_HZ, &flux));
    EXPECT_LE(flux.indexes.size(), 1u);
    EXPECT_EQ(gw.FluxStatus(), gwtest::Ack::FluxOverflow);
    EXPECT_TRUE(gw.ReadFlux(3, &flux));
}

TEST_F(GwEmulator, FirmwareThatCannotServeIsRefusedOrTellsSo) {
    std::vector<uint8_t> info;
    ASSERT_TRUE(Connect("bootloader\n"));
    ASSERT_EQ(gw.Command(0, {0}, 32, &info), gwtest::Ack::Okay);
    EXPECT_EQ(info[2], 0); // not the main firmware
    EXPECT_EQ(gw.SetBusType(1), gwtest::Ack::BadCommand);

    ASSERT_TRUE(Connect("firmware 0.23\n"));
    ASSERT_EQ(gw.Command(0, {0}, 32, &info), gwtest::Ack::Okay);
    EXPECT_EQ(info[0], 0);
    EXPECT_EQ(info[1], 23);
    ASSERT_TRUE(StartOn(0, 0));
    EXPECT_EQ(gw.Command(7, {0, 0, 0, 0, 2, 0}), gwtest::Ack::BadCommand);
    EXPECT_EQ(gw.Command(8, {1, 1}), gwtest::Ack::BadCommand);
}

TEST_F(GwEmulator, AUnitWithoutADriveFindsNoTrackZeroAndNoIndex) {
    ASSERT_TRUE(Connect("units 1\n"));
    ASSERT_TRUE(gw.StartSession(0));
    EXPECT_EQ(gw.Seek(0), gwtest::Ack::NoTrk0);
    mfm::Flux flux;
    EXPECT_FALSE(gw.ReadFlux(2, &flux));
    ASSERT_TRUE(gw.StartSession(1));
    EXPECT_EQ(gw.Seek(0), gwtest::Ack::Okay);
    EXPECT_TRUE(gw.ReadFlux(2, &flux));
}

// --- The comms reset and the watchdog.

TEST_F(GwEmulator, ACommsResetEndsAStreamAndAHalfSentFrame) {
    ASSERT_TRUE(ConnectOn("", 0, 0));
    // A read with no limit streams until the host clears the comms.
    ASSERT_EQ(gw.Command(7, {0, 0, 0, 0, 0, 0}), gwtest::Ack::Okay);
    std::vector<uint8_t> some;
    ASSERT_TRUE(gw.Receive(300'000, &some)); // more than two revolutions
    double dResets = emulator->Result()["comms_resets"];
    gw.ClearComms();
    // What the stream sent before the emulator saw the reset may come after
    // the host threw its input away; once the reset is seen, nothing more
    // comes.
    ASSERT_TRUE(ResetSeen(dResets));
    gw.DropInput();
    std::vector<uint8_t> info;
    EXPECT_EQ(gw.Command(0, {0}, 32, &info), gwtest::Ack::Okay);
    // Half a Seek, then a reset: the next command is a command of its own.
    // (A pty passes a change of settings ahead of the data before it: the
    // emulator must have taken the half frame before the reset comes.)
    ASSERT_TRUE(gw.Send({2, 3}));
    ASSERT_TRUE(AllTaken());
    double dBeforeHalfFrame = emulator->Result()["comms_resets"];
    gw.ClearComms();
    ASSERT_TRUE(ResetSeen(dBeforeHalfFrame));
    EXPECT_EQ(gw.Command(0, {0}, 32, &info), gwtest::Ack::Okay);
    EXPECT_TRUE(gw.Quiet(20));
    EXPECT_GE(emulator->Result()["comms_resets"], dResets + 2);
}

// The baud rate set as a host that keeps its own settings sets it: every
// local mode off, EXTPROC with them.
void SetSpeedWithNoLocalModes(int fd, unsigned nBaud) {
    // The termios2 form is needed because 10000 is not one of the standard speeds, which the older
    // calls can only name by constant.
    struct termios2 settings;
    ASSERT_EQ(ioctl(fd, TCGETS2, &settings), 0);
    settings.c_lflag = 0;
    // BOTHER in the speed bits tells the kernel to take the rate from c_ispeed and c_ospeed as a
    // plain number.
    settings.c_cflag = (settings.c_cflag & ~CBAUD) | BOTHER;
    settings.c_ispeed = settings.c_ospeed = nBaud;
    ASSERT_EQ(ioctl(fd, TCSETS2, &settings), 0);
}

TEST_F(GwEmulator, TheCommsResetIsSeenWhenTheHostClearsEveryLocalMode) {
    ASSERT_TRUE(Connect(""));
    std::vector<uint8_t> info;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(gw.Send({2, 3})); // half a Seek
        ASSERT_TRUE(AllTaken());
        double dResets = emulator->Result()["comms_resets"];
        SetSpeedWithNoLocalModes(gw.Fd(), 10000);
        SetSpeedWithNoLocalModes(gw.Fd(), 9600);
        ASSERT_EQ(ioctl(gw.Fd(), TCFLSH, TCIFLUSH), 0);
        ASSERT_TRUE(ResetSeen(dResets)) << i;
        EXPECT_EQ(gw.Command(0, {0}, 32, &info), gwtest::Ack::Okay) << i;
    }
}

TEST_F(GwEmulator, TheWatchdogDeselectsAndStopsTheMotorAfterAQuietSpell) {
    ASSERT_TRUE(Connect(""));
    // The watchdog at 1 s: long enough that a busy machine's pause between
    // the commands before the quiet spell does not set it off.
    ASSERT_EQ(gw.Command(4, {0, 10, 0, 0x10, 0x27, 15, 0, 0xEE, 0x02, 0xE8, 0x03}),
              gwtest::Ack::Okay);
    ASSERT_TRUE(StartOn(0, 0));
    mfm::Flux flux;
    ASSERT_TRUE(gw.ReadFlux(2, &flux));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300)); // the quiet spell
    EXPECT_EQ(gw.Command(7, {0, 0, 0, 0, 2, 0}), gwtest::Ack::NoUnit);
    EXPECT_EQ(emulator->Result()["watchdog"], 1);
    ASSERT_TRUE(gw.StartSession(0));
    std::vector<uint8_t> info;
    ASSERT_EQ(gw.Command(0, {7}, 32, &info), gwtest::Ack::Okay);
    EXPECT_EQ(info[0], 3); // the cylinder still known, the motor on again
    EXPECT_TRUE(gw.ReadFlux(2, &flux));
    EXPECT_EQ(emulator->Result()["spin_ups"], 2);
}

// --- The virtual clock, the log and the set-up.

TEST_F(GwEmulator, TheResultCountsRevolutionsAndTheLogEachCommand) {
    // Runs at a speed other than nominal, so that a result worked out with a fixed 200 ms
    // revolution would not pass.
    ASSERT_TRUE(ConnectOn("speed -5\n", 40, 1));
    double dBusy = emulator->Result()["busy_us"];
    mfm::Flux flux;
    ASSERT_TRUE(gw.ReadFlux(3, &flux));
    auto result = emulator->Result();
    // The read starts part way round and ends shortly after the third pulse: two whole
    // revolutions, a part of one before them, and the 500 us linger, which is about 0.0024 of a
    // turn.
    EXPECT_GT(result["revolutions"], 2);
    EXPECT_LT(result["revolutions"], 3.01);
    // A revolution at 5 % slow takes 200 ms / 0.95.
    EXPECT_NEAR((result["busy_us"] - dBusy) / result["revolutions"], 200'000 / 0.95, 100);
    EXPECT_EQ(result["steps"], 40);
    EXPECT_EQ(result["reads"], 1);
    std::vector<std::string> log = emulator->Log();
    // Five commands open the session and the read adds ReadFlux and GetFluxStatus, seven in all.
    ASSERT_GE(log.size(), 7u);
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the entry open. The Seek is the fourth command, and 0x28 is cylinder 40.
    EXPECT_EQ(log[3].rfind("Seek [02 03 28] Okay unit=0 cyl=40", 0), 0u) << log[3];
    EXPECT_EQ(log.back().rfind("GetFluxStatus [09 02] Okay", 0), 0u) << log.back();
}

TEST_F(GwEmulator, ASetUpWithAnErrorIsRefusedWithItsLine) {
    for (const char* strSetup :
         {"speed 50\n", "bad-data 80 0 1\n", "layout amiga\n", "\n# fine\nfrobnicate\n",
          "weak 1 0 1 510 8\n", "insert-after 3 weeks\n", "image /nonexistent/disk.dsk\n",
          "half-answer Seek\n"}) {
        Emulator emulator(strSetup);
        EXPECT_FALSE(emulator.Started()) << strSetup;
        EXPECT_EQ(emulator.Stop(), 2) << strSetup;
    }
}

} // namespace
