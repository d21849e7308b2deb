// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The keys as the PC keyboard gives them, decoded from the bytes a terminal
// sends: a key with a character is its byte, a key that sends an escape
// sequence (arrows, function keys, Home, ...) is 0 and then its scan code.
#pragma once

#include <string_view>

namespace term {

// Where the bytes of the keys come from: the controlling terminal, standard
// input, or a test's stand-in (screen/standins.h).
class KeyBytes {
  public:
    static constexpr int NO_BYTE = -1;

    // The next byte of key input (0 to 255), waiting at most nTimeoutMs (-1:
    // no limit; 0: only a look); NO_BYTE when none came in time, or when none
    // ever will.
    virtual int ReadByte(int nTimeoutMs) = 0;
    // Why no byte can ever come, as the words of a message ("standard input
    // has ended"), once a read has found the end of input; nullptr until then.
    virtual const char* EndOfInput() const = 0;

  protected:
    ~KeyBytes() = default;
};

// One key, waiting at most nTimeoutMs for its first byte: puts its codes, as
// the PC keyboard gives them, into nCodes and returns how many (2, a 0 and
// the scan code, for a key without a character). 0 when no key came in
// time, and when the input ended before the key was whole.
int ReadKey(KeyBytes& bytes, int nTimeoutMs, int nCodes[2]);

// The PC scan code of a key's escape sequence (the bytes after ESC), or 0
// when it is no key the PC keyboard has.
int ScanCodeOfSequence(std::string_view seq);

} // namespace term
