// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The Greaseweazle's protocol as the emulator speaks it: command codes, acks,
// the flux stream's opcodes and its encoding. Commands are frames of
// [code, total length, arguments...] with little-endian integers; every reply
// starts [code, ack].
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gwemu {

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
    Max = NoClickStep, // GetInfo's max_cmd
};

enum class Ack : uint8_t {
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

// A command's or an ack's byte on the line.
constexpr uint8_t Byte(Command command) {
    return static_cast<uint8_t>(command);
}
constexpr uint8_t Byte(Ack ack) {
    return static_cast<uint8_t>(ack);
}

// The names of the commands and acks, for the log ("?" for a code unknown).
const char* CommandName(uint8_t nCode);
const char* AckName(Ack ack);

// GetInfo's indexes.
constexpr uint8_t GETINFO_FIRMWARE = 0;
constexpr uint8_t GETINFO_CURRENT_DRIVE = 7;
constexpr std::size_t GETINFO_REPLY_BYTES = 32; // every GetInfo payload, zero-padded

// GetInfo 7's flags.
constexpr uint32_t DRIVE_CYLINDER_VALID = 1u << 0;
constexpr uint32_t DRIVE_MOTOR_ON = 1u << 1;
constexpr uint32_t DRIVE_FLIPPY = 1u << 2;

// Set/GetParams' one index: the delays, u16 each, in this order.
constexpr uint8_t PARAMS_DELAYS = 0;

enum class BusType : uint8_t { None = 0, IbmPc = 1, Shugart = 2 };

// The drive's pins that GetPin reads (active low) and SetPin drives.
constexpr uint8_t PIN_TRK0 = 26;
constexpr uint8_t PIN_WRPROT = 28;
constexpr uint8_t PIN_DSKCHG = 34;

// The flux stream.
constexpr uint8_t FLUX_END = 0;
constexpr uint8_t FLUX_OP = 255;
constexpr uint8_t FLUX_OP_INDEX = 1;
constexpr uint8_t FLUX_OP_SPACE = 2;
constexpr uint8_t FLUX_OP_ASTABLE = 3;
constexpr uint32_t FLUX_ONE_BYTE_MAX = 249;  // 1..249: one byte
constexpr uint32_t FLUX_TWO_BYTE_MAX = 1524; // 250..1524: two bytes
constexpr uint32_t FLUX_N28_MAX = (1u << 28) - 1;

// The baud rate that clears the comms.
constexpr unsigned CLEAR_COMMS_BAUD = 10000;

// Appends the flux stream's encodings.
class FluxStreamWriter {
  public:
    explicit FluxStreamWriter(std::vector<uint8_t>* pOut) : pOut(pOut) {}

    // A transition nTicks after the previous one (or after the last Space);
    // intervals too long for two bytes go as a Space and one byte.
    void Interval(uint64_t nTicks);
    // An index pulse nTicks after the last transition and any Space since.
    void Index(uint64_t nTicks);
    // Ticks without a transition, in as many Spaces as they need.
    void Space(uint64_t nTicks);
    void End() { pOut->push_back(FLUX_END); }

  private:
    void Opcode(uint8_t nOp, uint32_t nValue);
    std::vector<uint8_t>* pOut;
};

// Reads a flux stream as the host sends it for a write, byte by byte:
// intervals, Space (added to the next interval) and Astable (the preceding
// Space filled with transitions at the given period). Index opcodes mean
// nothing in a write and are skipped, as are unknown opcodes. Transitions
// past MAX_WRITE_TRANSITIONS (some eighty revolutions) are dropped.
class FluxStreamReader {
  public:
    static constexpr std::size_t MAX_WRITE_TRANSITIONS = std::size_t{1} << 22;

    // Takes one byte; returns false once the stream's end (0) is taken.
    bool Take(uint8_t nByte);

    // The transitions so far, in ticks from the start of the stream.
    const std::vector<uint64_t>& Transitions() const { return transitions; }

  private:
    void Transition();

    std::vector<uint64_t> transitions;
    uint64_t nPosition = 0; // the last transition, plus the Spaces since
    uint64_t nSpace = 0;    // Space not yet taken by an interval or Astable
    uint8_t nHeld[6] = {};  // a multi-byte encoding under way
    int nHeldCount = 0;
};

} // namespace gwemu
