// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The signals that end the program, and holding them off.
#include "system/signals.h"

#include <cerrno>
#include <ctime>

namespace sys {

namespace {

// The signals whose default action ends the process, but for the crash
// signals below and SIGXFSZ. SIGPIPE comes when standard output is a pipe
// whose reader has gone. The real-time signals are added to these.
constexpr int ENDING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE,
                                  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                  SIGIO,   SIGPWR,  SIGXCPU, SIGSTKFLT};
// The signals of a fault in the program itself (or of abort).
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
// The signals that a failed write brings itself.
constexpr int WRITE_SIGNALS[] = {SIGPIPE, SIGXFSZ};

// The ending signals that a held step holds off: those the guards catch, and
// SIGABRT sent from outside, which to the guards is a crash signal but must
// not cut a commit in two either (abort itself lets it through to raise it).
void HeldEndingSignals(sigset_t* pSet) {
    EndingSignals(pSet);
    sigaddset(pSet, SIGABRT);
}

sigset_t HeldSet(HeldSignals::Kind fKind) {
    sigset_t set;
    if (fKind == HeldSignals::Kind::Ending) {
        HeldEndingSignals(&set);
    } else {
        sigemptyset(&set);
    }
    for (int nSignal : WRITE_SIGNALS) {
        sigaddset(&set, nSignal);
    }
    return set;
}

} // namespace

void EndingSignals(sigset_t* pSet) {
    sigemptyset(pSet);
    for (int nSignal : ENDING_SIGNALS) {
        sigaddset(pSet, nSignal);
    }
    for (int nSignal = SIGRTMIN; nSignal <= SIGRTMAX; ++nSignal) {
        sigaddset(pSet, nSignal);
    }
}

bool IsCrashSignal(int nSignal) {
    for (int n : CRASH_SIGNALS) {
        if (n == nSignal) {
            return true;
        }
    }
    return false;
}

HeldSignals::HeldSignals(Kind fKind) {
    sigset_t set = HeldSet(fKind);
    sigprocmask(SIG_BLOCK, &set, &oldMask);
}

HeldSignals::~HeldSignals() {
    int nSavedErrno = errno;
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    errno = nSavedErrno;
}

bool HeldSignals::IsAnyWaiting() {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    sigset_t ending;
    HeldEndingSignals(&ending);
    for (int nSignal = 1; nSignal < NSIG; ++nSignal) {
        if (sigismember(&ending, nSignal) == 1 && sigismember(&pending, nSignal) == 1) {
            return true;
        }
    }
    return false;
}

void DropSignalOfFailedWrite(int nError) {
    int nSignal = nError == EPIPE ? SIGPIPE : nError == EFBIG ? SIGXFSZ : 0;
    sigset_t pending;
    if (nSignal == 0 || sigpending(&pending) != 0 || sigismember(&pending, nSignal) != 1) {
        return;
    }
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, nSignal);
    const timespec now = {0, 0};
    int nSavedErrno = errno;
    sigtimedwait(&one, nullptr, &now);
    errno = nSavedErrno;
}

} // namespace sys
