// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// What the benchmarks that start a program (run_bench, screen_bench,
// guest_bench, flux_drive_bench, memory_bench, recover_bench) share: giving
// up with the system's reason, the clocks, the program's absolute path and a
// scratch directory, and a run of the program on an 80x25 pseudo-terminal
// that the benchmark reads:
//
//     bench::Child child = bench::StartOnSimulatedDrive(strProgram, {"a:", "r.dsk"}, strDir, "");
//     std::size_t nBytes = bench::ReadToEnd(child.fdMaster);
//     rusage usage{};
//     int nStatus = bench::Wait(child.pid, &usage);
//     double dWallS = bench::NowS() - child.dStartS;
//     close(child.fdMaster);
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// Ends the benchmark with status 1 after "NAME: WHAT: the system's reason"
// on standard error (NAME: the benchmark's program).
[[noreturn]] void Die(const std::string& strWhat);

// The monotonic clock, in seconds.
double NowS();
// A time that getrusage or wait4 gave, in microseconds.
double Microseconds(const timeval& tv);

// The absolute path of the program at strPath, which runs in another
// directory than this one; gives up when there is none.
std::string AbsolutePath(const char* strPath);
// A new empty directory for the benchmark's files, named after it: in
// /dev/shm where it may be written, so that the file system costs nothing,
// otherwise in /tmp.
std::string ScratchDir();

// This process's environment with drive A: named strDrive (and no other
// drive named), in the C.UTF-8 locale: for a program started with it.
std::vector<std::string> DriveEnvironment(const std::string& strDrive);
// The strings' characters, and a null pointer after them: an argv or envp.
std::vector<char*> Pointers(std::vector<std::string>& strings);

// fork, with the child in a new session on a fresh 80x25 pseudo-terminal
// (the size of the program's screen) and *pfdMaster the terminal's other
// end for the parent; gives up when it fails.
pid_t ForkOnTerminal(int* pfdMaster);

// A program started on its terminal.
struct Child {
    pid_t pid = -1;
    int fdMaster = -1;  // its terminal, as ForkOnTerminal gives it
    double dStartS = 0; // NowS just before it was started
};

// Starts strProgram with args, in directory strDir, on a terminal of its
// own (ForkOnTerminal), with drive A: the simulated drive set up by the
// file strSetUp ("": none, a drive that answers every request at once).
Child StartOnSimulatedDrive(const std::string& strProgram, const std::vector<std::string>& args,
                            const std::string& strDir, const std::string& strSetUp);

// The most that one read of a terminal takes.
constexpr std::size_t TERMINAL_READ_BYTES = 65536;
// One read of at most nAtMost bytes (TERMINAL_READ_BYTES at most) from the
// terminal at fdMaster, counted in *pnBytes; false once the program and its
// terminal are gone. A read that a signal interrupts counts nothing.
bool ReadSome(int fdMaster, std::size_t nAtMost, std::size_t* pnBytes);
// Reads the terminal at fdMaster as fast as it is written until the program
// and its terminal are gone; the bytes it got.
std::size_t ReadToEnd(int fdMaster);

// Waits for the child pid to end (a signal that interrupts the wait does not
// end it); its status as wait4 gives it, with its resources in *pUsage
// (nullptr: not wanted). Gives up when there is no such child.
int Wait(pid_t pid, rusage* pUsage);

} // namespace bench
