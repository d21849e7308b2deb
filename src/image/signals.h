// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Holding off signals while the image file must not be cut short: while a
// temporary file is made and named for removal, and while a new image is put
// in place (the commit). A signal that comes meanwhile waits, and acts when
// it is let through; one that the image file's own writes bring (SIGPIPE
// from a FIFO without a reader, SIGXFSZ from a file-size limit) is taken
// back, since the failed write already says what went wrong.
#pragma once

#include <signal.h>

namespace image {

class HeldSignals {
  public:
    enum Kind {
        Ending, // every signal whose default action ends the program
        Own,    // only those that a write of the image file brings itself
    };
    explicit HeldSignals(Kind fKind = Ending);
    ~HeldSignals(); // lets them through again
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    // Whether a signal that ends the program waits to be let through.
    static bool bAnyWaiting();

  private:
    sigset_t oldMask{};
};

// Takes back the signal that a write failing with nError brought, if any is
// waiting (it is waiting only where the write was made with it held off).
void DropSignalOfFailedWrite(int nError);

} // namespace image
