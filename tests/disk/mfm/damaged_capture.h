// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Damaged flux captures with known content, for scoring how much of a
// damaged disk the decoder gets back and that it never gets a sector wrong.
// A capture is a whole SAM disk as an index-cued SCP image of five
// revolutions a track side; some sides carry planted faults:
//
//   weak bits      a stretch of cells in a sector's data field whose flux is
//                  random, at another place on each revolution (or at the
//                  same place on every revolution)
//   dropout        a stretch of a revolution with no flux at all
//   heavy jitter   every transition of the side off by Gaussian noise of
//                  about 240 ns and more, with or without peak shift (close
//                  transitions pushed apart) and speed wobble
//   wobble         the speed going up and down within each revolution
//   sync damage    a sector's A1 sync spoilt on one revolution
//   bit wrong      a data bit flipped on every revolution (the flux does not
//                  hold the sector: it must fail)
//   mixtures       weak bits or a dropout on a side with heavy jitter
//
// Everything is seeded: the same seed, the same capture. For every sector
// the generator says whether it was damaged and whether the flux still holds
// it: one revolution carries every cell of it right (each transition falls in
// its own cell of the true clock), or a per-cell vote of the revolutions
// gives its data field right and one revolution its ID field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/scp/scp.h"

namespace corpus {

// The kinds of fault, for the score's table.
enum class Fault : uint8_t {
    None,
    WeakBitsMoving,
    WeakBitsFixed,
    Dropout,
    HeavyJitter,
    HeavyJitterPeakShift,
    HeavyJitterWobble,
    Wobble,
    SyncDamage,
    BitWrong,
    Mixture,
};
constexpr int FAULT_KINDS = 11;
const char* FaultName(Fault fFault);

constexpr int REVOLUTIONS = 5;
constexpr int SIDES = 160;
constexpr int SECTORS = 10;

// What is known of one sector of the disk.
struct SectorTruth {
    Fault fFault = Fault::None; // the side's fault (None: a clean side)
    bool bDamaged = false;      // some revolution does not carry it right
    bool bHeld = false;         // and yet the flux holds it (see above)
    bool bCarriedOnce = false;  // one revolution carries every cell of it right
};

struct Capture {
    scp::Image image;
    std::string disk;                 // the 819,200 bytes the disk holds
    std::vector<SectorTruth> sectors; // 1,600, in the image's order
};

// One side's flux with the fault given (its params drawn from nSeed), for a
// track side of the content given; *pTruth gets its ten sectors.
scp::Track DamagedSide(int nCylinder, int nHead, const uint8_t* pData, Fault fFault, uint32_t nSeed,
                       SectorTruth* pTruth);

// A whole disk: random content from nSeed; nDamagedSides sides, spread over
// the disk, carry the faults in turn (fFirst on, every kind but None), the
// others only mild jitter.
Capture MakeCapture(uint32_t nSeed, int nDamagedSides, Fault fOnly = Fault::None);

} // namespace corpus
