// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A Greaseweazle on its USB serial line: the device's protocol (its command
// codes, acks and flux-stream opcodes, in one place) and one object that
// sends its commands one at a time and checks every answer.
//
//     gw::Device device;
//     std::string strReason;
//     if (!device.Open("/dev/ttyACM0", &strReason)) { ... strReason ... }
//     device.StartSession(0);          // IBM PC bus, select unit 0, motor on
//     device.Seek(40); device.Head(1);
//     mfm::Flux flux;
//     gw::Ack ack = device.ReadFlux(0, 2, &flux); // a whole revolution and more
//     ...
//     device.EndSession();             // motor off, deselect
//
// Every command answers with a gw::Ack: the device's own ack, or one of the
// three outcomes of the line itself (NoReply, Garbled, PortError), so that a
// caller maps one value to its status. Commands are never pipelined: each
// reply, payload and flux stream included, is read whole before the next
// command goes out. Every read has a deadline: a device that stops answering
// gives NoReply, never a hang. After NoReply or Garbled the line is out of
// step with the device, so the comms are cleared before the next command.
// Nothing here retries, prompts or exits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "disk/greaseweazle/port.h"
#include "disk/mfm/mfm.h"

namespace gw {

// --- The protocol.

// Command codes.
enum class Command : uint8_t {
    GetInfo = 0,
    Update = 1,
    Seek = 2,
    Head = 3,
    SetParams = 4,
    GetParams = 5,
    Motor = 6,
    ReadFlux = 7,
    WriteFlux = 8,
    GetFluxStatus = 9,
    GetIndexTimes = 10,
    SwitchFwMode = 11,
    Select = 12,
    Deselect = 13,
    SetBusType = 14,
    SetPin = 15,
    Reset = 16,
    EraseFlux = 17,
    SourceBytes = 18,
    SinkBytes = 19,
    GetPin = 20,
    TestMode = 21,
    NoClickStep = 22,
};

// The device's acks (0 to 13), and below 0 what the line itself gave when
// there was no ack to read.
enum class Ack : int {
    PortError = -3, // a system call on the line failed (Device::LastErrno())
    Garbled = -2,   // an answer that is not the command's echo, or a broken stream
    NoReply = -1,   // nothing, or not all of the answer, within the deadline
    Okay = 0,
    BadCommand = 1,
    NoIndex = 2,
    NoTrk0 = 3,
    FluxOverflow = 4,
    FluxUnderflow = 5,
    Wrprot = 6,
    NoUnit = 7,
    NoBus = 8,
    BadUnit = 9,
    BadPin = 10,
    BadCylinder = 11,
    OutOfSRAM = 12,
    OutOfFlash = 13,
};

// The ack's name for messages ("Okay", "NoIndex", "no reply", ...); a code
// the device should not send is "ack 42".
std::string AckName(Ack ack);
// The command's name for messages ("ReadFlux").
const char* CommandName(Command command);

// Flux-stream opcodes, after the byte STREAM_OPCODE.
enum class StreamOp : uint8_t {
    Index = 1,   // an index pulse, that many ticks after the last transition
    Space = 2,   // that many ticks with no transition
    Astable = 3, // (writes) the Space before filled with transitions at this period
};

constexpr uint8_t STREAM_END = 0;
constexpr uint32_t STREAM_ONE_BYTE_MAX = 249;  // 1-249: one byte
constexpr uint8_t STREAM_TWO_BYTE_FIRST = 250; // 250-254, b1: 250-1524
constexpr uint32_t STREAM_TWO_BYTE_MAX = 1524;
constexpr uint8_t STREAM_OPCODE = 255; // 255, op, 28-bit value in 4 bytes
constexpr uint32_t STREAM_N28_MAX = (1u << 28) - 1;

// SetBusType's buses.
constexpr uint8_t BUS_IBM_PC = 1;  // units 0 and 1 are drives A and B
constexpr uint8_t BUS_SHUGART = 2; // units 0 to 3

// GetPin's pins of the drive's cable.
constexpr uint8_t PIN_TRACK0 = 26;        // low at track 0
constexpr uint8_t PIN_WRITE_PROTECT = 28; // low when the disk is write-protected
constexpr uint8_t PIN_DISK_CHANGE = 34;   // low after a disk change, until a step (newer models)

// Host tools refuse firmware older than this (1.0 is 0.31 renumbered).
constexpr int MIN_FIRMWARE_MAJOR = 0, MIN_FIRMWARE_MINOR = 31;

// --- The flux stream.

// Decodes a read's stream (up to and with its end byte) into flux: the
// intervals between transitions (Space adds to the next one) and the index
// pulses in ticks from the start. pFlux->dSampleHz is left as it is. Returns
// false for bytes that break the encoding, an index pulse before the one
// before it, or a stream without its end byte;
// what was decoded before the break is kept.
bool DecodeStream(std::span<const uint8_t> stream, mfm::Flux* pFlux);

// DecodeStream for a stream that comes in pieces: each piece is decoded as
// it comes onto the flux so far, a form cut between two pieces taken whole
// from both, so that the pieces of a stream make the flux, and the verdict,
// that DecodeStream makes of it whole.
//
//     mfm::Flux flux;
//     gw::StreamDecoder decoder(&flux);
//     decoder.Add(piece); ... decoder.Add(lastPiece);
//     if (!decoder.IsWhole()) { ... a broken stream ... }
class StreamDecoder {
  public:
    explicit StreamDecoder(mfm::Flux* pFluxTo) : pFlux(pFluxTo) {}

    // Decodes the bytes after those of the pieces before. False once the
    // stream is broken, and for every piece after: the flux stays as it was
    // at the break.
    bool Add(std::span<const uint8_t> piece);
    // True when the stream so far is a whole one: its end byte came last and
    // nothing broke it.
    bool IsWhole() const { return fState == State::Ended; }

  private:
    enum class State : uint8_t { Going, Ended, Broken };
    // The bytes of the form that begins with nLead: 1, 2, or 6 (an opcode).
    static std::size_t FormBytes(uint8_t nLead);
    // Decodes one whole form; false when it breaks the stream.
    bool Take(const uint8_t* pForm);
    void Push(uint64_t nTicks);

    mfm::Flux* pFlux;
    uint64_t nAt = 0;      // the last transition, in ticks from the start
    uint64_t nPending = 0; // Space since it
    uint8_t cut[6] = {};   // a form cut off by the end of a piece, so far
    std::size_t nCut = 0;
    State fState = State::Going;
};

// Encodes intervals (ticks, each > 0) as a write's stream, as the host tools
// do: 1-249 in one byte, up to 1524 in two, longer ones as Space and a byte;
// an interval of at least nAstableTicks (150 us at the sample clock) as
// Space for all of it followed by Astable at nAstablePeriod (1.25 us), so
// that the drive writes no long stretch without flux. Then the end byte.
// The caller adds the sacrificial last interval (Device::WriteFlux does).
std::vector<uint8_t> EncodeStream(std::span<const uint32_t> intervals, uint32_t nAstableTicks,
                                  uint32_t nAstablePeriod);

// --- The device.

// GetInfo index 0.
struct Info {
    int nFirmwareMajor = 0, nFirmwareMinor = 0;
    bool bMainFirmware = false; // false: the bootloader runs
    uint8_t nMaxCommand = 0;    // the highest command code the firmware takes
    uint32_t nSampleHz = 0;     // the flux sample clock
    uint8_t nHwModel = 0, nHwSubmodel = 0;
    uint8_t nUsbSpeed = 0;
    uint8_t nMcuId = 0;
    uint16_t nMcuMhz = 0, nSramKb = 0, nUsbBufKb = 0;

    bool FirmwareAtLeast(int nMajor, int nMinor) const {
        return nFirmwareMajor > nMajor || (nFirmwareMajor == nMajor && nFirmwareMinor >= nMinor);
    }
};

// GetInfo index 7 (firmware 1.1 on): the selected drive as the firmware
// knows it.
struct DriveInfo {
    bool bCylinderValid = false; // false after power-on or Reset, until a seek to 0
    bool bMotorOn = false;
    bool bFlippy = false;
    int32_t nCylinder = 0;
};

// SetParams / GetParams index 0. Firmware before 1.0 has only the first five.
struct Delays {
    uint16_t nSelectUs = 0;
    uint16_t nStepUs = 0;
    uint16_t nSettleMs = 0;
    uint16_t nMotorMs = 0;
    uint16_t nWatchdogMs = 0;
    uint16_t nPreWriteUs = 0;
    uint16_t nPostWriteUs = 0;
    uint16_t nIndexMaskUs = 0;
};

// How long the host waits. A reply must come whole within nReplyMs; a flux
// stream may pause up to nStreamIdleMs between bytes (a read without an
// index waits some 2 s before it ends) and must end within nStreamTotalMs
// and nStreamMaxBytes.
struct Timeouts {
    int nReplyMs = 3000;
    int nStreamIdleMs = 5000;
    int nStreamTotalMs = 60000;
    std::size_t nStreamMaxBytes = 64u << 20;
    // Motor on and a seek answer once the drive is ready: up to this long.
    int nSlowReplyMs = 10000;
};

class Device {
  public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // Ends any session (motor off, deselect) and closes the line.
    ~Device();

    // Opens the tty at strNewPath (exclusively), clears the comms, asks GetInfo
    // 0 and checks the firmware. Returns true with the device ready for a
    // session; otherwise false, the line closed, and a message for the user
    // in *pstrReason saying what is wrong and what to do: the path cannot be
    // opened (no permission: the group dialout), it does not answer as a
    // Greaseweazle, the bootloader runs, the firmware is older than 0.31.
    bool Open(const std::string& strNewPath, std::string* pstrReason);
    bool IsOpen() const { return port.IsOpen(); }
    // Ends any session and closes the line. Harmless when repeated.
    void Close();

    // Why Open failed, for a caller that words its own message.
    enum class OpenError { None, System, NotDevice, Bootloader, OldFirmware };
    OpenError LastOpenError() const { return fOpenError; }
    // The errno of the last failed system call on the line (Open's or a
    // command's PortError), 0 when none.
    int LastErrno() const { return nErrno; }

    const Info& GetInfo() const { return info; } // as Open read it
    const std::string& Path() const { return strPath; }

    // The comms reset: baud 10000, then 9600, input thrown away. Ends a
    // command under way on the device; the drives keep their state.
    Ack ClearComms();

    // --- Commands: each returns the device's ack or the line's outcome.
    // GetInfo 0; with pReply, the whole answer as it came (its code and ack too).
    Ack AskInfo(Info* pInfo, std::vector<uint8_t>* pReply = nullptr);
    Ack AskDriveInfo(DriveInfo* pInfo); // GetInfo 7; BadCommand before firmware 1.1
    Ack SetBusType(uint8_t nBus);
    Ack Select(uint8_t nUnit);
    Ack Deselect();
    Ack Motor(uint8_t nUnit, bool bOn);
    // Seek: the i8 form for cylinders -128 to 127, the i16 form otherwise.
    Ack Seek(int nCylinder);
    Ack Head(uint8_t nHead);
    Ack SetDelays(const Delays& newDelays); // as many delays as the firmware has
    Ack GetDelays(Delays* pDelays);
    // GetPin: *pnLevel gets 0 or 1 when the ack is Okay. BadPin where the
    // model cannot read the pin (34 on older boards).
    Ack GetPin(uint8_t nPin, int* pnLevel);
    Ack SetPin(uint8_t nPin, int nLevel);
    Ack NoClickStep();
    Ack Reset(); // the device's Reset: drives deselected, motors off, delays default
    Ack EraseFlux(uint32_t nTicks); // then GetFluxStatus; Wrprot on a protected disk

    // ReadFlux for nTicks (0: no limit) and nMaxIndex index pulses (0: no
    // limit), then GetFluxStatus. *pFlux gets the decoded stream, with
    // dSampleHz the device's clock, even when the status is not Okay (what
    // came before an overflow, say); a stream that did not end within the
    // timeouts gives no flux. Returns ReadFlux's ack when it is not
    // Okay, else the stream's outcome (Garbled, NoReply), else the flux
    // status's ack: Okay, NoIndex (no index pulse: no disk), FluxOverflow.
    // A read of nMaxIndex pulses that start at a random angle holds
    // nMaxIndex - 1 whole revolutions. With nLingerUs (not -1) the frame
    // carries the linger: how long the device samples after the last index.
    Ack ReadFlux(uint32_t nTicks, uint16_t nMaxIndex, mfm::Flux* pFlux, int64_t nLingerUs = -1);
    // ReadFlux, with the flux shown to fnEnough as it comes: all of it so
    // far, each time more has come, in the one Flux that grows as the
    // stream is decoded (what was shown before stays as it was). When
    // fnEnough answers true the stream is ended there with a comms reset,
    // and Okay returned with the flux up to there (no GetFluxStatus is
    // asked: the command is over).
    using EnoughFlux = std::function<bool(const mfm::Flux& flux)>;
    Ack ReadFluxUntil(uint32_t nTicks, uint16_t nMaxIndex, const EnoughFlux& fnEnough,
                      mfm::Flux* pFlux, int64_t nLingerUs = -1);

    // WriteFlux(cue at index, terminate at index) with the intervals (ticks
    // of the device's clock): the stream is encoded (EncodeStream, long
    // gaps as Space + Astable) with one sacrificial interval of 100 us added
    // at its end, sent, the device's one-byte answer read, then
    // GetFluxStatus. Returns WriteFlux's ack when it is not Okay (Wrprot on
    // a protected disk), else the line's outcome, else the flux status's ack
    // (Okay, NoIndex when a cued write found no index, FluxUnderflow).
    Ack WriteFlux(std::span<const uint32_t> intervals, bool bCueAtIndex, bool bTerminateAtIndex);

    // --- A session.

    // SetBusType(IBM PC), Select(nUnit), Motor(nUnit, on): the first ack
    // that is not Okay, or Okay. Remembers the unit for EndSession.
    Ack StartSession(uint8_t nUnit);
    // Motor off and Deselect for the session's unit, if one is under way.
    Ack EndSession();
    bool InSession() const { return bSession; }

    // True when the device's watchdog may have quiesced the drives (none
    // selected, motors off): the time since the last command's reply is at
    // least the watchdog's delay (as GetDelays last read it, 10 s until
    // then). A caller starts the session again and drops what it knew of
    // the disk.
    bool MayHaveQuiesced() const;

    // Motor off and Deselect with no allocation and bounded waits (2 s in
    // all), each sent until its own answer comes back, whatever exchange
    // was under way; then the line given back as Open found it (Port::
    // GiveBack). For the exit guards (a signal handler, atexit): async-
    // signal-safe. The line stays open.
    void EmergencyStop() noexcept;

    Timeouts timeouts;

  private:
    // Sends [code, 2 + args, args] and reads [code, ack] and, when the ack
    // is Okay, nPayload bytes into *pPayload (within nReplyMs). The one
    // place that checks an answer.
    Ack Transact(Command command, std::span<const uint8_t> args, std::size_t nPayload = 0,
                 std::vector<uint8_t>* pPayload = nullptr, int nReplyMs = -1);
    // Reads a flux stream up to its end byte, each piece into *pDecoder as
    // it comes; with fnMore, asks it each time more has come (before the
    // end): true ends the stream there (Okay).
    Ack ReceiveStream(StreamDecoder* pDecoder, const std::function<bool()>& fnMore = {});
    // Ends a stream that the host no longer needs: a comms reset, and the
    // bytes already on their way taken up to the answer of a GetInfo.
    Ack EndStream();
    Ack FromPort(int nError);
    // Takes what comes until the line is quiet for a moment, by the
    // deadline: 0 or the errno of a failure.
    int Drain(std::chrono::steady_clock::time_point deadline) noexcept;
    std::size_t DelayCount() const;

    Port port;
    std::string strPath;
    Info info;
    std::vector<uint8_t> infoReply; // GetInfo 0's answer, as Open read it
    Delays delays;
    bool bDelaysKnown = false;
    OpenError fOpenError = OpenError::None;
    int nErrno = 0;
    bool bSession = false;
    uint8_t nSessionUnit = 0;
    std::chrono::steady_clock::time_point lastReply{};
};

} // namespace gw
