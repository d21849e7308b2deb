// What the fuzz targets put in place of the world around the code under
// test: the process's exit, the keyboard and standard output. The targets
// are linked with the linker's --wrap for exit; the keyboard and standard
// output are the console's stand-ins (screen/standins.h).
#pragma once

#include <cstddef>
#include <string>

namespace fuzz {

// Runs pfnRun(pArgument). Returns -1 when it returned, or the status that
// it asked exit for, or that of the Failure it raised: a refusal that ends
// the program ends only this run.
int RunCatchingExit(void (*pfnRun)(void*), void* pArgument);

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
