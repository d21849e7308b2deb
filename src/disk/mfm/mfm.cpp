// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/mfm/mfm.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace mfm {

namespace {

// --- CRC

constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; ++n) {
        uint16_t nCrc = static_cast<uint16_t>(n << 8);
        for (int nBit = 0; nBit < 8; ++nBit) {
            nCrc = static_cast<uint16_t>((nCrc & 0x8000) ? (nCrc << 1) ^ 0x1021 : nCrc << 1);
        }
        table[n] = nCrc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> CRC_TABLE = MakeCrcTable();

constexpr uint8_t SYNC_BYTES[3] = {0xA1, 0xA1, 0xA1};

// The bytes of an ID field before its CRC, and of a data field's sync and mark.
constexpr std::size_t ID_BYTES = 4;
constexpr std::size_t CRC_BYTES = 2;

} // namespace

uint16_t Crc16(const uint8_t* pData, std::size_t nBytes, uint16_t nCrc) {
    for (std::size_t n = 0; n < nBytes; ++n) {
        nCrc = static_cast<uint16_t>((nCrc << 8) ^ CRC_TABLE[((nCrc >> 8) ^ pData[n]) & 0xFF]);
    }
    return nCrc;
}

// --- Cells

void CellWriter::AppendByte(uint8_t nByte) {
    for (int nBit = 7; nBit >= 0; --nBit) {
        bool bData = (nByte >> nBit) & 1;
        cells.push_back(!bLastDataBit && !bData ? 1 : 0);
        cells.push_back(bData ? 1 : 0);
        bLastDataBit = bData;
    }
}

void CellWriter::AppendBytes(uint8_t nByte, std::size_t nCount) {
    for (std::size_t n = 0; n < nCount; ++n) {
        AppendByte(nByte);
    }
}

void CellWriter::AppendBytes(std::span<const uint8_t> bytes) {
    for (uint8_t nByte : bytes) {
        AppendByte(nByte);
    }
}

void CellWriter::AppendRaw(uint16_t nWord) {
    for (int nBit = 15; nBit >= 0; --nBit) {
        cells.push_back((nWord >> nBit) & 1);
    }
    bLastDataBit = nWord & 1;
}

// --- Encoding

namespace {

// A field: the sync run, A1 A1 A1, the mark, the bytes and their CRC (made
// wrong on request).
void AppendField(CellWriter& writer, std::size_t nSyncBytes, uint8_t nMark,
                 std::span<const uint8_t> bytes, bool bBadCrc) {
    writer.AppendBytes(0x00, nSyncBytes);
    for (int n = 0; n < 3; ++n) {
        writer.AppendRaw(SYNC_A1);
    }
    writer.AppendByte(nMark);
    writer.AppendBytes(bytes);
    uint16_t nCrc = Crc16(SYNC_BYTES, sizeof SYNC_BYTES);
    nCrc = Crc16(&nMark, 1, nCrc);
    nCrc = Crc16(bytes, nCrc);
    if (bBadCrc) {
        nCrc ^= 0xFFFF;
    }
    writer.AppendByte(static_cast<uint8_t>(nCrc >> 8));
    writer.AppendByte(static_cast<uint8_t>(nCrc));
}

// The cells of a field that is missing: gap bytes in its place.
std::size_t FieldBytes(std::size_t nSyncBytes, std::size_t nBytes) {
    return nSyncBytes + 3 + 1 + nBytes + CRC_BYTES;
}

} // namespace

EncodedTrack EncodeTrack(const TrackLayout& layout) {
    CellWriter writer;
    EncodedTrack track;
    writer.AppendBytes(layout.nGapByte, layout.nGap4a);
    if (layout.bIndexMark) {
        writer.AppendBytes(0x00, layout.nSyncBytes);
        for (int n = 0; n < 3; ++n) {
            writer.AppendRaw(SYNC_C2);
        }
        writer.AppendByte(MARK_INDEX);
        writer.AppendBytes(layout.nGapByte, layout.nGap1);
    }
    for (const SectorLayout& sector : layout.sectors) {
        SectorCells place;
        const uint8_t id[ID_BYTES] = {sector.nCylinder, sector.nHead, sector.nSector,
                                      sector.nSizeCode};
        if (sector.bIdField) {
            place.nIdCell = writer.Cells().size() + layout.nSyncBytes * CELLS_PER_BYTE;
            AppendField(writer, layout.nSyncBytes, MARK_ID, id, sector.bBadIdCrc);
        } else {
            writer.AppendBytes(layout.nGapByte, FieldBytes(layout.nSyncBytes, ID_BYTES));
        }
        writer.AppendBytes(layout.nGapByte, layout.nGap2);
        std::vector<uint8_t> data(sector.data);
        data.resize(SectorBytes(sector.nSizeCode), 0);
        if (sector.bDataField) {
            place.nDataCell = writer.Cells().size() + layout.nSyncBytes * CELLS_PER_BYTE;
            AppendField(writer, layout.nSyncBytes, sector.nDataMark, data, sector.bBadDataCrc);
            place.nDataEndCell = writer.Cells().size();
        } else {
            writer.AppendBytes(layout.nGapByte, FieldBytes(layout.nSyncBytes, data.size()));
        }
        writer.AppendBytes(layout.nGapByte, layout.nGap3);
        track.places.push_back(place);
    }
    std::size_t nBytes = writer.Cells().size() / CELLS_PER_BYTE;
    if (nBytes < layout.nTrackBytes) {
        writer.AppendBytes(layout.nGapByte, layout.nTrackBytes - nBytes);
    }
    track.cells = writer.TakeCells();
    return track;
}

TrackLayout SamLayout(uint8_t nCylinder, uint8_t nHead, std::span<const uint8_t> trackData) {
    TrackLayout layout; // the defaults are tolvex's gaps
    constexpr std::size_t SECTOR_BYTES = 512;
    for (uint8_t nSector = 1; nSector <= 10; ++nSector) {
        SectorLayout sector{.nCylinder = nCylinder, .nHead = nHead, .nSector = nSector};
        std::size_t nOffset = (nSector - 1) * SECTOR_BYTES;
        if (nOffset < trackData.size()) {
            std::size_t nCount = std::min(SECTOR_BYTES, trackData.size() - nOffset);
            sector.data.assign(trackData.begin() + static_cast<std::ptrdiff_t>(nOffset),
                               trackData.begin() + static_cast<std::ptrdiff_t>(nOffset + nCount));
        }
        layout.sectors.push_back(std::move(sector));
    }
    return layout;
}

TrackLayout SplicedSamLayout(uint8_t nCylinder, uint8_t nHead, std::span<const uint8_t> trackData) {
    TrackLayout layout = SamLayout(nCylinder, nHead, trackData);
    layout.nGap3 = 30;
    layout.nGap4a =
        static_cast<std::size_t>(2 * SPLICE_SPEED_ERROR * TRACK_BYTES) + SPLICE_RELOCK_BYTES;
    layout.nTrackBytes = static_cast<std::size_t>((1 + SPLICE_SPEED_ERROR) * TRACK_BYTES);
    return layout;
}

// --- Flux from cells

namespace {

// A small generator whose output is the same everywhere (splitmix64).
class Random {
  public:
    explicit Random(uint64_t nSeed) : nState(nSeed) {}
    // Uniform in [-1, 1).
    double Signed() {
        nState += 0x9E3779B97F4A7C15ull;
        uint64_t n = nState;
        n = (n ^ (n >> 30)) * 0xBF58476D1CE4E5B9ull;
        n = (n ^ (n >> 27)) * 0x94D049BB133111EBull;
        n ^= n >> 31;
        return static_cast<double>(n >> 11) / 4503599627370496.0 - 1.0; // 2^52
    }

  private:
    uint64_t nState;
};

} // namespace

std::vector<uint32_t> FluxFromCells(std::span<const uint8_t> cells, const FluxTiming& timing,
                                    double* pdTailTicks) {
    std::vector<uint32_t> flux;
    Random random(timing.nSeed);
    const double dCellTicks = timing.dCellSeconds * timing.dSampleHz;
    const double dJitterTicks = timing.dJitterSeconds * timing.dSampleHz;
    const double dCells = cells.empty() ? 1.0 : static_cast<double>(cells.size());
    double dStart = 0;     // the current cell's start, in ticks
    int64_t nLastTick = 0; // where the last transition was put
    for (std::size_t n = 0; n < cells.size(); ++n) {
        double dCell = dCellTicks * (1.0 + timing.dDrift * static_cast<double>(n) / dCells);
        if (cells[n]) {
            double dAt = dStart + dCell / 2;
            if (dJitterTicks > 0) {
                dAt += dJitterTicks * random.Signed();
            }
            int64_t nTick = std::llround(dAt);
            int64_t nInterval = std::max<int64_t>(1, nTick - nLastTick);
            flux.push_back(static_cast<uint32_t>(nInterval));
            nLastTick += nInterval;
        }
        dStart += dCell;
    }
    if (pdTailTicks != nullptr) {
        *pdTailTicks = dStart - static_cast<double>(nLastTick);
    }
    return flux;
}

// --- Clock recovery

namespace {

// How hard the loop follows each transition: the part of its phase error
// that moves the phase, and the part (per cell) that moves the period.
struct LoopGains {
    double dPhase;
    double dPeriod;
    // An interval that MFM does not make lets the loop follow faster for a
    // while, to lock again (see ClockRecovery::Cells).
    bool bCatchUp = true;
};

// Two settings, as flux tools use: the fast one follows sudden changes of
// speed and rides out coarse jitter; the slow one keeps a steadier clock
// through noisy transitions and flutter, and its cells are smoothed after it
// (Smooth). Each finds sectors that the other loses on a bad disk; on a good
// one the first finds them all.
constexpr LoopGains FAST_LOOP = {.dPhase = 0.65, .dPeriod = 0.05};
constexpr LoopGains SLOW_LOOP = {.dPhase = 0.2, .dPeriod = 0.01};

// A phase-locked loop over the flux: each interval becomes its cells (zeros,
// then the 1 of the transition). The loop holds a cell period and a phase:
// the error of each transition against the cell it falls in moves the phase
// by part of it and the period by a smaller part, and the period stays
// within the range allowed around the nominal cell.
class ClockRecovery {
  public:
    ClockRecovery(LoopGains gains, double dNominalTicks, double dRange, double dMaxCells)
        : gains(gains), dPeriod(dNominalTicks), dMin(dNominalTicks * (1 - dRange)),
          dMax(dNominalTicks * (1 + dRange)), dMaxCells(dMaxCells) {}

    void SetPeriod(double d) { dPeriod = std::clamp(d, dMin, dMax); }
    // Where the last transition fell from the middle of its cell, in cells
    // (+: late).
    double LastOffset() const { return dLastOffset; }

    // The number of cells the interval spans (the last holds the transition).
    std::size_t Cells(uint32_t nInterval) {
        double dTime = static_cast<double>(nInterval) + dPhase;
        double dCells = std::max(1.0, std::floor(dTime / dPeriod + 0.5));
        double dError = dTime - dCells * dPeriod;
        // An interval that MFM does not make (1 cell, or 5 and more: noise,
        // a stretch of other flux, the loop off its lock) lets a slow loop
        // follow faster for a while, to lock again.
        if ((dCells < 2 || dCells > 4) && gains.bCatchUp) {
            nCatchUp = CATCH_UP_TRANSITIONS;
        }
        const LoopGains& now = nCatchUp > 0 ? CATCH_UP : gains;
        nCatchUp -= nCatchUp > 0 ? 1 : 0;
        dPeriod = std::clamp(dPeriod + dError / dCells * std::max(now.dPeriod, gains.dPeriod), dMin,
                             dMax);
        dPhase = dError * (1 - std::max(now.dPhase, gains.dPhase));
        dLastOffset = dError / dPeriod;
        // An interval far longer than any the code makes (an unformatted
        // stretch, a dropout) is cut short: its cells are zeros all the same,
        // and still more than any data window.
        return static_cast<std::size_t>(std::min(dCells, dMaxCells));
    }

  private:
    static constexpr LoopGains CATCH_UP = {.dPhase = 0.25, .dPeriod = 0.05};
    static constexpr unsigned CATCH_UP_TRANSITIONS = 64;
    LoopGains gains;
    double dPeriod;
    double dMin;
    double dMax;
    double dMaxCells;
    double dPhase = 0;
    double dLastOffset = 0;
    unsigned nCatchUp = 0;
};

// The cell period the flux starts with: the candidate period within the
// range whose multiples of 2, 3 and 4 cells fit the first intervals best.
double EstimatePeriod(std::span<const uint32_t> intervals, double dNominal, double dRange) {
    constexpr std::size_t SAMPLE = 1024;
    constexpr int STEPS = 40; // 1 % apart at +-20 %: the loop does the rest
    std::size_t nCount = std::min(SAMPLE, intervals.size());
    if (nCount < 64) {
        return dNominal;
    }
    double dBest = dNominal;
    double dBestScore = 1e300;
    for (int nStep = 0; nStep <= STEPS; ++nStep) {
        double dPeriod = dNominal * (1 - dRange + 2 * dRange * nStep / STEPS);
        double dPerTick = 1 / dPeriod;
        double dScore = 0;
        for (std::size_t n = 0; n < nCount; ++n) {
            double dCells = static_cast<double>(intervals[n]) * dPerTick;
            int nNearest = std::clamp(static_cast<int>(dCells + 0.5), 2, 4);
            double dError = std::min(1.0, std::fabs(dCells - nNearest));
            dScore += dError * dError;
        }
        if (dScore < dBestScore) {
            dBestScore = dScore;
            dBest = dPeriod;
        }
    }
    return dBest;
}

// The cells of the whole stream, with where each index pulse fell (the
// cell count when it came) and where the transitions were: each is a 1 of
// the cells, made by the interval of its number, so that the cell and the
// tick of every MARK_EVERY-th one are enough to find any other's from them.
struct Recovered {
    static constexpr std::size_t MARK_EVERY = 64;
    struct Mark {
        std::size_t nCell = 0;     // the transition's cell
        uint64_t nTick = 0;        // its tick
        std::size_t nInterval = 0; // the interval that made it
    };
    std::vector<uint8_t> cells;
    // With soft cells asked for: per cell, how likely a transition is in it
    // (a transition near the edge of its cell counts partly for the next).
    std::vector<float> soft;
    std::vector<std::size_t> indexCells;
    std::vector<Mark> marks;
    std::span<const uint32_t> intervals; // the flux's
    uint64_t nLastTick = 0;              // the last transition's tick
    bool bCut = false;                   // the flux went on past the cells allowed

    // The tick of the first transition at or after the cell: the last
    // transition's when none is; 0 without transitions.
    uint64_t TickAt(std::size_t nCell) const {
        if (marks.empty()) {
            return 0;
        }
        auto it = std::upper_bound(marks.begin(), marks.end(), nCell,
                                   [](std::size_t n, const Mark& mark) { return n < mark.nCell; });
        const Mark& mark = it == marks.begin() ? marks.front() : *(it - 1);
        if (mark.nCell >= nCell) {
            return mark.nTick;
        }
        uint64_t nTick = mark.nTick;
        std::size_t nInterval = mark.nInterval;
        for (std::size_t n = mark.nCell + 1; n < cells.size(); ++n) {
            if (cells[n] != 0) {
                nTick += intervals[++nInterval];
                if (n >= nCell) {
                    return nTick;
                }
            }
        }
        return nLastTick;
    }
};

// The cells each interval spans, as the loop counts them; stops where the
// cells would pass nMaxCells (*pbCut then set).
std::vector<uint32_t> CountCells(const Flux& flux, const DecodeOptions& options, LoopGains gains,
                                 double dNominal, bool* pbCut, std::vector<float>* pOffsets) {
    // A stretch without flux counts as this many cells at most: more than
    // twice the data window, so that it still parts a data field from its ID.
    double dMaxCells = std::max(4096.0, 2.0 * static_cast<double>(options.nDataWindowCells));
    ClockRecovery clock(gains, dNominal, options.dClockRange, dMaxCells);
    clock.SetPeriod(EstimatePeriod(flux.intervals, dNominal, options.dClockRange));
    std::vector<uint32_t> counts;
    counts.reserve(flux.intervals.size());
    std::size_t nCells = 0;
    for (uint32_t nInterval : flux.intervals) {
        std::size_t nSpan = clock.Cells(nInterval);
        if (nSpan > options.nMaxCells - nCells) {
            *pbCut = true; // the rest costs nothing
            break;
        }
        nCells += nSpan;
        counts.push_back(static_cast<uint32_t>(nSpan));
        if (pOffsets != nullptr) {
            pOffsets->push_back(static_cast<float>(clock.LastOffset()));
        }
    }
    return counts;
}

// The smoothing of the slow setting. The loop decides each transition's
// cell as it comes, from the clock it has so far, which the noise of the
// transitions before it has moved. Here the clock at each transition is
// fitted afresh to the transitions on both sides of it (a straight line of
// time against cell over SMOOTH_SPAN transitions each side, within a run
// of transitions that no stretch without flux parts), and each transition
// is put in the cell the fitted clock gives it; then the mean offset of the
// transitions of each pattern of neighbouring intervals (the peak shift
// that pushes close transitions apart) is taken out, and they are put again.
constexpr std::size_t SMOOTH_SPAN = 24;
constexpr int SMOOTH_ROUNDS = 2;

// A run of transitions that are fitted together ends at an interval longer
// than this (cells): a stretch without flux.
constexpr uint32_t LONGEST_RUN_INTERVAL = 5;

// The intervals MFM makes: 2 to 4 cells.
bool IsMfm(uint32_t nCells) {
    return nCells >= 2 && nCells <= 4;
}

// The running sums of the intervals (ticks) and cells up to a transition,
// found walking forward: the fit below reads them at three points that only
// move on, so they are summed as it goes rather than kept for every
// transition. Whole numbers, exact in a double as a sum of doubles was.
class RunningSums {
  public:
    RunningSums(std::span<const uint32_t> intervals, const std::vector<uint32_t>& counts)
        : intervals(intervals), counts(counts) {}

    // The sums up to and including transition n, never one before the last asked.
    double Ticks(std::size_t n) {
        Reach(n);
        return static_cast<double>(nTicks);
    }
    double Cells(std::size_t n) {
        Reach(n);
        return static_cast<double>(nCells);
    }

  private:
    void Reach(std::size_t n) {
        for (; nNext <= n; ++nNext) {
            nTicks += intervals[nNext];
            nCells += counts[nNext];
        }
    }

    std::span<const uint32_t> intervals;
    const std::vector<uint32_t>& counts;
    std::size_t nNext = 0; // the sums hold the transitions before this one
    uint64_t nTicks = 0, nCells = 0;
};

// What the fit made of each transition: no fit, a fit whose offset is too
// far from the cell to count in the peak shift, or one near enough.
enum class Fit : uint8_t { None, Far, Near };

void Smooth(std::span<const uint32_t> intervals, std::vector<uint32_t>& counts,
            std::vector<float>* pOffsets) {
    const std::size_t nCount = counts.size();
    if (nCount < 2 * SMOOTH_SPAN) {
        return;
    }
    // Each transition's offset from its fit in periods of the fit, and what
    // the fit was: 9 bytes a transition over reads of several revolutions.
    std::vector<double> offsets(nCount);
    std::vector<Fit> fits(nCount);
    for (int nRound = 0; nRound < SMOOTH_ROUNDS; ++nRound) {
        RunningSums atLow(intervals, counts), atHigh(intervals, counts), at(intervals, counts);
        // Each run of transitions without a long interval in it, fitted on its own.
        std::size_t nRunStart = 0;
        while (nRunStart < nCount) {
            std::size_t nRunEnd = nRunStart + 1;
            while (nRunEnd < nCount && counts[nRunEnd] <= LONGEST_RUN_INTERVAL) {
                ++nRunEnd;
            }
            // Sums over the window [nLow, nHigh), relative to the run's start.
            const double dTick0 = at.Ticks(nRunStart), dCell0 = at.Cells(nRunStart);
            double dN = 0, dK = 0, dT = 0, dKK = 0, dKT = 0;
            auto add = [&](RunningSums& sums, std::size_t n, double dSign) {
                double dK1 = sums.Cells(n) - dCell0, dT1 = sums.Ticks(n) - dTick0;
                dN += dSign;
                dK += dSign * dK1;
                dT += dSign * dT1;
                dKK += dSign * dK1 * dK1;
                dKT += dSign * dK1 * dT1;
            };
            std::size_t nLow = nRunStart, nHigh = nRunStart;
            for (std::size_t n = nRunStart; n < nRunEnd; ++n) {
                std::size_t nWantLow = n > nRunStart + SMOOTH_SPAN ? n - SMOOTH_SPAN : nRunStart;
                std::size_t nWantHigh = std::min(nRunEnd, n + SMOOTH_SPAN + 1);
                for (; nHigh < nWantHigh; ++nHigh) {
                    add(atHigh, nHigh, 1);
                }
                for (; nLow < nWantLow; ++nLow) {
                    add(atLow, nLow, -1);
                }
                double dDet = dN * dKK - dK * dK;
                if (dN < 8 || dDet <= 0) {
                    fits[n] = Fit::None;
                    continue;
                }
                double dSlope = (dN * dKT - dK * dT) / dDet;
                double dAt = (dT - dSlope * dK) / dN + dSlope * (at.Cells(n) - dCell0);
                double dOffset = at.Ticks(n) - dTick0 - dAt;
                if (!(dSlope > 0)) {
                    fits[n] = Fit::None;
                    continue;
                }
                offsets[n] = dOffset / dSlope;
                fits[n] = std::fabs(dOffset) < 0.4 * dSlope ? Fit::Near : Fit::Far;
            }
            nRunStart = nRunEnd;
        }
        // The peak shift: the mean offset by the cells before and after.
        // Pattern 9: a neighbour that MFM does not make, no shift.
        auto pattern = [&](std::size_t n) {
            uint32_t nAfter = n + 1 < nCount ? counts[n + 1] : 0;
            if (!IsMfm(counts[n]) || !IsMfm(nAfter)) {
                return 9u;
            }
            return (counts[n] - 2) * 3 + nAfter - 2;
        };
        double dSum[10] = {}, dHow[10] = {};
        for (std::size_t n = 0; n < nCount; ++n) {
            if (fits[n] == Fit::Near && pattern(n) < 9) {
                dSum[pattern(n)] += offsets[n];
                dHow[pattern(n)] += 1;
            }
        }
        double dLastPut = 0; // the cell the last transition was put in
        uint64_t nCells = 0; // the cells up to this transition as the loop put them
        bool bChanged = false;
        for (std::size_t n = 0; n < nCount; ++n) {
            nCells += counts[n];
            double dPut = static_cast<double>(nCells);
            if (fits[n] != Fit::None) {
                uint32_t nPattern = pattern(n);
                double dShift =
                    nPattern < 9 && dHow[nPattern] >= 16 ? dSum[nPattern] / dHow[nPattern] : 0;
                double dOffset = offsets[n] - dShift;
                double dWhole = std::floor(dOffset + 0.5);
                dPut += dWhole;
                if (pOffsets != nullptr) {
                    (*pOffsets)[n] = static_cast<float>(dOffset - dWhole);
                }
            }
            double dSpan = dPut - dLastPut;
            uint32_t nSpan = dSpan >= 1 ? static_cast<uint32_t>(dSpan) : 1;
            if (fits[n] == Fit::None) {
                nSpan = counts[n]; // a transition the fit could not place: as the loop put it
            }
            bChanged = bChanged || nSpan != counts[n];
            counts[n] = nSpan;
            dLastPut += nSpan;
        }
        if (!bChanged) {
            break;
        }
    }
}

Recovered RecoverCells(const Flux& flux, const DecodeOptions& options, LoopGains gains,
                       bool bSmooth, bool bSoft = false) {
    Recovered out;
    double dNominal = options.dCellSeconds * flux.dSampleHz;
    if (!(dNominal > 0.5)) {
        dNominal = 0.5; // a clock too slow to decode anything: the cells are noise
    }
    std::vector<float> offsets;
    std::vector<float>* pOffsets = bSoft ? &offsets : nullptr;
    std::vector<uint32_t> counts = CountCells(flux, options, gains, dNominal, &out.bCut, pOffsets);
    if (bSmooth) {
        Smooth(flux.intervals, counts, pOffsets);
    }
    const std::size_t nMaxCells = options.nMaxCells;
    out.cells.reserve(std::min(counts.size() * 3, nMaxCells));
    out.marks.reserve(counts.size() / Recovered::MARK_EVERY + 1);
    out.intervals = flux.intervals;
    uint64_t nTick = 0;
    std::size_t nIndex = 0;
    for (std::size_t n = 0; n < counts.size(); ++n) {
        std::size_t nCells = counts[n];
        if (nCells > nMaxCells - out.cells.size()) {
            out.bCut = true;
            break;
        }
        nTick += flux.intervals[n];
        out.cells.insert(out.cells.end(), nCells - 1, 0);
        out.cells.push_back(1);
        if (n % Recovered::MARK_EVERY == 0) {
            out.marks.push_back({out.cells.size() - 1, nTick, n});
        }
        out.nLastTick = nTick;
        if (bSoft) {
            out.soft.resize(out.cells.size() + 1, 0);
            double dOffset = std::clamp(static_cast<double>(offsets[n]), -0.5, 0.5);
            std::size_t nCell = out.cells.size() - 1;
            out.soft[nCell] += static_cast<float>(1 - std::fabs(dOffset));
            std::size_t nBeside = dOffset < 0 ? nCell - 1 : nCell + 1;
            if (nBeside < out.soft.size()) {
                out.soft[nBeside] += static_cast<float>(std::fabs(dOffset));
            }
        }
        while (nIndex < flux.indexes.size() && flux.indexes[nIndex] <= nTick) {
            out.indexCells.push_back(out.cells.size() - 1);
            ++nIndex;
        }
    }
    if (out.bCut) {
        nIndex = flux.indexes.size(); // the index pulses of the rest are dropped too
    }
    if (bSoft) {
        out.soft.resize(out.cells.size(), 0);
    }
    // Index pulses after the last transition.
    for (; nIndex < flux.indexes.size(); ++nIndex) {
        out.indexCells.push_back(out.cells.size());
    }
    return out;
}

// --- Fields

// The data byte of the 16 cells from nCell (clock, data, clock, data...).
uint8_t ByteAt(std::span<const uint8_t> cells, std::size_t nCell) {
    unsigned nByte = 0;
    for (std::size_t n = 1; n < CELLS_PER_BYTE; n += 2) {
        nByte = (nByte << 1) | cells[nCell + n];
    }
    return static_cast<uint8_t>(nByte);
}

// Reads nBytes data bytes from nCell into bytes; false when the cells end first.
bool ReadBytes(std::span<const uint8_t> cells, std::size_t nCell, std::size_t nBytes,
               std::vector<uint8_t>& bytes) {
    if (nCell > cells.size() || (cells.size() - nCell) / CELLS_PER_BYTE < nBytes) {
        return false;
    }
    bytes.resize(nBytes);
    for (std::size_t n = 0; n < nBytes; ++n) {
        bytes[n] = ByteAt(cells, nCell + n * CELLS_PER_BYTE);
    }
    return true;
}

bool FieldCrcGood(uint8_t nMark, std::span<const uint8_t> bytes) {
    uint16_t nCrc = Crc16(SYNC_BYTES, sizeof SYNC_BYTES);
    nCrc = Crc16(&nMark, 1, nCrc);
    return Crc16(bytes, nCrc) == 0;
}

// Where the cells of a decoded field were in the flux.
struct Positions {
    const Recovered* pRecovered = nullptr;

    void Place(DecodedSector& sector, std::size_t nCell) const {
        if (pRecovered == nullptr) {
            return;
        }
        const auto& indexCells = pRecovered->indexCells;
        sector.nRevolution = static_cast<int>(
            std::upper_bound(indexCells.begin(), indexCells.end(), nCell) - indexCells.begin());
        sector.nTick = TickAt(nCell);
    }

    // The tick of the first transition at or after the cell (0 without flux).
    uint64_t TickAt(std::size_t nCell) const {
        return pRecovered == nullptr ? 0 : pRecovered->TickAt(nCell);
    }
};

DecodedTrack DecodeFields(std::span<const uint8_t> cells, const DecodeOptions& options,
                          const Positions& positions) {
    constexpr uint64_t THREE_SYNCS =
        (uint64_t{SYNC_A1} << 32) | (uint64_t{SYNC_A1} << 16) | SYNC_A1;
    constexpr uint64_t MASK = (uint64_t{1} << 48) - 1;
    DecodedTrack track;
    track.nCells = cells.size();
    std::vector<uint8_t> bytes;
    // The last good ID field of this track side, until a data field takes it.
    bool bPending = false;
    std::size_t nPendingEnd = 0;   // the cell after its CRC
    std::size_t nPendingIndex = 0; // its place in track.sectors
    uint64_t nShift = 0;
    std::size_t nCell = 0;
    while (nCell < cells.size()) {
        nShift = ((nShift << 1) | cells[nCell]) & MASK;
        ++nCell;
        if (nShift != THREE_SYNCS) {
            continue;
        }
        // nCell is the first cell after A1 A1 A1: the mark.
        std::size_t nMarkCell = nCell;
        if (cells.size() - nMarkCell < CELLS_PER_BYTE) {
            break;
        }
        uint8_t nMark = ByteAt(cells, nMarkCell);
        std::size_t nFieldCell = nMarkCell + CELLS_PER_BYTE;
        if (nMark == MARK_ID) {
            if (!ReadBytes(cells, nFieldCell, ID_BYTES + CRC_BYTES, bytes)) {
                break;
            }
            ++track.nIdMarks;
            DecodedSector sector;
            sector.nCylinder = bytes[0];
            sector.nHead = bytes[1];
            sector.nSector = bytes[2];
            sector.nSizeCode = bytes[3];
            sector.bIdCrcGood = FieldCrcGood(nMark, bytes);
            sector.bOtherTrack =
                (options.nCylinder >= 0 && sector.nCylinder != options.nCylinder) ||
                (options.nHead >= 0 && sector.nHead != options.nHead);
            positions.Place(sector, nMarkCell);
            nCell = nFieldCell + (ID_BYTES + CRC_BYTES) * CELLS_PER_BYTE;
            nShift = 0;
            bPending = false;
            if (sector.bOtherTrack && options.bDropOtherTrack) {
                continue;
            }
            track.sectors.push_back(std::move(sector));
            if (track.sectors.back().bIdCrcGood) {
                bPending = true;
                nPendingEnd = nCell;
                nPendingIndex = track.sectors.size() - 1;
            }
        } else if (nMark == MARK_DATA || nMark == MARK_DELETED) {
            if (!bPending || nMarkCell - nPendingEnd > options.nDataWindowCells) {
                ++track.nOrphanData;
                bPending = false;
                if (options.nOrphanSizeCode >= 0) {
                    const auto nSizeCode = static_cast<uint8_t>(options.nOrphanSizeCode);
                    const std::size_t nBytes = SectorBytes(nSizeCode);
                    if (ReadBytes(cells, nFieldCell, nBytes + CRC_BYTES, bytes)) {
                        OrphanData orphan;
                        orphan.nTick = positions.TickAt(nMarkCell - 3 * CELLS_PER_BYTE);
                        orphan.nSizeCode = nSizeCode;
                        orphan.bCrcGood = FieldCrcGood(nMark, bytes);
                        orphan.bDeleted = nMark == MARK_DELETED;
                        orphan.data.assign(bytes.begin(),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(nBytes));
                        track.orphans.push_back(std::move(orphan));
                    }
                }
                continue;
            }
            bPending = false;
            DecodedSector& sector = track.sectors[nPendingIndex];
            std::size_t nBytes = SectorBytes(sector.nSizeCode);
            if (!ReadBytes(cells, nFieldCell, nBytes + CRC_BYTES, bytes)) {
                break; // the stream ends inside the field: as if it were not there
            }
            sector.bHasData = true;
            sector.nDataTick = positions.TickAt(nMarkCell - 3 * CELLS_PER_BYTE);
            sector.bDeleted = nMark == MARK_DELETED;
            sector.bDataCrcGood = FieldCrcGood(nMark, bytes);
            sector.data.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(nBytes));
            nCell = nFieldCell + (nBytes + CRC_BYTES) * CELLS_PER_BYTE;
            nShift = 0;
        }
        // Any other mark: not one of a sector; the search goes on after it.
    }
    return track;
}

} // namespace

namespace {

// True when the decode read every field it found whole: every ID field's
// CRC good, every data field's too, no data field without its ID field.
bool AllFieldsGood(const DecodedTrack& decoded) {
    if (decoded.nOrphanData > 0) {
        return false;
    }
    for (const DecodedSector& sector : decoded.sectors) {
        if (!sector.bIdCrcGood || (sector.bHasData && !sector.bDataCrcGood)) {
            return false;
        }
    }
    return true;
}

bool SameId(const DecodedSector& a, const DecodedSector& b) {
    return a.nCylinder == b.nCylinder && a.nHead == b.nHead && a.nSector == b.nSector &&
           a.nSizeCode == b.nSizeCode;
}

} // namespace

std::vector<DecodedSector> PlaceOrphans(const DecodedTrack& decoded, double dRevolutionTicks,
                                        const DecodeOptions& options) {
    std::vector<DecodedSector> placed;
    if (dRevolutionTicks <= 0 || decoded.orphans.empty()) {
        return placed;
    }
    uint64_t nFirstId = UINT64_MAX;
    for (const DecodedSector& sector : decoded.sectors) {
        nFirstId = std::min(nFirstId, sector.nTick);
    }
    const double dTicksPerCell = dRevolutionTicks / static_cast<double>(TRACK_CELLS);
    // From an ID field's mark to the end of its CRC; from a data field's
    // first A1 to its mark.
    const double dIdTicks = (1 + ID_BYTES + CRC_BYTES) * CELLS_PER_BYTE * dTicksPerCell;
    const double dSyncTicks = 3 * CELLS_PER_BYTE * dTicksPerCell;
    const double dTolerance = PLACE_TOLERANCE * dRevolutionTicks;
    const double dWindow = static_cast<double>(options.nDataWindowCells) * dTicksPerCell;
    for (const OrphanData& orphan : decoded.orphans) {
        if (!orphan.bCrcGood || orphan.nTick >= nFirstId) {
            continue;
        }
        // Where its mark would come a revolution on, after the ID field's end.
        const double dMark = static_cast<double>(orphan.nTick) + dRevolutionTicks + dSyncTicks;
        const DecodedSector* pOwner = nullptr;
        int nCandidates = 0;
        for (const DecodedSector& sector : decoded.sectors) {
            if (!sector.bIdCrcGood) {
                continue;
            }
            const double dAfter = dMark - (static_cast<double>(sector.nTick) + dIdTicks);
            if (dAfter < -dTolerance || dAfter > dWindow + dTolerance) {
                continue;
            }
            ++nCandidates;
            pOwner = &sector;
        }
        if (nCandidates != 1 || pOwner->bOtherTrack || pOwner->bHasData ||
            pOwner->nSizeCode != orphan.nSizeCode) {
            continue;
        }
        DecodedSector sector = *pOwner;
        sector.bHasData = true;
        sector.bDataCrcGood = true;
        sector.bDeleted = orphan.bDeleted;
        sector.data = orphan.data;
        sector.nDataTick = orphan.nTick;
        placed.push_back(std::move(sector));
    }
    return placed;
}

DecodedTrack Decode(const Flux& flux, const DecodeOptions& options) {
    const bool bSlowFirst = options.fClock == ClockSetting::Slow;
    Recovered recovered = bSlowFirst ? RecoverCells(flux, options, SLOW_LOOP, true)
                                     : RecoverCells(flux, options, FAST_LOOP, false);
    DecodedTrack decoded = DecodeFields(recovered.cells, options, Positions{&recovered});
    decoded.bCut = recovered.bCut;
    if (options.fClock != ClockSetting::Both || AllFieldsGood(decoded)) {
        return decoded;
    }
    // Something was read badly: the slow setting's good sectors that the
    // fast one did not read good are added (the fast setting's cells go
    // first); then those whose ID field the fast one did not read at all and
    // whose data field the slow one read badly, so that their copies are
    // kept for recovery.
    recovered = Recovered{};
    recovered = RecoverCells(flux, options, SLOW_LOOP, true);
    DecodedTrack slow = DecodeFields(recovered.cells, options, Positions{&recovered});
    std::vector<DecodedSector> added;
    auto take = [&](bool bGood) {
        for (DecodedSector& sector : slow.sectors) {
            if (!sector.bIdCrcGood || !sector.bHasData || sector.bDataCrcGood != bGood) {
                continue;
            }
            bool bHad = std::any_of(
                decoded.sectors.begin(), decoded.sectors.end(), [&](const DecodedSector& s) {
                    return s.bIdCrcGood && (s.bDataCrcGood || !bGood) && SameId(s, sector);
                });
            bool bAdded = std::any_of(added.begin(), added.end(),
                                      [&](const DecodedSector& s) { return SameId(s, sector); });
            if (!bHad && !bAdded) {
                added.push_back(std::move(sector));
            }
        }
    };
    take(true);
    take(false);
    decoded.sectors.insert(decoded.sectors.end(), std::make_move_iterator(added.begin()),
                           std::make_move_iterator(added.end()));
    return decoded;
}

namespace {

// The clocks a recovery decodes a field with: the two settings, then a
// slower and a quicker loop, smoothed as the slow setting is; last a slower
// one still that never catches up: under heavy jitter one transition put in
// the cell beside its own makes an interval MFM does not make, and the
// quicker catch-up after it often slips the clock by a cell.
struct RecoveryClock {
    LoopGains gains;
    bool bSmooth;
};
constexpr RecoveryClock RECOVERY_CLOCK_TABLE[RECOVERY_CLOCKS] = {
    {FAST_LOOP, false},
    {SLOW_LOOP, true},
    {{.dPhase = 0.1, .dPeriod = 0.005}, true},
    {{.dPhase = 0.35, .dPeriod = 0.02}, true},
    {{.dPhase = 0.1, .dPeriod = 0.005, .bCatchUp = false}, true},
};

} // namespace

std::vector<uint8_t> FluxCells(const Flux& flux, const DecodeOptions& options, std::size_t nClock,
                               std::vector<float>* pSoft) {
    const RecoveryClock& clock = RECOVERY_CLOCK_TABLE[std::min(nClock, RECOVERY_CLOCKS - 1)];
    Recovered recovered = RecoverCells(flux, options, clock.gains, clock.bSmooth, pSoft != nullptr);
    if (pSoft != nullptr) {
        *pSoft = std::move(recovered.soft);
    }
    return std::move(recovered.cells);
}

DecodedTrack DecodeCells(std::span<const uint8_t> cells, const DecodeOptions& options) {
    return DecodeFields(cells, options, Positions{});
}

// --- Each sector's good copy

void TrackSectors::Add(const DecodedTrack& decoded) {
    if (decoded.nIdMarks > 0) {
        bAnyIdMark = true;
    }
    for (const DecodedSector& sector : decoded.sectors) {
        if (!sector.bIdCrcGood || sector.nCylinder != nCylinder || sector.nHead != nHead) {
            continue;
        }
        Kept& kept = sectors[sector.nSector];
        kept.bSeen = true;
        if (!sector.bHasData || kept.bGood) {
            continue;
        }
        kept.bHadData = true;
        kept.bGood = sector.bDataCrcGood;
        kept.bDeleted = sector.bDeleted;
        kept.nSizeCode = sector.nSizeCode;
        kept.data = sector.data;
    }
}

void TrackSectors::AddRecovered(uint8_t nSector, std::span<const uint8_t> data, bool bDeleted) {
    Kept& kept = sectors[nSector];
    if (kept.bGood || !kept.bHadData) {
        return;
    }
    kept.bGood = true;
    kept.bDeleted = bDeleted;
    kept.data.assign(data.begin(), data.end());
}

void TrackSectors::Clear() {
    bAnyIdMark = false;
    for (Kept& kept : sectors) {
        kept = Kept{};
    }
}

SectorState TrackSectors::State(uint8_t nSector) const {
    const Kept& kept = sectors[nSector];
    if (kept.bGood) {
        return SectorState::Good;
    }
    if (kept.bSeen) {
        return kept.bHadData ? SectorState::BadData : SectorState::NoData;
    }
    return bAnyIdMark ? SectorState::NotFound : SectorState::NoIds;
}

const std::vector<uint8_t>& TrackSectors::Data(uint8_t nSector) const {
    return sectors[nSector].data;
}

bool TrackSectors::AllGood(uint8_t nFirst, uint8_t nLast) const {
    for (unsigned n = nFirst; n <= nLast; ++n) {
        if (!sectors[n].bGood) {
            return false;
        }
    }
    return true;
}

} // namespace mfm
