// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// What the fuzz targets put in place of the world around the code under
// test: the keyboard and standard output are the console's stand-ins
// (screen/standins.h), and a refusal that would end the program is caught.
// No target is linked with a wrap: the program's own files stay as they are.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace fuzz {

// Runs run. Returns -1 when it returned, or the exit status of the Failure
// it raised, as main would end with it: a refusal that ends the program
// ends only this run, past the destructors that put things right.
int RunCatchingFailure(const std::function<void()>& run);

// Gives the next run a fresh console whose keys are these bytes, as standard
// input gives them: a byte arrives only while the program waits for a key,
// so keys typed before a prompt are not thrown away by it. When they are
// used up, the keyboard behaves as an ended standard input: the wait raises
// its Failure, and the run ends with status 1. With bEndless, every wait
// gets a key "x" for ever instead.
void SetKeys(const unsigned char* pKeys, std::size_t nKeys, bool bEndless);

// What the program wrote to standard output since the last call to
// ClearStdout, as it wrote it, once SetKeys has given it a console; it
// reaches no file.
const std::string& CapturedStdout();
void ClearStdout();

// Reports a broken property with the input's description and aborts, so
// that libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* strWhat, const std::string& strDetail);

// Removes the directory tree strPath when the fuzzer ends.
void RemoveOnExit(const std::string& strPath);

// Moves the process out of its session, so that no fuzz run can find or
// change a controlling terminal.
void LeaveTerminal();

} // namespace fuzz
