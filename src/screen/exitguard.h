// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// What must be put right on every way out of the program: a normal return,
// exit from anywhere, and the signals that end it (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, and SIGPIPE when standard output's reader has gone). On such a
// signal the guards run, then the program dies of the same signal, so that
// its exit status still says it was interrupted.
#pragma once

namespace sys {

// A restore action. It runs from a signal handler too, so it may only make
// async-signal-safe calls, and it must be harmless when run twice.
using RestoreHook = void (*)();

// Adds a restore action (the terminal's modes, the floppy drive's settings).
// The actions run in the reverse order of their adding. Installs the exit
// and signal handlers the first time it is called.
void AddRestoreHook(RestoreHook pfnHook);

// Names a file to remove on every way out (a temporary image file not yet
// put in place), or none with nullptr. The path is copied.
void SetFileToRemove(const char* strPath);

} // namespace sys
