// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Scores tolvex on a damaged capture end to end: the capture written as an
// SCP file, tolvex reading it on an 80x25 pseudo-terminal
// (TOLVEX_DRIVE_A=capture.scp tolvex a: out.dsk), and each sector of the
// image it made compared with the disk's content, the map on its screen
// saying which sectors it failed (a failed sector's slot holds a best guess,
// so its bytes alone cannot tell). Each sector is right (delivered good with
// the disk's bytes), failed, or wrong (delivered good with other bytes).
#pragma once

#include <array>
#include <string>

#include "disk/mfm/damaged_capture.h"

namespace corpus {

struct Count {
    int nRight = 0, nFailed = 0, nWrong = 0;
    int Total() const { return nRight + nFailed + nWrong; }
    void Add(const Count& other) {
        nRight += other.nRight;
        nFailed += other.nFailed;
        nWrong += other.nWrong;
    }
};

// By kind of fault: the damaged sectors that the flux holds, the damaged
// ones it does not, and the sectors no fault touched.
struct Score {
    std::array<Count, FAULT_KINDS> held{}, lost{}, clean{};
    // The damaged sectors that one revolution or more carries right (all held).
    Count carriedOnce;
    void Add(const Score& other);
    Count AllHeld() const;
    int Wrong() const; // every wrong sector, of any row
};

// Runs tolvex (strTolvex) in the directory strDir on the capture and scores
// its image. False, with the reason in *pstrWhy, when the run did not end as
// a read with failed sectors or none does (exit status 0 or 2, a whole image).
bool ScoreCapture(const std::string& strTolvex, const std::string& strDir, const Capture& capture,
                  Score* pScore, std::string* pstrWhy);

} // namespace corpus
