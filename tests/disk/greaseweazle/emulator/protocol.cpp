// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/greaseweazle/emulator/protocol.h"

#include <algorithm>

namespace gwemu {

// Translates between transition times and the bytes of a flux stream, and gives the names of
// command and ack codes. The writer keeps no position: each call encodes the ticks it is given,
// splitting what is too long for one encoding. The reader adds up a running position, holding the
// bytes of a longer encoding until it is complete, and records a transition at each interval's
// end. The name tables are indexed by code, so their order must follow the enums.
const char* CommandName(uint8_t nCode) {
    static const char* const names[] = {
        "GetInfo",     "Update",    "Seek",       "Head",          "SetParams",     "GetParams",
        "Motor",       "ReadFlux",  "WriteFlux",  "GetFluxStatus", "GetIndexTimes", "SwitchFwMode",
        "Select",      "Deselect",  "SetBusType", "SetPin",        "Reset",         "EraseFlux",
        "SourceBytes", "SinkBytes", "GetPin",     "TestMode",      "NoClickStep",
    };
    return nCode < std::size(names) ? names[nCode] : "?";
}

const char* AckName(Ack ack) {
    static const char* const names[] = {
        "Okay",   "BadCommand", "NoIndex", "NoTrk0", "FluxOverflow", "FluxUnderflow", "Wrprot",
        "NoUnit", "NoBus",      "BadUnit", "BadPin", "BadCylinder",  "OutOfSRAM",     "OutOfFlash",
    };
    return Byte(ack) < std::size(names) ? names[Byte(ack)] : "?";
}

void FluxStreamWriter::Opcode(uint8_t nOp, uint32_t nValue) {
    pOut->push_back(FLUX_OP);
    pOut->push_back(nOp);
    // 28 bits, 7 to a byte, least significant first, each byte's bit 0 set.
    for (int i = 0; i < 4; ++i) {
        // For 300 the four bytes are 89, 5, 1 and 1. The set bit 0 also keeps each of them from
        // being 0, the stream's end mark.
        pOut->push_back(static_cast<uint8_t>(1 | ((nValue << 1) >> (7 * i))));
    }
}

void FluxStreamWriter::Space(uint64_t nTicks) {
    while (nTicks > 0) {
        uint32_t nPart = static_cast<uint32_t>(std::min<uint64_t>(nTicks, FLUX_N28_MAX));
        Opcode(FLUX_OP_SPACE, nPart);
        nTicks -= nPart;
    }
}

void FluxStreamWriter::Index(uint64_t nTicks) {
    if (nTicks > FLUX_N28_MAX) {
        Space(nTicks - FLUX_N28_MAX);
        nTicks = FLUX_N28_MAX;
    }
    Opcode(FLUX_OP_INDEX, static_cast<uint32_t>(nTicks));
}

void FluxStreamWriter::Interval(uint64_t nTicks) {
    if (nTicks == 0) {
        nTicks = 1; // no two transitions in one sample
    }
    // 2000 ticks go as a Space of 1751 and the byte 249.
    if (nTicks > FLUX_TWO_BYTE_MAX) {
        Space(nTicks - FLUX_ONE_BYTE_MAX);
        nTicks = FLUX_ONE_BYTE_MAX;
    }
    if (nTicks <= FLUX_ONE_BYTE_MAX) {
        pOut->push_back(static_cast<uint8_t>(nTicks));
        return;
    }
    // For 1000 ticks, 750 is 2 x 255 + 240, so the bytes are 252 and 241. The 1 added keeps the
    // second byte from being 0.
    uint32_t nHigh = static_cast<uint32_t>(nTicks - 250) / 255;
    uint32_t nLow = static_cast<uint32_t>(nTicks - 250) % 255;
    pOut->push_back(static_cast<uint8_t>(250 + nHigh));
    pOut->push_back(static_cast<uint8_t>(1 + nLow));
}

void FluxStreamReader::Transition() {
    if (transitions.size() < MAX_WRITE_TRANSITIONS) {
        transitions.push_back(nPosition);
    }
}

bool FluxStreamReader::Take(uint8_t nByte) {
    // The end mark counts only between encodings; a 0 inside one is held like any other byte.
    if (nHeldCount == 0) {
        if (nByte == FLUX_END) {
            return false;
        }
        if (nByte <= FLUX_ONE_BYTE_MAX) {
            nPosition += nByte;
            Transition();
            nSpace = 0;
            return true;
        }
        nHeld[nHeldCount++] = nByte;
        return true;
    }
    nHeld[nHeldCount++] = nByte;
    if (nHeld[0] != FLUX_OP) {
        // 250..254 and one more byte.
        nPosition += 250 + (nHeld[0] - 250) * 255 + (nHeld[1] - 1);
        Transition();
        nSpace = 0;
        nHeldCount = 0;
        return true;
    }
    if (nHeldCount < 6) {
        return true;
    }
    uint32_t nValue = 0;
    for (int i = 0; i < 4; ++i) {
        nValue |= static_cast<uint32_t>(nHeld[2 + i] >> 1) << (7 * i);
    }
    nHeldCount = 0;
    if (nHeld[1] == FLUX_OP_SPACE) {
        nPosition += nValue;
        nSpace += nValue;
    } else if (nHeld[1] == FLUX_OP_ASTABLE && nValue > 0) {
        // A Space of 1000 with period 300 gives transitions 300, 600 and 900 after its start; the
        // position stays at 1000, from where the next interval counts. The test for a period above
        // 0 matters, as the loop would not advance without it.
        for (uint64_t nAt = nPosition - nSpace + nValue;
             nAt <= nPosition && transitions.size() < MAX_WRITE_TRANSITIONS; nAt += nValue) {
            transitions.push_back(nAt);
        }
        nSpace = 0;
    }
    return true;
}

} // namespace gwemu
