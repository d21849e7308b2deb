// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The Greaseweazle drive's answers to the device's refusals, against a fake
// device on a bare pseudo-terminal that takes every frame and answers each
// command with the ack its script gives (Okay, with a payload where the
// command has one, unless told otherwise): which status each request gets,
// and when the drive breaks down with the reason.
#include "disk/greaseweazle/drive.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/greaseweazle/gw_harness.h"

namespace {

constexpr uint8_t GET_INFO = 0, SEEK = 2, GET_PARAMS = 5, READ_FLUX = 7, GET_PIN = 20;

class ScriptedDevice {
  public:
    // acks: the ack each command code gets (Okay for the others); stream:
    // what an Okay ReadFlux sends (an empty stream: no index pulse).
    explicit ScriptedDevice(std::map<uint8_t, uint8_t> acksIn, std::vector<uint8_t> streamIn = {0})
        : acks(std::move(acksIn)), stream(std::move(streamIn)),
          line([this](const std::vector<uint8_t>& chunk) { return Answer(chunk); }) {}
    const std::string& Path() const { return line.Path(); }
    std::vector<uint8_t> Codes() {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }

  private:
    std::vector<uint8_t> Reply(uint8_t nCode, const std::vector<uint8_t>& args) {
        uint8_t nAck = acks.count(nCode) ? acks[nCode] : 0;
        std::vector<uint8_t> reply = {nCode, nAck};
        if (nAck != 0) {
            return reply;
        }
        if (nCode == GET_INFO) {
            // firmware 1.5, the main firmware, 72 MHz
            std::vector<uint8_t> info = {1, 5, 1, 22, 0x00, 0xA2, 0x4A, 0x04};
            info.resize(32, 0);
            reply.insert(reply.end(), info.begin(), info.end());
        } else if (nCode == GET_PARAMS) {
            std::vector<uint8_t> delays(args.size() > 1 ? args[1] : 0, 0);
            if (delays.size() >= 10) {
                delays[8] = 0x10; // the watchdog: 10,000 ms
                delays[9] = 0x27;
            }
            reply.insert(reply.end(), delays.begin(), delays.end());
        } else if (nCode == GET_PIN) {
            reply.push_back(1); // the disk-change line high: no change
        } else if (nCode == READ_FLUX) {
            reply.insert(reply.end(), stream.begin(), stream.end());
        }
        return reply;
    }

    // The replies to every whole frame the host has sent by now.
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& chunk) {
        pending.insert(pending.end(), chunk.begin(), chunk.end());
        std::vector<uint8_t> replies;
        while (pending.size() >= 2 && pending.size() >= pending[1]) {
            uint8_t nCode = pending[0], nLength = pending[1] < 2 ? 2 : pending[1];
            std::vector<uint8_t> args(pending.begin() + 2, pending.begin() + nLength);
            pending.erase(pending.begin(), pending.begin() + nLength);
            {
                std::lock_guard<std::mutex> lock(mutex);
                codes.push_back(nCode);
            }
            std::vector<uint8_t> reply = Reply(nCode, args);
            replies.insert(replies.end(), reply.begin(), reply.end());
        }
        return replies;
    }

    std::map<uint8_t, uint8_t> acks;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> pending; // of a frame still to come whole
    std::mutex mutex;
    std::vector<uint8_t> codes;
    gwtest::PtyDevice line; // last: its thread ends before the rest goes
};

// The status words of three reads of track 0, side 0, sector 5.
std::vector<uint16_t> ThreeReadsOfOneSector(disk::Drive& drive) {
    unsigned char buffer[512];
    disk::SectorRequest request{0, 0, 5, 1, 1, buffer};
    std::vector<uint16_t> words;
    for (int n = 0; n < 3; ++n) {
        words.push_back(disk::_bios_disk(drive, disk::DISK_READ, &request).Word());
    }
    return words;
}

TEST(GreaseweazleDrive, TheDevicesRefusalsBecomeStatusesAndThreeRunningEndTheRun) {
    struct Case {
        const char* strName;
        std::map<uint8_t, uint8_t> acks;
        std::vector<uint16_t> words; // of three reads of one sector
        const char* strBreakdown;    // in the reason after them, or nullptr
    } cases[] = {
        {"a read with no index pulse: no disk", {}, {0x8000, 0x8000, 0x8000}, nullptr},
        {"no track 0: no drive on the cable", {{SEEK, 3}}, {0x8000, 0x8000, 0x8000}, nullptr},
        {"a command the firmware refuses",
         {{READ_FLUX, 1}},
         {0xBB00, 0xBB00, 0xBB00},
         "failed 3 times running (ReadFlux answered BadCommand)"},
        {"a bad cylinder", {{SEEK, 11}}, {0xBB00, 0xBB00, 0xBB00}, "Seek answered BadCylinder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName);
        ScriptedDevice device(c.acks);
        ASSERT_FALSE(device.Path().empty());
        std::string strReason;
        std::unique_ptr<disk::Drive> pDrive =
            gw::OpenGreaseweazleDrive(0, device.Path(), disk::Access::Read, &strReason);
        ASSERT_NE(pDrive, nullptr) << strReason;
        std::vector<uint16_t> words = ThreeReadsOfOneSector(*pDrive);
        EXPECT_EQ(words, c.words);
        if (c.strBreakdown == nullptr) {
            EXPECT_EQ(pDrive->Breakdown(), nullptr) << pDrive->Breakdown();
        } else {
            ASSERT_NE(pDrive->Breakdown(), nullptr);
            EXPECT_NE(std::string(pDrive->Breakdown()).find(c.strBreakdown), std::string::npos)
                << pDrive->Breakdown();
        }
        // Given back: the motor off (Motor, unit 0, off) and the drive deselected.
        pDrive.reset();
        std::vector<uint8_t> codes = device.Codes();
        ASSERT_GE(codes.size(), 2u);
        EXPECT_EQ(codes[codes.size() - 2], 6); // Motor
        EXPECT_EQ(codes.back(), 13);           // Deselect
    }
}

// A read whose stream would cost without bound is no answer: one that claims
// far more time than was asked for (Space codes of minutes), and one longer
// than a decode takes (cut off, and not decoded). Each read is a garbled
// answer, and three running end the run.
TEST(GreaseweazleDrive, AStreamThatWouldCostWithoutBoundIsRefused) {
    auto space = [](uint32_t nTicks) { return gwtest::Opcode(2, nTicks); };
    std::vector<uint8_t> spaces = gwtest::Opcode(1, 100); // an index pulse
    for (int n = 0; n < 200; ++n) {
        std::vector<uint8_t> gap = space((1u << 28) - 1); // 3.7 s each
        spaces.insert(spaces.end(), gap.begin(), gap.end());
        spaces.push_back(100);
    }
    spaces.push_back(0);
    std::vector<uint8_t> endless = gwtest::Opcode(1, 100);
    endless.resize(endless.size() + (2u << 20), 1); // 2 MB of one-tick intervals
    endless.push_back(0);
    const struct {
        const char* strName;
        std::vector<uint8_t> stream;
    } cases[] = {{"12 minutes of Space", spaces}, {"a 2 MB stream", endless}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        ScriptedDevice device({}, c.stream);
        ASSERT_FALSE(device.Path().empty());
        std::string strReason;
        std::unique_ptr<disk::Drive> pDrive =
            gw::OpenGreaseweazleDrive(0, device.Path(), disk::Access::Read, &strReason);
        ASSERT_NE(pDrive, nullptr) << strReason;
        std::vector<uint16_t> words = ThreeReadsOfOneSector(*pDrive);
        EXPECT_EQ(words, (std::vector<uint16_t>{0xBB00, 0xBB00, 0xBB00}));
        ASSERT_NE(pDrive->Breakdown(), nullptr);
        EXPECT_NE(std::string(pDrive->Breakdown())
                      .find("failed 3 times running (ReadFlux answered a garbled answer)"),
                  std::string::npos)
            << pDrive->Breakdown();
    }
}

TEST(GreaseweazleDrive, OnlyDrivesAAndBAreAGreaseweazles) {
    std::string strReason;
    EXPECT_EQ(gw::OpenGreaseweazleDrive(2, "/dev/null", disk::Access::Read, &strReason), nullptr);
    EXPECT_NE(strReason.find("drive C: cannot be one of them"), std::string::npos) << strReason;
}

} // namespace
