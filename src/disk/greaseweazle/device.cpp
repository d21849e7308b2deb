// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/greaseweazle/device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "disk/greaseweazle/discover.h"

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;

// The names of the acks and commands, for messages.
constexpr const char* ACK_NAMES[] = {
    "Okay",   "BadCommand", "NoIndex", "NoTrk0", "FluxOverflow", "FluxUnderflow", "Wrprot",
    "NoUnit", "NoBus",      "BadUnit", "BadPin", "BadCylinder",  "OutOfSRAM",     "OutOfFlash",
};
// The index of the last of the 14 names, so it has to move with the table: AckName indexes up to
// it, and Transact takes a larger ack from the device for a garbled reply.
constexpr int LAST_ACK = 13;

// Indexed by the command's code, so the order is the protocol's, and a name left out would shift
// those after it.
constexpr const char* COMMAND_NAMES[] = {
    "GetInfo",     "Update",    "Seek",       "Head",          "SetParams",     "GetParams",
    "Motor",       "ReadFlux",  "WriteFlux",  "GetFluxStatus", "GetIndexTimes", "SwitchFwMode",
    "Select",      "Deselect",  "SetBusType", "SetPin",        "Reset",         "EraseFlux",
    "SourceBytes", "SinkBytes", "GetPin",     "TestMode",      "NoClickStep",
};

// GetInfo's indexes and the size of its every payload.
constexpr uint8_t INFO_FIRMWARE = 0;
constexpr uint8_t INFO_CURRENT_DRIVE = 7;
constexpr std::size_t INFO_BYTES = 32;
constexpr uint32_t DRIVE_CYLINDER_VALID = 1u << 0;
constexpr uint32_t DRIVE_MOTOR_ON = 1u << 1;
constexpr uint32_t DRIVE_FLIPPY = 1u << 2;

// SetParams / GetParams: the delays, eight u16 (five before firmware 1.0).
constexpr uint8_t PARAMS_DELAYS = 0;
constexpr std::size_t DELAYS = 8, OLD_DELAYS = 5;

// The stream's long gaps, as the host tools write them.
constexpr double ASTABLE_AFTER_SECONDS = 150e-6;   // no flux longer than this: Astable
constexpr double ASTABLE_PERIOD_SECONDS = 1.25e-6; // its period
constexpr double SACRIFICIAL_SECONDS = 100e-6;     // the write stops as the last one loads

// The watchdog's delay until GetParams tells it, and the part of it after
// which the drives may already be quiesced (the device counts from the end
// of its reply, the host from when it read it).
constexpr uint16_t DEFAULT_WATCHDOG_MS = 10000;
// With the default delay the drives count as possibly quiesced after 9,000 ms without a reply, not
// 10,000.
constexpr double WATCHDOG_MARGIN = 0.9;

// A comms reset is followed by this much quiet, to take what the device
// had already sent; the drain stops after DRAIN_MAX_MS in any case.
constexpr int DRAIN_QUIET_MS = 20;
// A stream the host ends on purpose: the device stops at the reset, so only
// what was already on its way comes after it, at most its USB buffers' worth.
constexpr std::size_t STALE_MOST_BYTES = 64u << 10;
// The answer to the GetInfo after that reset comes within this much, or the
// question is asked again.
constexpr int END_ANSWER_MS = 100;
constexpr int DRAIN_MAX_MS = 500;
// EmergencyStop: its wait for each reply, the times it sends a command that
// did not get its own answer, and its bound in all.
constexpr int EMERGENCY_REPLY_MS = 500;
constexpr int EMERGENCY_ATTEMPTS = 3;
constexpr int EMERGENCY_MS = 2000;

int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Little-endian: the bytes 00 A2 4A 04 give 0x044AA200, which is 72,000,000. The top byte is made
// unsigned before its shift, as an int could not hold a value of 128 or more moved up 24 bits.
uint32_t GetU32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void PutU32(std::vector<uint8_t>* pOut, uint32_t n) {
    for (int i = 0; i < 4; ++i) {
        pOut->push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
}
void PutU16(std::vector<uint8_t>* pOut, uint16_t n) {
    pOut->push_back(static_cast<uint8_t>(n));
    pOut->push_back(static_cast<uint8_t>(n >> 8));
}

// Writes six bytes: the marker, the opcode and 28 bits of value, seven to a byte from the lowest,
// each above a low bit set to 1. That bit keeps the value bytes from being zero, and DecodeStream
// refuses one without it. A value of 300 becomes 89, 5, 1, 1: 89 >> 1 is 44, 5 >> 1 is 2, and 44 +
// 2 * 128 is 300. Bits above the 28th are lost, so callers split larger values first.
void PutOpcode(std::vector<uint8_t>* pOut, StreamOp op, uint32_t nValue) {
    pOut->push_back(STREAM_OPCODE);
    pOut->push_back(static_cast<uint8_t>(op));
    for (int i = 0; i < 4; ++i) {
        pOut->push_back(static_cast<uint8_t>(1 | ((nValue << 1) >> (7 * i))));
    }
}

// Space for nTicks, in as many opcodes as the 28 bits need.
void PutSpace(std::vector<uint8_t>* pOut, uint64_t nTicks) {
    // Zero ticks write nothing. The parts add up again in the decoder, which sums Space opcodes
    // until a transition comes.
    while (nTicks > 0) {
        uint32_t nPart = static_cast<uint32_t>(std::min<uint64_t>(nTicks, STREAM_N28_MAX));
        PutOpcode(pOut, StreamOp::Space, nPart);
        nTicks -= nPart;
    }
}

// Rounds to the nearest tick: at 72 MHz, 100 microseconds is 7,200 ticks and 1.25 microseconds is
// 90.
uint32_t Ticks(double dSeconds, uint32_t nSampleHz) {
    return static_cast<uint32_t>(dSeconds * nSampleHz + 0.5);
}

// Delays as the firmware's u16 array.
void DelaysToWords(const Delays& d, uint16_t (&words)[DELAYS]) {
    // The order here is the order on the wire. The watchdog's delay is fifth, so it is among the
    // words that firmware with only five delays takes.
    uint16_t all[DELAYS] = {d.nSelectUs,   d.nStepUs,     d.nSettleMs,    d.nMotorMs,
                            d.nWatchdogMs, d.nPreWriteUs, d.nPostWriteUs, d.nIndexMaskUs};
    std::copy(std::begin(all), std::end(all), std::begin(words));
}
Delays DelaysFromWords(const uint16_t (&w)[DELAYS]) {
    // Fills Delays by position, so this must stay the mirror of the list in DelaysToWords.
    return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
}

std::string VersionText(int nMajor, int nMinor) {
    return std::to_string(nMajor) + "." + std::to_string(nMinor);
}

} // namespace

// The three cases named here are set on this side of the line by FromPort and Transact, not sent
// by the device, so they have no place in the name table. A number outside the table is shown as
// such, for example "ack 20".
std::string AckName(Ack ack) {
    switch (ack) {
    case Ack::PortError:
        return "the line failed";
    case Ack::Garbled:
        return "a garbled answer";
    case Ack::NoReply:
        return "no reply";
    default:
        break;
    }
    int n = static_cast<int>(ack);
    return n >= 0 && n <= LAST_ACK ? ACK_NAMES[n] : "ack " + std::to_string(n);
}

const char* CommandName(Command command) {
    auto n = static_cast<std::size_t>(command);
    return n < std::size(COMMAND_NAMES) ? COMMAND_NAMES[n] : "an unknown command";
}

// --- The flux stream.

bool DecodeStream(std::span<const uint8_t> stream, mfm::Flux* pFlux) {
    StreamDecoder decoder(pFlux);
    decoder.Add(stream);
    return decoder.IsWhole();
}

std::size_t StreamDecoder::FormBytes(uint8_t nLead) {
    if (nLead <= STREAM_ONE_BYTE_MAX) {
        return 1; // the end byte too
    }
    return nLead < STREAM_OPCODE ? 2 : 6;
}

void StreamDecoder::Push(uint64_t nTicks) {
    nTicks += nPending;
    nPending = 0;
    nAt += nTicks;
    pFlux->intervals.push_back(static_cast<uint32_t>(std::min<uint64_t>(nTicks, UINT32_MAX)));
}

bool StreamDecoder::Take(const uint8_t* pForm) {
    const uint8_t b = pForm[0];
    if (b == STREAM_END) {
        fState = State::Ended;
        return true;
    }
    if (b <= STREAM_ONE_BYTE_MAX) {
        Push(b);
        return true;
    }
    if (b < STREAM_OPCODE) {
        if (pForm[1] == 0) {
            return false;
        }
        Push(STREAM_ONE_BYTE_MAX + 1 + (b - STREAM_TWO_BYTE_FIRST) * 255u + (pForm[1] - 1u));
        return true;
    }
    uint32_t nValue = 0;
    for (int k = 0; k < 4; ++k) {
        uint8_t nPart = pForm[2 + k];
        if ((nPart & 1) == 0) {
            return false;
        }
        nValue |= static_cast<uint32_t>(nPart >> 1) << (7 * k);
    }
    switch (static_cast<StreamOp>(pForm[1])) {
    case StreamOp::Index:
        // Pulses come in order: one before the last is no stream.
        if (!pFlux->indexes.empty() && nAt + nPending + nValue < pFlux->indexes.back()) {
            return false;
        }
        pFlux->indexes.push_back(nAt + nPending + nValue);
        return true;
    case StreamOp::Space:
        nPending += nValue;
        return true;
    default: // Astable belongs to writes; anything else is no opcode
        return false;
    }
}

bool StreamDecoder::Add(std::span<const uint8_t> piece) {
    std::size_t i = 0;
    // The rest of a form that the last piece cut off.
    if (nCut > 0 && fState == State::Going) {
        const std::size_t nWant = FormBytes(cut[0]);
        while (nCut < nWant && i < piece.size()) {
            cut[nCut++] = piece[i++];
        }
        if (nCut < nWant) {
            return true;
        }
        nCut = 0;
        if (!Take(cut)) {
            fState = State::Broken;
        }
    }
    while (i < piece.size() && fState == State::Going) {
        const std::size_t nForm = FormBytes(piece[i]);
        if (piece.size() - i < nForm) {
            nCut = piece.size() - i;
            std::copy(piece.begin() + static_cast<std::ptrdiff_t>(i), piece.end(), cut);
            return true;
        }
        if (!Take(&piece[i])) {
            fState = State::Broken;
        }
        i += nForm;
    }
    if (i < piece.size()) {
        fState = State::Broken; // bytes after the end
    }
    return fState != State::Broken;
}

// Codes each interval in the shortest form that holds it and closes with the end byte. Zero
// intervals are skipped, having no code of their own. An nAstableTicks of 0 turns the Astable form
// off, so long gaps are then written as plain Space.
std::vector<uint8_t> EncodeStream(std::span<const uint32_t> intervals, uint32_t nAstableTicks,
                                  uint32_t nAstablePeriod) {
    std::vector<uint8_t> out;
    out.reserve(intervals.size() + intervals.size() / 8 + 16);
    for (uint32_t n : intervals) {
        if (n == 0) {
            continue;
        }
        if (nAstableTicks > 0 && n >= nAstableTicks) {
            PutSpace(&out, n);
            PutOpcode(&out, StreamOp::Astable, nAstablePeriod);
        } else if (n <= STREAM_ONE_BYTE_MAX) {
            out.push_back(static_cast<uint8_t>(n));
        } else if (n <= STREAM_TWO_BYTE_MAX) {
            uint32_t nOver = n - (STREAM_ONE_BYTE_MAX + 1);
            // The inverse of the decoder's sum: an excess of 265 gives 265 / 255 = 1 for the first
            // byte and 1 + 10 = 11 for the second. Adding 1 to the remainder keeps the second byte
            // from being zero.
            out.push_back(static_cast<uint8_t>(STREAM_TWO_BYTE_FIRST + nOver / 255));
            out.push_back(static_cast<uint8_t>(1 + nOver % 255));
        } else {
            // Space makes no transition by itself, so STREAM_ONE_BYTE_MAX ticks are held back for
            // a final plain byte that does. The two together make n.
            PutSpace(&out, n - STREAM_ONE_BYTE_MAX);
            out.push_back(static_cast<uint8_t>(STREAM_ONE_BYTE_MAX));
        }
    }
    out.push_back(STREAM_END);
    return out;
}

// --- The device.

Device::~Device() {
    Close();
}

bool Device::Open(const std::string& strNewPath, std::string* pstrReason) {
    Close();
    strPath = strNewPath;
    fOpenError = OpenError::None;
    bDelaysKnown = false;
    if (int nError = port.Open(strPath); nError != 0) {
        nErrno = nError;
        fOpenError = OpenError::System;
        *pstrReason = OpenFailureMessage(strPath, nError);
        return false;
    }
    Ack ack = ClearComms();
    if (ack == Ack::Okay) {
        ack = AskInfo(&info, &infoReply);
    }
    if (ack != Ack::Okay || info.nSampleHz == 0) {
        fOpenError = ack == Ack::PortError ? OpenError::System : OpenError::NotDevice;
        *pstrReason = strPath + " does not answer as a Greaseweazle (GetInfo: " +
                      (ack == Ack::Okay ? std::string("no sample clock") : AckName(ack)) +
                      "). Check that it names the Greaseweazle's tty, or unplug the device "
                      "and plug it in again.";
    } else if (!info.bMainFirmware) {
        fOpenError = OpenError::Bootloader;
        *pstrReason = "The Greaseweazle on " + strPath +
                      " is running its bootloader, not its firmware. Update the firmware with "
                      "the Greaseweazle's own update tool (\"gw update\"), then unplug the "
                      "device and plug it in again.";
    } else if (!info.FirmwareAtLeast(MIN_FIRMWARE_MAJOR, MIN_FIRMWARE_MINOR)) {
        fOpenError = OpenError::OldFirmware;
        *pstrReason = "The Greaseweazle on " + strPath + " has firmware " +
                      VersionText(info.nFirmwareMajor, info.nFirmwareMinor) + "; tolvex needs " +
                      VersionText(MIN_FIRMWARE_MAJOR, MIN_FIRMWARE_MINOR) +
                      " or later. Update the firmware with the Greaseweazle's own update tool "
                      "(\"gw update\").";
    } else {
        return true;
    }
    port.Close();
    return false;
}

// The session is ended while the port is still open, since motor off and deselect have to go
// through it.
void Device::Close() {
    if (port.IsOpen()) {
        EndSession();
        port.Close();
    }
    bSession = false;
}

// A timeout becomes NoReply and leaves nErrno alone; other errors are kept there and become
// PortError. Callers depend on the difference: after NoReply they clear the line, after PortError
// they do not.
Ack Device::FromPort(int nError) {
    if (nError == ETIMEDOUT) {
        return Ack::NoReply;
    }
    nErrno = nError;
    return Ack::PortError;
}

Ack Device::ClearComms() {
    if (int nError = port.ClearComms(); nError != 0) {
        return FromPort(nError);
    }
    // Whatever the device had sent before it saw the reset may still come.
    if (int nError = Drain(Clock::now() + std::chrono::milliseconds(DRAIN_MAX_MS)); nError != 0) {
        return FromPort(nError);
    }
    return Ack::Okay;
}

int Device::Drain(Clock::time_point deadline) noexcept {
    uint8_t scrap[4096];
    std::size_t nTaken = 0;
    while (Clock::now() < deadline) {
        int nError = port.ReadSome(scrap, sizeof scrap, &nTaken,
                                   std::min(DRAIN_QUIET_MS, std::max(MsLeft(deadline), 1)));
        if (nError == ETIMEDOUT) {
            return 0;
        }
        if (nError != 0) {
            return nError;
        }
    }
    return 0;
}

// Sends one command and reads its answer. The frame is the code, the length of the whole frame and
// the arguments, so Motor with its two arguments has length 4. The reply is the code echoed and an
// ack, and a payload follows only an Okay. A negative nReplyMs means the usual wait; callers pass
// a longer one for commands that answer after the drive has moved. *pPayload is meaningful only
// when Okay is returned.
Ack Device::Transact(Command command, std::span<const uint8_t> args, std::size_t nPayload,
                     std::vector<uint8_t>* pPayload, int nReplyMs) {
    if (nReplyMs < 0) {
        nReplyMs = timeouts.nReplyMs;
    }
    uint8_t frame[2 + 255];
    auto nCode = static_cast<uint8_t>(command);
    std::size_t nLength = std::min<std::size_t>(2 + args.size(), sizeof frame);
    frame[0] = nCode;
    frame[1] = static_cast<uint8_t>(nLength);
    std::copy_n(args.begin(), nLength - 2, frame + 2);
    Ack ack = Ack::Okay;
    uint8_t reply[2];
    if (int nError = port.Write(frame, nLength, timeouts.nReplyMs); nError != 0) {
        ack = FromPort(nError);
    } else if (int nError = port.Read(reply, 2, nReplyMs); nError != 0) {
        ack = FromPort(nError);
    } else if (reply[0] != nCode || reply[1] > LAST_ACK) {
        ack = Ack::Garbled;
    } else {
        ack = static_cast<Ack>(reply[1]);
        if (ack == Ack::Okay && nPayload > 0) {
            pPayload->resize(nPayload);
            if (int nError = port.Read(pPayload->data(), nPayload, timeouts.nReplyMs);
                nError != 0) {
                ack = FromPort(nError);
            }
        }
    }
    // A refusal from the device does not come here: its two bytes were the whole answer and the
    // line is still in step.
    if (ack == Ack::NoReply || ack == Ack::Garbled) {
        // The line is out of step with the device: start again from a clean
        // state, so that the next command reads its own answer.
        ClearComms();
    }
    if (ack != Ack::PortError) {
        lastReply = Clock::now();
    }
    return ack;
}

Ack Device::EndStream() {
    if (int nError = port.ClearComms(); nError != 0) {
        return FromPort(nError);
    }
    // The device may still send what it had under way before it saw the
    // reset. A stream cut off holds no zero byte, and after its own end byte
    // the device sends nothing until it is asked; so the answer to GetInfo,
    // every byte of which Open learnt, shows exactly where the line is in
    // step again, with no wait for a quiet line: whatever comes before it is
    // the stream's.
    const uint8_t frame[] = {static_cast<uint8_t>(Command::GetInfo), 3, INFO_FIRMWARE};
    if (int nError = port.Write(frame, sizeof frame, timeouts.nReplyMs); nError != 0) {
        return FromPort(nError);
    }
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeouts.nReplyMs);
    bool bAskedAgain = false;
    std::vector<uint8_t> seen;
    uint8_t chunk[4096];
    while (seen.size() <= STALE_MOST_BYTES + infoReply.size()) {
        const auto wait =
            bAskedAgain ? deadline
                        : std::min(deadline, start + std::chrono::milliseconds(END_ANSWER_MS));
        std::size_t nTaken = 0;
        int nError = port.ReadSome(chunk, sizeof chunk, &nTaken, std::max(MsLeft(wait), 1));
        if (nError == ETIMEDOUT && !bAskedAgain) {
            // The device may have taken the question for part of what the
            // reset ended: it is asked once more, and a second answer that
            // may follow the first is taken before the line counts as in step.
            bAskedAgain = true;
            if (int nAgain = port.Write(frame, sizeof frame, timeouts.nReplyMs); nAgain != 0) {
                return FromPort(nAgain);
            }
            continue;
        }
        if (nError != 0) {
            Ack ack = FromPort(nError);
            if (ack == Ack::NoReply) {
                ClearComms();
            }
            return ack;
        }
        seen.insert(seen.end(), chunk, chunk + nTaken);
        auto found = std::search(seen.begin(), seen.end(), infoReply.begin(), infoReply.end());
        if (found != seen.end()) {
            if (bAskedAgain) {
                if (int nDrain = Drain(Clock::now() + std::chrono::milliseconds(DRAIN_MAX_MS));
                    nDrain != 0) {
                    return FromPort(nDrain);
                }
            } else if (found + static_cast<std::ptrdiff_t>(infoReply.size()) != seen.end()) {
                break; // more than was asked for: the line is not the device's
            }
            lastReply = Clock::now();
            return Ack::Okay;
        }
    }
    ClearComms();
    return Ack::Garbled;
}

Ack Device::ReceiveStream(StreamDecoder* pDecoder, const std::function<bool()>& fnMore) {
    std::size_t nBytes = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeouts.nStreamTotalMs);
    uint8_t chunk[16384];
    for (;;) {
        auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int nWaitMs =
            static_cast<int>(std::clamp<long long>(nLeft.count(), 0, timeouts.nStreamIdleMs));
        std::size_t nTaken = 0;
        if (int nError = port.ReadSome(chunk, sizeof chunk, &nTaken, nWaitMs); nError != 0) {
            Ack ack = FromPort(nError);
            if (ack == Ack::NoReply) {
                ClearComms(); // ends a stream that is still coming
            }
            return ack;
        }
        const auto* pEnd = static_cast<const uint8_t*>(std::memchr(chunk, STREAM_END, nTaken));
        std::size_t nUsed = pEnd != nullptr ? static_cast<std::size_t>(pEnd - chunk) + 1 : nTaken;
        pDecoder->Add(std::span<const uint8_t>(chunk, nUsed));
        nBytes += nUsed;
        if (pEnd != nullptr) {
            if (nUsed != nTaken) { // more after the end: not the device's stream
                ClearComms();
                return Ack::Garbled;
            }
            lastReply = Clock::now();
            return Ack::Okay;
        }
        if (nBytes > timeouts.nStreamMaxBytes) {
            ClearComms();
            return Ack::Garbled;
        }
        if (fnMore && nTaken > 0 && fnMore()) {
            return EndStream();
        }
    }
}

// Depends on info, so the delays can be set or read only after AskInfo has filled it.
std::size_t Device::DelayCount() const {
    return info.FirmwareAtLeast(1, 0) ? DELAYS : OLD_DELAYS;
}

Ack Device::AskInfo(Info* pInfo, std::vector<uint8_t>* pReply) {
    std::vector<uint8_t> payload;
    const uint8_t args[] = {INFO_FIRMWARE};
    Ack ack = Transact(Command::GetInfo, args, INFO_BYTES, &payload);
    if (ack != Ack::Okay) {
        return ack;
    }
    if (pReply != nullptr) {
        *pReply = {static_cast<uint8_t>(Command::GetInfo), static_cast<uint8_t>(Ack::Okay)};
        pReply->insert(pReply->end(), payload.begin(), payload.end());
    }
    const uint8_t* p = payload.data();
    *pInfo = Info{};
    pInfo->nFirmwareMajor = p[0];
    pInfo->nFirmwareMinor = p[1];
    pInfo->bMainFirmware = p[2] != 0;
    pInfo->nMaxCommand = p[3];
    pInfo->nSampleHz = GetU32(p + 4);
    pInfo->nHwModel = p[8];
    pInfo->nHwSubmodel = p[9];
    pInfo->nUsbSpeed = p[10];
    pInfo->nMcuId = p[11];
    pInfo->nMcuMhz = GetU16(p + 12);
    pInfo->nSramKb = GetU16(p + 14);
    pInfo->nUsbBufKb = GetU16(p + 16);
    return Ack::Okay;
}

Ack Device::AskDriveInfo(DriveInfo* pInfo) {
    std::vector<uint8_t> payload;
    const uint8_t args[] = {INFO_CURRENT_DRIVE};
    Ack ack = Transact(Command::GetInfo, args, INFO_BYTES, &payload);
    if (ack != Ack::Okay) {
        return ack;
    }
    uint32_t nFlags = GetU32(payload.data());
    pInfo->bCylinderValid = (nFlags & DRIVE_CYLINDER_VALID) != 0;
    pInfo->bMotorOn = (nFlags & DRIVE_MOTOR_ON) != 0;
    pInfo->bFlippy = (nFlags & DRIVE_FLIPPY) != 0;
    // Read as signed, as Seek also takes cylinders below zero.
    pInfo->nCylinder = static_cast<int32_t>(GetU32(payload.data() + 4));
    return Ack::Okay;
}

Ack Device::SetBusType(uint8_t nBus) {
    const uint8_t args[] = {nBus};
    return Transact(Command::SetBusType, args);
}

Ack Device::Select(uint8_t nUnit) {
    const uint8_t args[] = {nUnit};
    return Transact(Command::Select, args);
}

Ack Device::Deselect() {
    return Transact(Command::Deselect, {});
}

Ack Device::Motor(uint8_t nUnit, bool bOn) {
    const uint8_t args[] = {nUnit, static_cast<uint8_t>(bOn ? 1 : 0)};
    // Motor on answers once the disk is up to speed; off at once.
    return Transact(Command::Motor, args, 0, nullptr,
                    bOn ? timeouts.nSlowReplyMs : timeouts.nReplyMs);
}

// Cylinders from -128 to 127 go as one signed byte and others as two, low byte first: -1 is FF,
// 200 is C8 00. The frame's length tells the device which form it got.
Ack Device::Seek(int nCylinder) {
    std::vector<uint8_t> args;
    if (nCylinder >= INT8_MIN && nCylinder <= INT8_MAX) {
        args.push_back(static_cast<uint8_t>(static_cast<int8_t>(nCylinder)));
    } else {
        PutU16(&args, static_cast<uint16_t>(static_cast<int16_t>(nCylinder)));
    }
    return Transact(Command::Seek, args, 0, nullptr, timeouts.nSlowReplyMs);
}

Ack Device::Head(uint8_t nHead) {
    const uint8_t args[] = {nHead};
    return Transact(Command::Head, args);
}

Ack Device::SetDelays(const Delays& newDelays) {
    uint16_t words[DELAYS];
    DelaysToWords(newDelays, words);
    std::vector<uint8_t> args = {PARAMS_DELAYS};
    for (std::size_t i = 0; i < DelayCount(); ++i) {
        PutU16(&args, words[i]);
    }
    Ack ack = Transact(Command::SetParams, args);
    // Remembered only once the device has accepted them, because MayHaveQuiesced judges by the
    // watchdog delay kept here.
    if (ack == Ack::Okay) {
        delays = newDelays;
        bDelaysKnown = true;
    }
    return ack;
}

Ack Device::GetDelays(Delays* pDelays) {
    std::size_t nCount = DelayCount();
    std::vector<uint8_t> payload;
    // The second argument is the number of bytes wanted: 16 for eight delays, 10 for five. Words
    // that older firmware does not send stay 0.
    const uint8_t args[] = {PARAMS_DELAYS, static_cast<uint8_t>(2 * nCount)};
    Ack ack = Transact(Command::GetParams, args, 2 * nCount, &payload);
    if (ack != Ack::Okay) {
        return ack;
    }
    uint16_t words[DELAYS] = {};
    for (std::size_t i = 0; i < nCount; ++i) {
        words[i] = GetU16(payload.data() + 2 * i);
    }
    *pDelays = DelaysFromWords(words);
    delays = *pDelays;
    bDelaysKnown = true;
    return Ack::Okay;
}

Ack Device::GetPin(uint8_t nPin, int* pnLevel) {
    std::vector<uint8_t> payload;
    const uint8_t args[] = {nPin};
    Ack ack = Transact(Command::GetPin, args, 1, &payload);
    if (ack == Ack::Okay) {
        *pnLevel = payload[0] != 0 ? 1 : 0;
    }
    return ack;
}

Ack Device::SetPin(uint8_t nPin, int nLevel) {
    const uint8_t args[] = {nPin, static_cast<uint8_t>(nLevel != 0 ? 1 : 0)};
    return Transact(Command::SetPin, args);
}

Ack Device::NoClickStep() {
    return Transact(Command::NoClickStep, {}, 0, nullptr, timeouts.nSlowReplyMs);
}

Ack Device::Reset() {
    Ack ack = Transact(Command::Reset, {});
    // After its reset the device no longer has the session or the delays set before, so EndSession
    // has nothing to send and the watchdog's default applies until the delays are asked for or set
    // again.
    if (ack == Ack::Okay) {
        bSession = false;
        bDelaysKnown = false;
    }
    return ack;
}

Ack Device::EraseFlux(uint32_t nTicks) {
    std::vector<uint8_t> args;
    PutU32(&args, nTicks);
    Ack ack = Transact(Command::EraseFlux, args, 0, nullptr, timeouts.nSlowReplyMs);
    if (ack != Ack::Okay) {
        return ack;
    }
    // The first ack says only that the erase was accepted; this one tells how it went, and it gets
    // the long wait because the erase may still be running.
    return Transact(Command::GetFluxStatus, {}, 0, nullptr, timeouts.nSlowReplyMs);
}

Ack Device::ReadFlux(uint32_t nTicks, uint16_t nMaxIndex, mfm::Flux* pFlux, int64_t nLingerUs) {
    return ReadFluxUntil(nTicks, nMaxIndex, {}, pFlux, nLingerUs);
}

Ack Device::ReadFluxUntil(uint32_t nTicks, uint16_t nMaxIndex, const EnoughFlux& fnEnough,
                          mfm::Flux* pFlux, int64_t nLingerUs) {
    *pFlux = mfm::Flux{};
    pFlux->dSampleHz = info.nSampleHz;
    std::vector<uint8_t> args;
    PutU32(&args, nTicks);
    PutU16(&args, nMaxIndex);
    if (nLingerUs >= 0) {
        PutU32(&args, static_cast<uint32_t>(std::min<int64_t>(nLingerUs, UINT32_MAX)));
    }
    Ack ack = Transact(Command::ReadFlux, args);
    if (ack != Ack::Okay) {
        return ack;
    }
    // The stream is decoded as it comes, into the flux that the looks at
    // it see and that the read gives: one buffer of flux for a long read,
    // and no copy of the stream's bytes.
    mfm::Flux soFar;
    soFar.dSampleHz = info.nSampleHz;
    StreamDecoder decoder(&soFar);
    bool bEnded = false;
    auto fnMore = [&] {
        if (!fnEnough) {
            return false;
        }
        bEnded = fnEnough(soFar); // the end is still to come
        return bEnded;
    };
    ack = ReceiveStream(&decoder, fnMore);
    if (ack != Ack::Okay) {
        return ack; // a stream cut off is thrown away
    }
    *pFlux = std::move(soFar);
    if (bEnded) {
        return Ack::Okay;
    }
    if (!decoder.IsWhole()) {
        // The device ended the stream, so the line is in step: ask its
        // status anyway, so that the next command starts clean.
        Transact(Command::GetFluxStatus, {});
        return Ack::Garbled;
    }
    return Transact(Command::GetFluxStatus, {});
}

// Sends the intervals as a stream once the device has accepted the command, waits for its one-byte
// sign that it is through with them, and takes the result from GetFluxStatus.
Ack Device::WriteFlux(std::span<const uint32_t> intervals, bool bCueAtIndex,
                      bool bTerminateAtIndex) {
    uint32_t nHz = info.nSampleHz;
    std::vector<uint32_t> all(intervals.begin(), intervals.end());
    // At 100 microseconds this extra interval is below the 150 at which EncodeStream turns to
    // Astable, so it is coded as an ordinary transition.
    all.push_back(Ticks(SACRIFICIAL_SECONDS, nHz));
    std::vector<uint8_t> stream =
        EncodeStream(all, Ticks(ASTABLE_AFTER_SECONDS, nHz), Ticks(ASTABLE_PERIOD_SECONDS, nHz));
    const uint8_t args[] = {static_cast<uint8_t>(bCueAtIndex ? 1 : 0),
                            static_cast<uint8_t>(bTerminateAtIndex ? 1 : 0)};
    Ack ack = Transact(Command::WriteFlux, args);
    if (ack != Ack::Okay) {
        return ack;
    }
    uint8_t nDone = 0;
    if (int nError = port.Write(stream.data(), stream.size(), timeouts.nStreamIdleMs);
        nError != 0) {
        ack = FromPort(nError);
    } else if (int nError = port.Read(&nDone, 1, timeouts.nSlowReplyMs); nError != 0) {
        ack = FromPort(nError);
    }
    if (ack != Ack::Okay) {
        // The stream goes past Transact, so its clearing of the line has to be done here as well;
        // a device still waiting for flux would take the next command for more of it.
        if (ack == Ack::NoReply) {
            ClearComms();
        }
        return ack;
    }
    lastReply = Clock::now();
    return Transact(Command::GetFluxStatus, {});
}

// --- A session.

Ack Device::StartSession(uint8_t nUnit) {
    Ack ack = SetBusType(BUS_IBM_PC);
    if (ack == Ack::Okay) {
        ack = Select(nUnit);
    }
    if (ack == Ack::Okay) {
        // Set before the motor is started: if that fails, EndSession still turns the motor off and
        // deselects the unit.
        bSession = true;
        nSessionUnit = nUnit;
        ack = Motor(nUnit, true);
    }
    return ack;
}

Ack Device::EndSession() {
    if (!bSession) {
        return Ack::Okay;
    }
    // Cleared before anything is sent, so a second call does nothing even if this one fails.
    bSession = false;
    Ack ack = Motor(nSessionUnit, false);
    if (ack == Ack::NoReply || ack == Ack::PortError) {
        return ack; // the device is gone: no second wait for it
    }
    Ack ackDeselect = Deselect();
    // The motor's failure is reported ahead of the deselect's, but the deselect is tried in either
    // case.
    return ack != Ack::Okay ? ack : ackDeselect;
}

bool Device::MayHaveQuiesced() const {
    uint16_t nWatchdogMs = bDelaysKnown ? delays.nWatchdogMs : DEFAULT_WATCHDOG_MS;
    auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastReply);
    return static_cast<double>(quiet.count()) >= nWatchdogMs * WATCHDOG_MARGIN;
}

void Device::EmergencyStop() noexcept {
    if (!port.IsOpen()) {
        return;
    }
    // The program may have been anywhere in an exchange: a frame half sent,
    // a stream coming in, or a command sent just before that reaches the
    // device only after the comms reset (the reset goes to the device apart
    // from the data) and starts a stream of its own, with the commands below
    // waiting behind it. So the comms are cleared and the line drained
    // before each command is sent, and again until the command's own echo
    // comes back; all of it within EMERGENCY_MS.
    const auto deadline = Clock::now() + std::chrono::milliseconds(EMERGENCY_MS);
    const uint8_t motorOff[] = {static_cast<uint8_t>(Command::Motor), 4, nSessionUnit, 0};
    const uint8_t deselect[] = {static_cast<uint8_t>(Command::Deselect), 2};
    const std::span<const uint8_t> frames[] = {motorOff, deselect};
    bool bInStep = false;
    for (std::span<const uint8_t> frame : frames) {
        int nError = 0;
        for (int nAttempt = 0; nAttempt < EMERGENCY_ATTEMPTS && MsLeft(deadline) > 0; ++nAttempt) {
            if (!bInStep) {
                nError = port.ClearComms();
                if (nError == 0) {
                    nError = Drain(deadline);
                }
            }
            uint8_t reply[2] = {};
            if (nError == 0) {
                nError = port.Write(frame.data(), frame.size(), std::max(MsLeft(deadline), 1));
            }
            if (nError == 0) {
                nError = port.Read(reply, 2, std::min(EMERGENCY_REPLY_MS, MsLeft(deadline)));
            }
            bInStep = nError == 0 && reply[0] == frame[0] && reply[1] <= LAST_ACK;
            if (bInStep || (nError != 0 && nError != ETIMEDOUT)) {
                break;
            }
        }
        if (nError != 0 && nError != ETIMEDOUT) {
            break; // the line failed: the device is gone
        }
    }
    port.FlushInput();
    port.GiveBack();
    bSession = false;
}

} // namespace gw
