// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The seam by which tests and fuzzers put stand-ins in place of the world
// around the console: the bytes of the keys and standard output. Not for the
// program itself, which always runs on the controlling terminal, standard
// input and standard output.
//
//     conio::ScriptedStandIns script("y");    // or a StandIns of the test's own
//     conio::StandInConsole console(script); // the conio operations use it
//
// A console on stand-ins starts blank, as the process's own console does,
// never opens the controlling terminal (so it draws nothing anywhere) and
// reads its keys through the same decoding as the terminal's bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "screen/keys.h"

namespace conio {

class Console;

class StandIns : public term::KeyBytes {
  public:
    // ReadByte and EndOfInput (KeyBytes) give the bytes of the keys. As with
    // standard input, a look (nTimeoutMs 0) should find none: a byte that
    // comes only while the program waits is never thrown away as typed ahead.

    // Whether standard output is the screen: once the screen has been
    // cleared, its text then goes through the screen model, as when standard
    // output is the terminal.
    virtual bool IsStdoutScreen() const = 0;
    // Standard output's text as the program writes it (not converted to
    // UTF-8), when it does not go through the screen model.
    virtual void WriteStdout(const char* s, std::size_t n) = 0;

  protected:
    ~StandIns() = default;
};

// The stand-ins most tests need: keys typed from a string of bytes, as
// standard input gives them (a byte only to a wait, then "standard input has
// ended"), or one key for ever; standard output either the screen or
// collected as it was written.
class ScriptedStandIns final : public StandIns {
  public:
    explicit ScriptedStandIns(std::string strKeysTyped = "", bool bScreen = false)
        : strKeys(std::move(strKeysTyped)), bStdoutScreen(bScreen) {}

    // Every wait gets the key c, for ever, in place of the typed keys.
    void TypeForEver(unsigned char c) { nEndlessKey = c; }
    // What standard output has received.
    std::string& Stdout() { return strStdout; }

    int ReadByte(int nTimeoutMs) override {
        if (nTimeoutMs == 0) {
            return NO_BYTE; // a look: keys arrive only while a wait waits
        }
        if (nEndlessKey >= 0) {
            return nEndlessKey;
        }
        if (nNext == strKeys.size()) {
            bEnded = true;
            return NO_BYTE;
        }
        return static_cast<unsigned char>(strKeys[nNext++]);
    }
    const char* EndOfInput() const override {
        return bEnded ? "standard input has ended" : nullptr;
    }
    bool IsStdoutScreen() const override { return bStdoutScreen; }
    void WriteStdout(const char* s, std::size_t n) override { strStdout.append(s, n); }

  private:
    std::string strKeys;
    std::size_t nNext = 0;
    int nEndlessKey = -1;
    bool bEnded = false;
    bool bStdoutScreen;
    std::string strStdout;
};

// While it lives, the conio operations act on a fresh console on the given
// stand-ins, in place of the console they acted on before (the process's
// own, or another stand-in console). The stand-ins must outlive it; two of
// them end in the reverse order of their making.
class StandInConsole {
  public:
    explicit StandInConsole(StandIns& standIns);
    ~StandInConsole();
    StandInConsole(const StandInConsole&) = delete;
    StandInConsole& operator=(const StandInConsole&) = delete;

  private:
    std::unique_ptr<Console> pConsole;
    Console* pBefore;
};

} // namespace conio
