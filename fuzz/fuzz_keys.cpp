// Fuzz target: the decoding of the terminal's key bytes into the PC
// keyboard's codes, over arbitrary byte streams.
//
// Input: the bytes the terminal sends; a byte 0xFF stands for a pause in
// which no byte comes (the decoder's wait for the rest of an escape
// sequence runs out there). The keys are read as getch does, until the
// input ends, which ends the run as an ended standard input does. Checked:
// every read gives one or two codes; two codes are either 0 and a scan code
// of the table or Escape and a key; every code is 0 to 255; no key takes
// more than 17 bytes; the whole input is used. Also every piece of the
// input as an escape sequence maps to 0 or a scan code.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messages/failure.h"
#include "screen/terminal.h"
#include "seams.h"

namespace {

constexpr int PAUSE = 0xFF;
const uint8_t* pNext = nullptr;
std::size_t nLeft = 0;
std::size_t nDelivered = 0; // bytes given to the decoder, pauses not counted

struct Result {
    int nKeys = 0;
};

void ReadAll(void* pArgument) {
    Result* pResult = static_cast<Result*>(pArgument);
    for (;;) {
        std::size_t nBefore = nDelivered;
        int nCodes[2] = {-1, -1};
        int n = term::ReadKey(-1, nCodes);
        ++pResult->nKeys;
        if (n < 1 || n > 2) {
            fuzz::Fail("a key read gave no codes or too many", std::to_string(n));
        }
        for (int i = 0; i < n; ++i) {
            if (nCodes[i] < 0 || nCodes[i] > 255) {
                fuzz::Fail("a key code out of 0 to 255", std::to_string(nCodes[i]));
            }
        }
        if (n == 2 && nCodes[0] != 0 && nCodes[0] != 27) {
            fuzz::Fail("two codes that are neither a scan code nor Escape and a key",
                       std::to_string(nCodes[0]));
        }
        if (n == 2 && nCodes[0] == 0 && nCodes[1] == 0) {
            fuzz::Fail("a scan code of 0", "");
        }
        if (nDelivered - nBefore > 17) {
            fuzz::Fail("one key took more than 17 bytes", std::to_string(nDelivered - nBefore));
        }
    }
}

} // namespace

// The terminal's bytes, in place of term::ReadKeyByte.
extern "C" int __wrap__ZN4term11ReadKeyByteEi(int nTimeoutMs) {
    while (nLeft > 0 && *pNext == PAUSE) {
        ++pNext;
        --nLeft;
        if (nTimeoutMs >= 0) {
            return -1;
        }
    }
    if (nLeft == 0) {
        if (nTimeoutMs >= 0) {
            return -1;
        }
        // The end of input ends the run, as it ends the program.
        throw Failure::StandardError("\ntolvex: the terminal has closed while a key was awaited\n");
    }
    --nLeft;
    ++nDelivered;
    return *pNext++;
}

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
    pNext = pData;
    nLeft = nSize;
    Result result;
    if (fuzz::RunCatchingFailure([&] { ReadAll(&result); }) != 1) {
        fuzz::Fail("reading keys ended otherwise than at the end of input", "");
    }
    if (nLeft != 0) {
        fuzz::Fail("bytes were left unread", std::to_string(nLeft));
    }
    return 0;
}
