// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The signals that end the program, built in one place: the exit guards
// catch them, and a step that must not be cut in two holds them off (making
// a temporary file and naming it for removal, putting a new file in place).
// A signal that comes meanwhile waits, and acts when it is let through; one
// that a failed write brings itself (SIGPIPE from a FIFO without a reader,
// SIGXFSZ from a file-size limit) is taken back, since the failed write
// already says what went wrong.
#pragma once

#include <signal.h>

namespace sys {

// The signals sent to end the program: those whose default action ends it,
// but for the crash signals (a fault of the program itself, or abort),
// SIGXFSZ, and SIGKILL and SIGSTOP, which nothing can catch or hold. The
// real-time signals are among them.
void EndingSignals(sigset_t* pSet);

// The signals of a fault in the program itself (or of abort). They cannot
// wait: the fault would come again.
bool IsCrashSignal(int nSignal);

class HeldSignals {
  public:
    enum class Kind {
        Ending, // the signals that end the program, and those of a failed write
        Own,    // only those that a failed write brings itself
    };
    explicit HeldSignals(Kind fKind = Kind::Ending);
    ~HeldSignals(); // lets them through again
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    // Whether a signal that ends the program waits to be let through.
    static bool IsAnyWaiting();

  private:
    sigset_t oldMask{};
};

// Takes back the signal that a write failing with nError brought, if any is
// waiting (it is waiting only where the write was made with it held off).
void DropSignalOfFailedWrite(int nError);

} // namespace sys
