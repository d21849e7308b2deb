// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/mfm/damaged_capture.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <span>

#include "disk/mfm/mfm.h"

namespace corpus {

namespace {

// Turns a side's 512-byte sectors into timed revolutions of flux, spoils them in a chosen way, and
// measures from the result which sectors survived. DamagedSide encodes the cells, lets PlanOf
// split the fault into cell damage and timing errors, alters a fresh copy of the cells per
// revolution, and has TimeCells turn them into transition times plus the cells an ideal reader
// sees. Those cells, compared with the untouched encoding, give the SectorTruth; the times become
// SCP ticks. One Dice runs through a side, so adding or removing a draw changes what is drawn
// after it. MakeCapture repeats this for a whole disk.
constexpr double PI = 3.14159265358979323846;
constexpr std::size_t CELLS_PER_BYTE = 16;
// From an ID field's first A1 to the end of its CRC: A1 A1 A1 FE C H R N CRC.
constexpr std::size_t ID_FIELD_CELLS = 10 * CELLS_PER_BYTE;
// From a data field's first A1 to its first data byte: A1 A1 A1 and the mark.
constexpr std::size_t DATA_HEAD_CELLS = 4 * CELLS_PER_BYTE;

// The generator's randomness, the same on every system (the standard's
// distributions are not).
class Dice {
  public:
    explicit Dice(uint32_t nSeed) : engine(nSeed) {}
    // Uniform in [0, 1).
    double Unit() { return static_cast<double>(engine() >> 5) / 134217728.0; } // 2^27
    // Uniform in [dLow, dHigh).
    double Between(double dLow, double dHigh) { return dLow + (dHigh - dLow) * Unit(); }
    // Uniform in [nLow, nHigh].
    std::size_t Pick(std::size_t nLow, std::size_t nHigh) {
        // The remainder runs from 0 to nHigh - nLow, so both ends can come up: Pick(8, 48) takes
        // it modulo 41 and adds 0 to 40. nLow must not exceed nHigh.
        return nLow + static_cast<std::size_t>(engine() % (nHigh - nLow + 1));
    }
    // Standard normal (Box-Muller).
    double Normal() {
        // Unit() can give exactly 0, whose logarithm is minus infinity. Its next value, 2^-27, is
        // far above the floor, so only the zero is replaced.
        double dU = std::max(Unit(), 1e-12);
        return std::sqrt(-2 * std::log(dU)) * std::cos(2 * PI * Unit());
    }

  private:
    // The state advances with each draw, so helpers take the Dice by reference; a copy would hand
    // out the same numbers again.
    std::mt19937 engine;
};

// How a side's flux is timed.
struct Timing {
    double dSpeed = 0;       // off by this (0.01: 1 % fast)
    double dJitterNs = 40;   // Gaussian sigma of each transition
    double dPeakShiftNs = 0; // a transition between a 2-cell and a 4-cell interval moves this far
    double dWobble = 0;      // the speed's swing within a revolution (0.02: +-2 %)
    // Sine periods per revolution; need not be whole.
    double dWobbleCycles = 0;
    // In turns, not radians: TimeCells multiplies it by 2 pi, so 0.25 starts at the sine's peak.
    double dWobblePhase = 0;
};

// Sets data cell nCell (odd cells hold data) to bData and puts the clock
// cells beside it right, as a drive writing that bit would.
void SetDataBit(std::vector<uint8_t>& cells, std::size_t nCell, bool bData) {
    // The data cell goes first because fixClock reads it. A clock cell is 1 only between two 0
    // data cells: clearing the middle of data bits 0 1 0 sets both clocks beside it, and setting
    // it again clears both.
    cells[nCell] = bData ? 1 : 0;
    auto fixClock = [&](std::size_t nClock) {
        // A clock cell at either end of the track lacks a data neighbour on one side and is left
        // as it is.
        if (nClock >= 1 && nClock + 1 < cells.size()) {
            cells[nClock] = (!cells[nClock - 1] && !cells[nClock + 1]) ? 1 : 0;
        }
    };
    fixClock(nCell - 1);
    fixClock(nCell + 1);
}

// Random flux over a stretch: what a weak area gives, a different read each time.
void Weaken(std::vector<uint8_t>& cells, std::size_t nFrom, std::size_t nCount, Dice& dice) {
    for (std::size_t n = nFrom; n < nFrom + nCount && n < cells.size(); ++n) {
        // No cell gets a transition right after another, the cell before the stretch included; the
        // others get one with a chance of 0.4.
        cells[n] = (n > 0 && cells[n - 1]) ? 0 : (dice.Unit() < 0.4 ? 1 : 0);
    }
}

// A side's flux over the revolutions: the cells of each, timed. Gives the
// transitions' times in seconds from the first index, the index times, and
// for each revolution the cells an ideal reader (one that knows the true
// clock) gets from them.
struct Timed {
    // One list across the revolutions, in rising order and at least 50 ns apart.
    std::vector<double> transitions;
    std::vector<double> indexes; // REVOLUTIONS + 1
    // One vector per revolution, indexed like the cells that went in, so it compares directly with
    // the encoded track.
    std::vector<std::vector<uint8_t>> read;
};

Timed TimeCells(const std::vector<std::vector<uint8_t>>& revolutions, const Timing& timing,
                Dice& dice) {
    Timed out;
    double dAt = 0;
    std::vector<double> starts;
    for (const std::vector<uint8_t>& cells : revolutions) {
        const std::size_t nCells = cells.size();
        out.indexes.push_back(dAt);
        // Cell n spans starts[n] to starts[n + 1]; the extra entry closes the last cell.
        starts.assign(nCells + 1, 0);
        for (std::size_t n = 0; n < nCells; ++n) {
            starts[n] = dAt;
            double dPhase =
                2 * PI *
                (timing.dWobbleCycles * static_cast<double>(n) / static_cast<double>(nCells) +
                 timing.dWobblePhase);
            // A faster disk passes a cell in less time, hence the divisions. The phase depends on
            // the cell's place in its revolution, so the swing repeats from the index on each
            // turn.
            dAt +=
                mfm::CELL_SECONDS / (1 + timing.dSpeed) / (1 + timing.dWobble * std::sin(dPhase));
        }
        starts[nCells] = dAt;
        std::vector<uint8_t> read(nCells, 0);
        // The distance in cells to the neighbouring transitions, for peak shift.
        std::size_t nPrevious = 0;
        // The neighbours are sought within the revolution, so its first and last transitions get
        // no peak shift.
        bool bAny = false;
        for (std::size_t n = 0; n < nCells; ++n) {
            if (!cells[n]) {
                continue;
            }
            std::size_t nNext = n + 1;
            while (nNext < nCells && !cells[nNext]) {
                ++nNext;
            }
            double dCell = starts[n + 1] - starts[n];
            // Aimed at the middle of the cell, so an error of less than half a cell either way
            // still lands in it.
            double dTime = starts[n] + dCell / 2 + timing.dJitterNs * 1e-9 * dice.Normal();
            // With 2 cells before and 4 after, the factor is (1 - 0.5) / 0.5 = 1, a full shift
            // later; 4 before and 2 after give -1, and equal distances give 0.
            if (timing.dPeakShiftNs > 0 && bAny && nNext < nCells) {
                double dBefore = static_cast<double>(n - nPrevious);
                double dAfter = static_cast<double>(nNext - n);
                // Pushed away from the nearer neighbour: 2 and 4 cells give the full shift.
                dTime += timing.dPeakShiftNs * 1e-9 * (2 / dBefore - 2 / dAfter) / 0.5;
            }
            // Large jitter could put a transition ahead of the one before it. This keeps the
            // order, also against the last transition of the previous revolution.
            if (!out.transitions.empty()) {
                dTime = std::max(dTime, out.transitions.back() + 50e-9);
            }
            out.transitions.push_back(dTime);
            // The cell of the true clock it falls in.
            auto it = std::upper_bound(starts.begin(), starts.end(), dTime);
            // upper_bound finds the first boundary after dTime, so the cell is nIn - 1. A time
            // before this revolution gives 0 and one past its end nCells + 1: neither is marked in
            // read, though the transition stays in the flux. Two transitions in one cell leave a
            // single mark.
            std::size_t nIn = static_cast<std::size_t>(it - starts.begin());
            if (nIn >= 1 && nIn <= nCells) {
                read[nIn - 1] = 1;
            }
            // Distances are counted between the written cells, not the jittered times.
            nPrevious = n;
            bAny = true;
        }
        out.read.push_back(std::move(read));
    }
    out.indexes.push_back(dAt);
    return out;
}

bool SameCells(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, std::size_t nFrom,
               std::size_t nTo) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(nFrom),
                      a.begin() + static_cast<std::ptrdiff_t>(nTo),
                      b.begin() + static_cast<std::ptrdiff_t>(nFrom));
}

// Which faults a kind plants.
struct Plan {
    // Faults made by changing cells; those of timing alone go into Timing instead.
    bool bWeakMoving = false, bWeakFixed = false, bDropout = false, bSyncDamage = false,
         bBitWrong = false;
};

Plan PlanOf(Fault fFault, Dice& dice, Timing& timing) {
    Plan plan;
    // Drawn for each kind, so a side without a fault also runs up to 1.5 % off speed, with
    // Timing's default jitter.
    timing.dSpeed = dice.Between(-0.015, 0.015);
    switch (fFault) {
    case Fault::None:
        break;
    case Fault::WeakBitsMoving:
        plan.bWeakMoving = true;
        break;
    case Fault::WeakBitsFixed:
        plan.bWeakFixed = true;
        break;
    case Fault::Dropout:
        plan.bDropout = true;
        break;
    case Fault::HeavyJitter:
        timing.dJitterNs = dice.Between(240, 320);
        break;
    case Fault::HeavyJitterPeakShift:
        timing.dJitterNs = dice.Between(240, 280);
        timing.dPeakShiftNs = dice.Between(60, 120);
        break;
    case Fault::HeavyJitterWobble:
        timing.dJitterNs = dice.Between(240, 280);
        timing.dWobble = dice.Between(0.01, 0.03);
        timing.dWobbleCycles = dice.Between(1, 4);
        timing.dWobblePhase = dice.Unit();
        break;
    case Fault::Wobble:
        timing.dWobble = dice.Between(0.02, 0.05);
        timing.dWobbleCycles = dice.Between(1, 5);
        timing.dWobblePhase = dice.Unit();
        break;
    case Fault::SyncDamage:
        plan.bSyncDamage = true;
        break;
    case Fault::BitWrong:
        plan.bBitWrong = true;
        break;
    case Fault::Mixture:
        timing.dJitterNs = dice.Between(240, 270);
        // Either weak bits or a dropout, never both; peak shift is then added or not by a separate
        // draw.
        if (dice.Unit() < 0.5) {
            plan.bWeakMoving = true;
        } else {
            plan.bDropout = true;
        }
        if (dice.Unit() < 0.5) {
            timing.dPeakShiftNs = dice.Between(40, 80);
        }
        break;
    }
    return plan;
}

// Indexed by the value of Fault, so the order must match the enum. A name left out at the end
// would be a null pointer.
constexpr const char* FAULT_NAMES[FAULT_KINDS] = {
    "none",
    "weak bits, moving",
    "weak bits, fixed",
    "dropout",
    "heavy jitter",
    "heavy jitter, peak shift",
    "heavy jitter, wobble",
    "wobble",
    "sync damaged once",
    "a bit wrong always",
    "mixture",
};

} // namespace

const char* FaultName(Fault fFault) {
    return FAULT_NAMES[static_cast<int>(fFault)];
}

// pData must hold SECTORS * 512 bytes and pTruth must have room for SECTORS entries.
scp::Track DamagedSide(int nCylinder, int nHead, const uint8_t* pData, Fault fFault, uint32_t nSeed,
                       SectorTruth* pTruth) {
    Dice dice(nSeed);
    mfm::EncodedTrack track = mfm::EncodeTrack(
        mfm::SamLayout(static_cast<uint8_t>(nCylinder), static_cast<uint8_t>(nHead),
                       std::span<const uint8_t>(pData, static_cast<std::size_t>(SECTORS) * 512)));
    // Stays unaltered: the survival of each sector is judged against it.
    const std::vector<uint8_t>& truth = track.cells;
    const std::size_t nCells = truth.size();
    Timing timing;
    Plan plan = PlanOf(fFault, dice, timing);

    // Damage put here is inherited by each revolution; damage to a single revolution goes into
    // that revolution's own copy.
    std::vector<uint8_t> base = truth;
    // Skips the three A1s and the mark, then takes the second cell of each clock and data pair:
    // bit 9 is at nDataCell + 64 + 18 + 1.
    auto dataCell = [&](std::size_t nSector, std::size_t nBit) {
        return track.places[nSector].nDataCell + DATA_HEAD_CELLS + 2 * nBit + 1;
    };
    // The field's CRC cells keep the value for the original data, so the flipped bit does not
    // match them.
    if (plan.bBitWrong) {
        std::size_t nSector = dice.Pick(0, SECTORS - 1);
        std::size_t nCell = dataCell(nSector, dice.Pick(0, 512 * 8 - 1));
        SetDataBit(base, nCell, !base[nCell]);
    }
    // Drawn before the loop and whatever the plan, so these choices hold for all revolutions of
    // the side.
    std::size_t nWeakSector = dice.Pick(0, SECTORS - 1);
    std::size_t nWeakSecond = dice.Pick(0, SECTORS - 1);
    // Starting at most at bit 4,032 leaves 128 cells of data, so a weak stretch, at most 64 cells
    // long, does not reach the CRC.
    std::size_t nFixedAt = dice.Pick(0, 512 * 8 - 64);
    std::size_t nFixedCells = dice.Pick(8, 48);
    int nDamagedRevolution = static_cast<int>(dice.Pick(0, REVOLUTIONS - 1));
    std::size_t nSyncSector = dice.Pick(0, SECTORS - 1);
    bool bSyncOfId = dice.Unit() < 0.5;
    std::vector<std::vector<uint8_t>> revolutions;
    for (int nRevolution = 0; nRevolution < REVOLUTIONS; ++nRevolution) {
        std::vector<uint8_t> cells = base;
        if (plan.bWeakMoving) {
            // The two sectors may be the same one, which then gets two weak stretches.
            for (std::size_t nSector : {nWeakSector, nWeakSecond}) {
                Weaken(cells, dataCell(nSector, dice.Pick(0, 512 * 8 - 64)), dice.Pick(8, 64),
                       dice);
            }
        }
        if (plan.bWeakFixed) {
            // Place and length stay the same, but the flux inside is drawn anew on each
            // revolution.
            Weaken(cells, dataCell(nWeakSector, nFixedAt), nFixedCells, dice);
        }
        // Each revolution has its own 60 % chance, so about one side in a hundred (0.4^5) gets no
        // dropout at all.
        if (plan.bDropout && dice.Unit() < 0.6) {
            std::size_t nLength = dice.Pick(200, 3000);
            std::size_t nFrom = dice.Pick(0, nCells - nLength - 1);
            std::fill(cells.begin() + static_cast<std::ptrdiff_t>(nFrom),
                      cells.begin() + static_cast<std::ptrdiff_t>(nFrom + nLength), 0);
        }
        if (plan.bSyncDamage && nRevolution == nDamagedRevolution) {
            const mfm::SectorCells& place = track.places[nSyncSector];
            // The second A1's missing clock written: a plain A1, no sync.
            std::size_t nSync = (bSyncOfId ? place.nIdCell : place.nDataCell) + 16 + 10;
            // Cell 10 is the clock between the A1's data bits 4 and 5, counted from 0. Both are 0,
            // so ordinary MFM has a 1 there.
            cells[nSync] = 1;
        }
        revolutions.push_back(std::move(cells));
    }
    Timed timed = TimeCells(revolutions, timing, dice);

    for (int nSector = 0; nSector < SECTORS; ++nSector) {
        const mfm::SectorCells& place = track.places[static_cast<std::size_t>(nSector)];
        SectorTruth& sector = pTruth[nSector];
        sector.fFault = fFault;
        int nRight = 0;
        bool bIdRight = false;
        for (const std::vector<uint8_t>& read : timed.read) {
            // The range runs from the ID field to the end of the data field, so a wrong cell in
            // the gap between them counts too.
            nRight += SameCells(read, truth, place.nIdCell, place.nDataEndCell) ? 1 : 0;
            bIdRight =
                bIdRight || SameCells(read, truth, place.nIdCell, place.nIdCell + ID_FIELD_CELLS);
        }
        // Measured, not taken from the plan: a dropout may miss a sector, and jitter may spoil one
        // that no cell damage touched.
        sector.bDamaged = nRight < REVOLUTIONS;
        // The vote covers the data field alone, so some revolution must have the whole ID field
        // right first. It stops at the first cell voted wrong.
        bool bVoted = bIdRight;
        for (std::size_t n = place.nDataCell; n < place.nDataEndCell && bVoted; ++n) {
            int nOnes = 0;
            for (const std::vector<uint8_t>& read : timed.read) {
                nOnes += read[n];
            }
            // Three of five make a 1 (3 * 2 > 5, while 2 * 2 is not); an odd number of revolutions
            // cannot tie.
            bVoted = (nOnes * 2 > REVOLUTIONS) == (truth[n] != 0);
        }
        // Also true for a sector that was never damaged.
        sector.bHeld = nRight > 0 || bVoted;
        sector.bCarriedOnce = nRight > 0;
    }

    // The revolutions as an index-cued SCP track at 40 MHz.
    scp::Track out;
    const double dHz = scp::BASE_SAMPLE_HZ;
    // Runs on across revolutions: a transition jittered past an index is put in the next one, and
    // those at or past the last index are dropped.
    std::size_t nNext = 0;
    for (int nRevolution = 0; nRevolution < REVOLUTIONS; ++nRevolution) {
        scp::Revolution revolution;
        // Absolute times are rounded, not intervals, so rounding errors do not add up along the
        // track.
        int64_t nIndex = std::llround(timed.indexes[static_cast<std::size_t>(nRevolution)] * dHz);
        int64_t nEnd = std::llround(timed.indexes[static_cast<std::size_t>(nRevolution) + 1] * dHz);
        // Intervals restart at the index: the first one of a revolution counts from there, not
        // from the previous transition.
        int64_t nLast = nIndex;
        while (nNext < timed.transitions.size() &&
               std::llround(timed.transitions[nNext] * dHz) < nEnd) {
            // Keeps each interval at 1 tick or more: a transition that rounds onto the index tick
            // itself moves to the tick after it.
            int64_t nTick =
                std::max<int64_t>(nLast + 1, std::llround(timed.transitions[nNext] * dHz));
            revolution.flux.push_back(static_cast<uint32_t>(nTick - nLast));
            nLast = nTick;
            ++nNext;
        }
        // Covers the case where that one-tick minimum pushes the last transition past nEnd, so the
        // length is never less than the sum of the intervals.
        revolution.nIndexTicks = static_cast<uint32_t>(std::max<int64_t>(nEnd, nLast) - nIndex);
        out.revolutions.push_back(std::move(revolution));
    }
    return out;
}

Capture MakeCapture(uint32_t nSeed, int nDamagedSides, Fault fOnly) {
    Capture capture;
    std::mt19937 random(nSeed);
    capture.disk.resize(static_cast<std::size_t>(SIDES) * SECTORS * 512);
    for (char& c : capture.disk) {
        c = static_cast<char>(random() & 0xFF);
    }
    capture.sectors.resize(static_cast<std::size_t>(SIDES) * SECTORS);
    std::vector<Fault> faults(SIDES, Fault::None);
    // Shifts the damaged sides by 0 to 6, so that they differ between seeds.
    const int nOffset = static_cast<int>(random() % 7);
    for (int n = 0; n < nDamagedSides && n < SIDES; ++n) {
        // Steps through the ten kinds after None, starting at one set by the seed: seed 3 begins
        // with HeavyJitter, reaches Mixture at n = 6 and goes on with WeakBitsMoving.
        Fault fFault =
            fOnly != Fault::None
                ? fOnly
                : static_cast<Fault>(1 + (static_cast<int>(nSeed) + n) % (FAULT_KINDS - 1));
        // With 40 damaged sides and an offset of 3 this gives sides 3, 7, 11 and so on to 159; the
        // remainder wraps larger offsets round to the start.
        faults[static_cast<std::size_t>((n * SIDES / nDamagedSides + nOffset) % SIDES)] = fFault;
    }
    for (int nSide = 0; nSide < SIDES; ++nSide) {
        const uint8_t* pData =
            reinterpret_cast<const uint8_t*>(capture.disk.data()) + nSide * SECTORS * 512;
        // Sides alternate heads within a cylinder: side 5 is cylinder 2, head 1, and fills sectors
        // 50 to 59. Each side has its own seed, so its flux does not depend on the draws made for
        // other sides.
        capture.image.tracks[static_cast<std::size_t>(nSide)] =
            DamagedSide(nSide / 2, nSide % 2, pData, faults[static_cast<std::size_t>(nSide)],
                        nSeed * 7919u + static_cast<uint32_t>(nSide),
                        &capture.sectors[static_cast<std::size_t>(nSide) * SECTORS]);
    }
    return capture;
}

} // namespace corpus
