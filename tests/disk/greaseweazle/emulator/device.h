// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The emulated Greaseweazle: its firmware's commands over a Port, the drives
// on its cable and the virtual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "disk/greaseweazle/emulator/emulator.h"
#include "disk/greaseweazle/emulator/head.h"
#include "disk/greaseweazle/emulator/medium.h"
#include "disk/greaseweazle/emulator/port.h"
#include "disk/greaseweazle/emulator/protocol.h"

namespace gwemu {

// The firmware's delays, in the order Set/GetParams carry them.
struct Delays {
    uint16_t nSelectUs = 10;
    uint16_t nStepUs = 10000;
    uint16_t nSettleMs = 15;
    uint16_t nMotorMs = 750;
    uint16_t nWatchdogMs = 10000;
    uint16_t nPreWriteUs = 100;
    uint16_t nPostWriteUs = 1000;
    uint16_t nIndexMaskUs = 200;
};

class Device {
  public:
    // imageIn: the disk's 1,600 sectors. The log and result files are the
    // caller's to open (either may be null).
    Device(const Config& configIn, std::vector<uint8_t> imageIn, FILE* pLogIn,
           std::string strResult);

    // Answers the host until the port stops.
    void Serve(Port* pPortIn);

  private:
    struct Frame {
        uint8_t nCode = 0;
        uint8_t nLength = 0;
        std::vector<uint8_t> args; // the bytes after the length
        uint32_t U8(std::size_t i) const { return args[i]; }
        uint32_t U16(std::size_t i) const { return args[i] | args[i + 1] << 8; }
        uint32_t U32(std::size_t i) const { return U16(i) | U16(i + 2) << 16; }
    };
    struct Unit {
        bool bPresent = false; // a drive on the cable
        bool bMotor = false;
        int nHeadCylinder = 0;       // where the head is
        bool bCylinderKnown = false; // the firmware knows the cylinder
        int nCylinder = 0;           // the cylinder the firmware believes
        bool bChanged = true;        // the disk-change line is low
        std::unique_ptr<Medium> pMedium;
        // The disk turns on with the virtual clock: where it was at a time.
        double dAngle = 0; // a position around the track
        int64_t nAngleAtNs = 0;
    };
    using Handler = Io (Device::*)(const Frame&);
    struct CommandRow {
        Command command;
        uint8_t nMinLength, nMaxLength;
        Handler pfnHandler;
    };
    static const CommandRow COMMAND_TABLE[];

    // The host's bytes, buffered. Within a frame the result file is
    // rewritten before the emulator waits for more: the host can see that
    // the start of the frame has been taken.
    Io NextByte(uint8_t* pByte, bool bInFrame = false);
    Io Execute(const Frame& frame);
    // Sends [code, ack] and a payload, after the result file is rewritten.
    Io Reply(const Frame& frame, Ack ack, const std::vector<uint8_t>& payload = {});
    // Logs the command as it ends (strEnded: how, when not as usual) and
    // rewrites the result file.
    void Commit(const Frame& frame, Ack ack, const char* strEnded = "");

    Io GetInfo(const Frame& frame);
    Io Seek(const Frame& frame);
    Io Head(const Frame& frame);
    Io SetParams(const Frame& frame);
    Io GetParams(const Frame& frame);
    Io Motor(const Frame& frame);
    Io ReadFlux(const Frame& frame);
    Io WriteFlux(const Frame& frame);
    Io GetFluxStatus(const Frame& frame);
    Io Select(const Frame& frame);
    Io Deselect(const Frame& frame);
    Io SetBusType(const Frame& frame);
    Io SetPin(const Frame& frame);
    Io Reset(const Frame& frame);
    Io EraseFlux(const Frame& frame);
    Io GetPin(const Frame& frame);
    Io NoClickStep(const Frame& frame);
    // Whether the set-up has the command acknowledged without what follows.
    bool HalfAnswered(uint8_t nCode) const;
    Io Refuse(const Frame& frame);

    bool DiskIn() const;
    Unit* SelectedUnit();
    // A disk turning under the selected unit's head.
    bool Turning();
    // Takes one refusal from write protection; true when this write is refused.
    bool WriteProtected();
    bool PinLow(uint8_t nPin);
    void Step(Unit* pUnit, int nCount);
    void Quiesce();
    void Busy(double dSeconds);
    double ClockSeconds() const { return static_cast<double>(nClockNs) * 1e-9; }
    // The device's own time, which the drift follows: the same commands give
    // the same flux however long the host takes between them.
    double BusySeconds() const { return static_cast<double>(nBusyNs) * 1e-9; }
    // Where the unit's disk has turned to by now, and where it is as a read
    // or write under way ends.
    double AngleNow(Unit* pUnit);
    void SetAngle(Unit* pUnit, double dAngle);
    // The selected unit's head, over a disk that turns or not.
    HeadPlace HeadUnder(Unit* pUnit, bool bTurning);
    int UnitsOfBus() const;
    std::size_t DelayBytes() const;
    void WriteResult();

    const Config config;
    const std::vector<uint8_t> image;
    FILE* pLog;
    std::string strResultPath;
    Port* pPort = nullptr;
    std::vector<uint8_t> input;
    std::size_t nInputAt = 0;

    Unit units[4];
    BusType fBusType = BusType::None;
    int nSelected = -1;
    int nHead = 0;
    Delays delays;
    Ack fFluxStatus = Ack::Okay;
    uint8_t pinLevels[64] = {};
    long nProtectedLeft = 0;
    long nOverflowLeft = 0;
    Rotation rotation;
    std::mt19937_64 random;

    // The virtual clock and what it has counted.
    int64_t nClockNs = 0;
    int64_t nBusyNs = 0;
    int64_t nLastCommandEndNs = 0;
    std::chrono::steady_clock::time_point lastCommandEnd;
    long nCommands = 0, nReads = 0, nWrites = 0, nErases = 0, nSeeks = 0, nSteps = 0;
    long nSpinUps = 0, nWatchdogs = 0;
    long nHostBytes = 0;
    double dRevolutions = 0;
};

} // namespace gwemu
