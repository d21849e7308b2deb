// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The Greaseweazle drive's answers to the device's refusals, against a fake
// device on a bare pseudo-terminal that takes every frame and answers each
// command with the ack its script gives (Okay, with a payload where the
// command has one, unless told otherwise): which status each request gets,
// and when the drive breaks down with the reason.
#include "disk/greaseweazle/drive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disk/disk.h"

namespace {

constexpr uint8_t GET_INFO = 0, SEEK = 2, GET_PARAMS = 5, READ_FLUX = 7, GET_PIN = 20;

class ScriptedDevice {
  public:
    // acks: the ack each command code gets (Okay for the others).
    explicit ScriptedDevice(std::map<uint8_t, uint8_t> acksIn) : acks(std::move(acksIn)) {
        fdMaster = posix_openpt(O_RDWR | O_NOCTTY);
        if (fdMaster >= 0 && grantpt(fdMaster) == 0 && unlockpt(fdMaster) == 0) {
            strPath = ptsname(fdMaster);
        }
        thread = std::thread([this] { Serve(); });
    }
    ~ScriptedDevice() {
        bStop = true;
        thread.join();
        close(fdMaster);
    }
    const std::string& Path() const { return strPath; }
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
            reply.push_back(0); // an empty stream: no index pulse
        }
        return reply;
    }

    void Serve() {
        std::vector<uint8_t> pending;
        while (!bStop) {
            pollfd p{fdMaster, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
                continue;
            }
            uint8_t buffer[256];
            ssize_t n = read(fdMaster, buffer, sizeof buffer);
            if (n <= 0) {
                continue;
            }
            pending.insert(pending.end(), buffer, buffer + n);
            while (pending.size() >= 2 && pending.size() >= pending[1]) {
                uint8_t nCode = pending[0], nLength = pending[1] < 2 ? 2 : pending[1];
                std::vector<uint8_t> args(pending.begin() + 2, pending.begin() + nLength);
                pending.erase(pending.begin(), pending.begin() + nLength);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    codes.push_back(nCode);
                }
                std::vector<uint8_t> reply = Reply(nCode, args);
                if (write(fdMaster, reply.data(), reply.size()) < 0) {
                    return;
                }
            }
        }
    }

    std::map<uint8_t, uint8_t> acks;
    int fdMaster = -1;
    std::string strPath;
    std::atomic<bool> bStop = false;
    std::thread thread;
    std::mutex mutex;
    std::vector<uint8_t> codes;
};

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
        unsigned char buffer[512];
        disk::SectorRequest request{0, 0, 5, 1, 1, buffer};
        std::vector<uint16_t> words;
        for (int n = 0; n < 3; ++n) {
            words.push_back(disk::_bios_disk(*pDrive, disk::DISK_READ, &request).Word());
        }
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

TEST(GreaseweazleDrive, OnlyDrivesAAndBAreAGreaseweazles) {
    std::string strReason;
    EXPECT_EQ(gw::OpenGreaseweazleDrive(2, "/dev/null", disk::Access::Read, &strReason), nullptr);
    EXPECT_NE(strReason.find("drive C: cannot be one of them"), std::string::npos) << strReason;
}

} // namespace
