// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// What must be put right on every way out of the program: a normal return,
// exit from anywhere, and every signal whose default action ends it.
//
// Two kinds of signal end the program:
//   - the ones sent to end it (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE when
//     standard output's reader has gone, SIGUSR1, SIGALRM, SIGXCPU, the
//     real-time signals ...): the guards run, then the program dies of the
//     same signal, so that its exit status still says how it ended;
//   - the crash signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
//     SIGSYS): the guards run on a stack of their own, then the signal takes
//     its course as it would have without them (the default, or a
//     sanitizer's report).
// SIGXFSZ is ignored: a file-size limit gives a failed write, which the
// program reports. A signal ignored when the program started (nohup) stays
// ignored. Which signals are which is said in system/signals.h.
#pragma once

namespace sys {

// Installs the exit and signal handlers, once; main calls it before anything
// else, so that every way out is guarded from the start.
void InstallExitGuards();

// A restore action. It runs from a signal handler too, so it may only make
// async-signal-safe calls, and it must be harmless when run twice.
using RestoreHook = void (*)();

// Adds a restore action (the terminal's modes, the floppy drive's settings).
// The actions run in the reverse order of their adding, after the file to
// remove has gone. Installs the guards if main has not.
void AddRestoreHook(RestoreHook pfnHook);

// Whether the guards run for a signal (one sent to end the program, or a
// crash) rather than on the way out of a run: a restore action then gives
// up, within about a second, whatever it would otherwise wait for.
bool IsEndingOnSignal();

// Names a file to remove on every way out (a temporary image file not yet
// put in place), or none with nullptr. The path is copied.
void SetFileToRemove(const char* strPath);

// Names the line that says what a signal leaves behind (the image file as it
// was, no file made), or none with nullptr; the text is copied, without its
// line end. When a signal ends the program, the line is written once the
// restore actions have run (the terminal's modes back, its cursor below the
// screen): to standard output, and to standard error as well with
// bAlsoOnStderr (standard output does not reach the screen). Each write waits
// a bounded time for its file to take it, so that a terminal that takes
// nothing cannot keep the signal from ending the program; a reader that has
// gone makes a failed write, not another signal. A normal exit writes
// nothing: the program has said what became of its files.
void SetSignalLine(const char* strLine, bool bAlsoOnStderr);

} // namespace sys
