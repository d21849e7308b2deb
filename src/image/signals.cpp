// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The signals that the image file holds off.
#include "image/signals.h"

#include <cerrno>
#include <ctime>
#include <initializer_list>

namespace image {

namespace {

// The signals whose default action ends the program, but for the ones that
// a fault of the program itself raises (they cannot wait: the fault would
// come again), and SIGKILL and SIGSTOP, which nothing can hold.
sigset_t EndingSignals() {
    sigset_t set;
    sigfillset(&set);
    for (int nSignal : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGCHLD,
                        SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH}) {
        sigdelset(&set, nSignal);
    }
    return set;
}

sigset_t OwnSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGXFSZ);
    return set;
}

} // namespace

HeldSignals::HeldSignals(Kind fKind) {
    sigset_t set = fKind == Ending ? EndingSignals() : OwnSignals();
    sigprocmask(SIG_BLOCK, &set, &oldMask);
}

HeldSignals::~HeldSignals() {
    int nSavedErrno = errno;
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    errno = nSavedErrno;
}

bool HeldSignals::bAnyWaiting() {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    sigset_t ending = EndingSignals();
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

} // namespace image
