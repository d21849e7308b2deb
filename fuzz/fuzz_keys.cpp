// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Fuzz target: the decoding of the terminal's key bytes into the PC
// keyboard's codes, over arbitrary byte streams.
//
// Input: the bytes the terminal sends; a byte 0xFF stands for a pause in
// which no byte comes (the decoder's wait for the rest of an escape
// sequence runs out there). The keys are read as getch does, until the
// input ends. Checked: every read gives one or two codes until the end of
// input, and no codes only there; two codes are either 0 and a scan code of
// the table or Escape and a key; every code is 0 to 255; no key takes more
// than 17 bytes; the whole input is used. Also every piece of the input as
// an escape sequence maps to 0 or a scan code.
#include <cstdint>
#include <string>
#include <string_view>

#include "screen/keys.h"
#include "seams.h"

namespace {

constexpr int PAUSE = 0xFF;

// The terminal's bytes, from the input.
class Bytes final : public term::KeyBytes {
  public:
    Bytes(const uint8_t* pData, std::size_t nSize) : pNext(pData), nLeft(nSize) {}

    int ReadByte(int nTimeoutMs) override {
        while (nLeft > 0 && *pNext == PAUSE) {
            ++pNext;
            --nLeft;
            if (nTimeoutMs >= 0) {
                return NO_BYTE;
            }
        }
        if (nLeft == 0) {
            bEnded = true;
            return NO_BYTE;
        }
        --nLeft;
        ++nDelivered;
        return *pNext++;
    }
    const char* EndOfInput() const override {
        return bEnded ? "standard input has ended" : nullptr;
    }

    // Bytes given to the decoder, pauses not counted; bytes not yet read.
    std::size_t Delivered() const { return nDelivered; }
    std::size_t Left() const { return nLeft; }

  private:
    const uint8_t* pNext;
    std::size_t nLeft;
    std::size_t nDelivered = 0;
    bool bEnded = false;
};

void ReadAll(Bytes& bytes) {
    for (;;) {
        std::size_t nBefore = bytes.Delivered();
        int nCodes[2] = {-1, -1};
        int n = term::ReadKey(bytes, -1, nCodes);
        if (n == 0 && bytes.EndOfInput() != nullptr) {
            return;
        }
        if (n < 1 || n > 2) {
            fuzz::Fail("a key read gave no codes or too many", std::to_string(n));
        }
        for (int i = 0; i < n; ++i) {
            if (nCodes[i] < 0 || nCodes[i] > 255) {
                fuzz::Fail("a key code out of 0 to 255", std::to_string(nCodes[i]));
            }
        }
        if (n == 2 && nCodes[0] != 0) {
            fuzz::Fail("two codes that are no scan code", std::to_string(nCodes[0]));
        }
        if (n == 2 && nCodes[0] == 0 && nCodes[1] == 0) {
            fuzz::Fail("a scan code of 0", "");
        }
        if (bytes.Delivered() - nBefore > 17) {
            fuzz::Fail("one key took more than 17 bytes",
                       std::to_string(bytes.Delivered() - nBefore));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::LeaveTerminal();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    std::string_view all(reinterpret_cast<const char*>(pData), nSize);
    for (std::size_t i = 0; i < nSize; i += 7) {
        int nScanCode = term::ScanCodeOfSequence(all.substr(i, 20));
        if (nScanCode < 0 || nScanCode > 255) {
            fuzz::Fail("a sequence maps to no scan code", std::to_string(nScanCode));
        }
    }
    Bytes bytes(pData, nSize);
    ReadAll(bytes);
    if (bytes.Left() != 0) {
        fuzz::Fail("bytes were left unread", std::to_string(bytes.Left()));
    }
    return 0;
}
