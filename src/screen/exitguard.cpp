// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The exit guards: restore actions and one file to remove, run once on every
// way out of the program.
#include "screen/exitguard.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int MAX_HOOKS = 8;
// SIGPIPE comes when standard output is a pipe whose reader has gone.
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

sys::RestoreHook pfnHooks[MAX_HOOKS];
volatile sig_atomic_t nHooks = 0;
char strRemovePath[4096];
volatile sig_atomic_t bRemove = 0;
bool bInstalled = false;

void RunGuards() {
    for (int i = nHooks - 1; i >= 0; i--) {
        pfnHooks[i]();
    }
    if (bRemove) {
        unlink(strRemovePath);
        bRemove = 0;
    }
}

void OnFatalSignal(int nSignal) {
    // The handler was installed with SA_RESETHAND and SA_NODEFER: after the
    // guards, raising the signal again ends the program the way it asked for.
    int nSavedErrno = errno;
    RunGuards();
    errno = nSavedErrno;
    raise(nSignal);
}

void Install() {
    if (bInstalled) {
        return;
    }
    bInstalled = true;
    std::atexit(RunGuards);
    // A file-size limit must give a failed write that the program reports,
    // not a death that skips the guards.
    signal(SIGXFSZ, SIG_IGN);
    for (int nSignal : SIGNALS) {
        struct sigaction old {};
        sigaction(nSignal, nullptr, &old);
        if (old.sa_handler == SIG_IGN) {
            continue; // started under nohup or the like: keep ignoring it
        }
        struct sigaction action {};
        action.sa_handler = OnFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(nSignal, &action, nullptr);
    }
}

} // namespace

namespace sys {

void AddRestoreHook(RestoreHook pfnHook) {
    Install();
    if (nHooks < MAX_HOOKS) {
        pfnHooks[nHooks] = pfnHook;
        nHooks = nHooks + 1;
    }
}

void SetFileToRemove(const char* strPath) {
    Install();
    bRemove = 0;
    if (strPath == nullptr || std::strlen(strPath) >= sizeof strRemovePath) {
        return;
    }
    std::memcpy(strRemovePath, strPath, std::strlen(strPath) + 1);
    bRemove = 1;
}

} // namespace sys
