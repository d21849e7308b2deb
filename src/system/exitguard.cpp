// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The exit guards: restore actions and one file to remove, run once on every
// way out of the program.
#include "system/exitguard.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "system/signals.h"

namespace {

constexpr int MAX_HOOKS = 8;

sys::RestoreHook pfnHooks[MAX_HOOKS];
volatile sig_atomic_t nHooks = 0;
char strRemovePath[4096];
volatile sig_atomic_t bRemove = 0;
volatile sig_atomic_t bOnSignal = 0;
char strSignalLine[512];                 // with its line end
volatile sig_atomic_t nSignalLine = 0;   // its length; 0: none
volatile sig_atomic_t bLineOnStderr = 0; // standard error takes it too
bool bInstalled = false;

// How long the signal line waits for a file to take it.
constexpr int SIGNAL_LINE_WAIT_MS = 250;

// What each crash signal did before: the guards hand the signal on to it.
struct sigaction crashActionsBefore[NSIG];
// A stack for the handlers, so that the guards still run when the
// program's own stack has overflowed.
alignas(16) char strHandlerStack[64 * 1024];

// The file first: it costs nothing, and a restore action may have to wait
// (for a terminal, a device) before its bound gives it up.
void RunGuards() {
    if (bRemove) {
        unlink(strRemovePath);
        bRemove = 0;
    }
    for (int i = nHooks - 1; i >= 0; i--) {
        pfnHooks[i]();
    }
}

// Writes what the file takes within the bounded wait.
void WriteBounded(int fd, const char* s, std::size_t n) {
    while (n > 0) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, SIGNAL_LINE_WAIT_MS) <= 0 || (p.revents & POLLOUT) == 0) {
            return;
        }
        ssize_t nDone = write(fd, s, n);
        if (nDone < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (nDone <= 0) {
            return;
        }
        s += nDone;
        n -= static_cast<std::size_t>(nDone);
    }
}

// The signal line, once. A write to a reader that has gone brings SIGPIPE,
// which waits while the handler holds it off; setting it to be ignored once
// the writes are done takes it back, so that the program still ends by the
// signal it is ending by.
void WriteSignalLine() {
    const std::size_t n = static_cast<std::size_t>(nSignalLine);
    if (n == 0) {
        return;
    }
    nSignalLine = 0;
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    WriteBounded(STDOUT_FILENO, strSignalLine, n);
    if (bLineOnStderr) {
        WriteBounded(STDERR_FILENO, strSignalLine, n);
    }
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGPIPE, &before, nullptr);
}

// The guards, then the signal's own course. The handler was installed with
// SA_RESETHAND, with the signal itself and the other ending signals held
// while it runs: the guards run once, whole, and the signal raised again
// here is delivered as the handler returns, now to the default action.
void OnFatalSignal(int nSignal, siginfo_t* pInfo, void* pContext) {
    int nSavedErrno = errno;
    bOnSignal = 1;
    RunGuards();
    WriteSignalLine();
    errno = nSavedErrno;
    if (sys::IsCrashSignal(nSignal)) {
        // A handler that was there before the guards (a sanitizer's, which
        // reports the crash) takes it as it came.
        const struct sigaction& before = crashActionsBefore[nSignal];
        if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
            sigaction(nSignal, &before, nullptr);
            before.sa_sigaction(nSignal, pInfo, pContext);
            return;
        }
        if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL) {
            sigaction(nSignal, &before, nullptr);
            before.sa_handler(nSignal);
            return;
        }
    }
    // A fault is not tried again: the signal, now pending, ends the program
    // on the way back to it.
    raise(nSignal);
}

void Guard(int nSignal, const sigset_t& held) {
    struct sigaction old {};
    sigaction(nSignal, nullptr, &old);
    if (old.sa_handler == SIG_IGN) {
        return; // started under nohup or the like: keep ignoring it
    }
    if (sys::IsCrashSignal(nSignal)) {
        crashActionsBefore[nSignal] = old;
    }
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_mask = held;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigaction(nSignal, &action, nullptr);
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

    stack_t stack{};
    stack.ss_sp = strHandlerStack;
    stack.ss_size = sizeof strHandlerStack;
    sigaltstack(&stack, nullptr);

    sigset_t held;
    sys::EndingSignals(&held);
    for (int nSignal = 1; nSignal < NSIG; ++nSignal) {
        if (sigismember(&held, nSignal) == 1 || sys::IsCrashSignal(nSignal)) {
            Guard(nSignal, held);
        }
    }
}

} // namespace

namespace sys {

void InstallExitGuards() {
    Install();
}

void AddRestoreHook(RestoreHook pfnHook) {
    Install();
    if (nHooks < MAX_HOOKS) {
        pfnHooks[nHooks] = pfnHook;
        nHooks = nHooks + 1;
    }
}

bool IsEndingOnSignal() {
    return bOnSignal != 0;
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

void SetSignalLine(const char* strLine, bool bAlsoOnStderr) {
    Install();
    nSignalLine = 0;
    if (strLine == nullptr) {
        return;
    }
    const std::size_t n = std::strlen(strLine);
    if (n == 0 || n + 1 >= sizeof strSignalLine) {
        return;
    }
    std::memcpy(strSignalLine, strLine, n);
    strSignalLine[n] = '\n';
    bLineOnStderr = bAlsoOnStderr ? 1 : 0;
    nSignalLine = static_cast<sig_atomic_t>(n + 1);
}

} // namespace sys
