// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/greaseweazle/emulator/medium.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

#include "disk/geometry.h"
#include "disk/mfm/mfm.h"

namespace gwemu {

namespace {

// The cells before a data field's first data byte: A1 A1 A1 and the mark.
constexpr std::size_t DATA_MARK_CELLS = 4 * 16;

bool Matches(int nRule, int nValue) {
    return nRule == ANY || nRule == nValue;
}

// The last rule that names this sector, or none.
const SectorFault* FaultOf(const Config& config, int nCylinder, int nHead, int nSector) {
    const SectorFault* pFound = nullptr;
    for (const SectorFault& fault : config.sectorFaults) {
        if (Matches(fault.nCylinder, nCylinder) && Matches(fault.nHead, nHead) &&
            Matches(fault.nSector, nSector)) {
            pFound = &fault;
        }
    }
    return pFound;
}

// Faults that are the same on every pass go into the layout itself.
bool IsPassFault(const SectorFault& fault) {
    return fault.kind == SectorFaultKind::Weak ||
           (fault.kind == SectorFaultKind::BadData && (fault.nPasses >= 0 || fault.dPercent >= 0));
}

// A layout's gaps, in bytes of 4E (the sync bytes are 00). The layouts
// other than tolvex's name every one of them, so that none follows a change
// to tolvex's own.
struct Gaps {
    std::size_t nGap4a;     // from the index
    bool bIndexMark;        // an IAM after gap 4a
    std::size_t nGap1;      // after the IAM
    std::size_t nSyncBytes; // before each field's A1 A1 A1
    std::size_t nGap2;      // from an ID field to its data field
    std::size_t nGap3;      // after a data field
};

// Another emulator's SAM layout.
constexpr Gaps EMULATOR_GAPS = {
    .nGap4a = 60, .bIndexMark = false, .nGap1 = 0, .nSyncBytes = 12, .nGap2 = 22, .nGap3 = 24};
// A PC tool's 800 KB format.
constexpr Gaps PC_GAPS = {
    .nGap4a = 80, .bIndexMark = true, .nGap1 = 50, .nSyncBytes = 12, .nGap2 = 22, .nGap3 = 30};

void SetGaps(const Gaps& gaps, mfm::TrackLayout* pTrack) {
    pTrack->nGap4a = gaps.nGap4a;
    pTrack->bIndexMark = gaps.bIndexMark;
    pTrack->nGap1 = gaps.nGap1;
    pTrack->nSyncBytes = gaps.nSyncBytes;
    pTrack->nGap2 = gaps.nGap2;
    pTrack->nGap3 = gaps.nGap3;
}

mfm::TrackLayout LayoutOf(Layout layout, int nCylinder, int nHead,
                          std::span<const uint8_t> trackData) {
    mfm::TrackLayout track =
        mfm::SamLayout(static_cast<uint8_t>(nCylinder), static_cast<uint8_t>(nHead), trackData);
    switch (layout) {
    case Layout::Tolvex:
        break; // SamLayout's gaps
    case Layout::Emulator:
        SetGaps(EMULATOR_GAPS, &track);
        break;
    case Layout::Pc:
        SetGaps(PC_GAPS, &track);
        break;
    }
    track.nTrackBytes = mfm::TRACK_BYTES;
    return track;
}

void AppendPositions(std::span<const uint8_t> cells, std::vector<double>* pPositions) {
    std::size_t nCells = std::min(cells.size(), mfm::TRACK_CELLS);
    for (std::size_t i = 0; i < nCells; ++i) {
        if (cells[i]) {
            pPositions->push_back((static_cast<double>(i) + 0.5) * CELL_SECONDS);
        }
    }
}

} // namespace

double Rotation::Rate(double dSeconds) const {
    return 1 + dError +
           dDrift * std::sin(2 * std::numbers::pi * dSeconds / dDriftPeriod + dDriftPhase);
}

Medium::Medium(const Config& config, const std::vector<uint8_t>& image, uint32_t nSeed)
    : config(config), image(image), random(nSeed) {}

Medium::Side& Medium::SideAt(int nCylinder, int nHead) {
    int nKey = nCylinder * 2 + nHead;
    auto found = sides.find(nKey);
    if (found != sides.end()) {
        return found->second;
    }
    Side& side = sides[nKey];
    Format(nCylinder, nHead, &side);
    return side;
}

void Medium::Format(int nCylinder, int nHead, Side* pSide) {
    if (nCylinder < 0 || nCylinder >= disk::SAM_TRACKS) {
        return; // beyond the formatted tracks: no flux
    }
    for (const TrackFault& fault : config.trackFaults) {
        if (Matches(fault.nCylinder, nCylinder) && Matches(fault.nHead, nHead)) {
            pSide->bNoise = fault.bNoise;
            return;
        }
    }
    std::span<const uint8_t> trackData(image.data() + disk::SectorOffset(nCylinder, nHead, 1),
                                       disk::SAM_TRACK_SIDE_BYTES);
    mfm::TrackLayout layout = LayoutOf(config.layout, nCylinder, nHead, trackData);
    std::vector<const SectorFault*> passFaults(layout.sectors.size(), nullptr);
    for (std::size_t i = 0; i < layout.sectors.size(); ++i) {
        mfm::SectorLayout& sector = layout.sectors[i];
        const SectorFault* pFault = FaultOf(config, nCylinder, nHead, sector.nSector);
        if (pFault == nullptr) {
            continue;
        }
        if (IsPassFault(*pFault)) {
            passFaults[i] = pFault;
            continue;
        }
        sector.bBadDataCrc = pFault->kind == SectorFaultKind::BadData;
        sector.bBadIdCrc = pFault->kind == SectorFaultKind::BadId;
        sector.bIdField = pFault->kind != SectorFaultKind::NoId;
        sector.bDataField = pFault->kind != SectorFaultKind::NoData;
    }
    mfm::EncodedTrack track = mfm::EncodeTrack(layout);
    for (std::size_t i = 0; i < layout.sectors.size(); ++i) {
        if (passFaults[i] == nullptr) {
            continue;
        }
        const mfm::SectorCells& place = track.places[i];
        PassFault fault;
        fault.pFault = passFaults[i];
        std::size_t nFirst = place.nIdCell != 0 ? place.nIdCell : place.nDataCell;
        fault.dFieldsStart = static_cast<double>(nFirst) * CELL_SECONDS;
        fault.dFieldsEnd = static_cast<double>(place.nDataEndCell) * CELL_SECONDS;
        if (fault.pFault->kind == SectorFaultKind::BadData) {
            // The same track with this field's CRC wrong: its cells, and the
            // clock cell after them, replace the good ones on a bad pass.
            mfm::TrackLayout bad = layout;
            bad.sectors[i].bBadDataCrc = true;
            mfm::EncodedTrack badTrack = mfm::EncodeTrack(bad);
            fault.nFirstCell = place.nDataCell;
            fault.nEndCell = std::min(place.nDataEndCell + 1, badTrack.cells.size());
            fault.badCells.assign(badTrack.cells.begin() + fault.nFirstCell,
                                  badTrack.cells.begin() + fault.nEndCell);
        } else {
            fault.nFirstCell = place.nDataCell + DATA_MARK_CELLS + 16 * fault.pFault->nOffset;
            fault.nEndCell = fault.nFirstCell + 16 * fault.pFault->nLength;
        }
        pSide->faults.push_back(std::move(fault));
    }
    pSide->cells = std::move(track.cells);
}

// New data bytes, MFM-encoded, over the weak cells; the clock cells at both
// ends follow the data bits beside them.
void Medium::MakeWeak(const PassFault& fault, std::vector<uint8_t>* pCells) {
    std::vector<uint8_t>& cells = *pCells;
    if (fault.nFirstCell == 0 || fault.nEndCell + 1 >= cells.size()) {
        return;
    }
    bool bLast = cells[fault.nFirstCell - 1] != 0;
    for (std::size_t nCell = fault.nFirstCell; nCell < fault.nEndCell; nCell += 16) {
        unsigned nByte = random() & 0xFF;
        for (int nBit = 0; nBit < 8; ++nBit) {
            bool bData = (nByte >> (7 - nBit)) & 1;
            cells[nCell + 2 * nBit] = !bLast && !bData;
            cells[nCell + 2 * nBit + 1] = bData;
            bLast = bData;
        }
    }
    cells[fault.nEndCell] = !bLast && !cells[fault.nEndCell + 1];
}

void Medium::Revolution(int nCylinder, int nHead, std::vector<double>* pPositions) {
    Side& side = SideAt(nCylinder, nHead);
    pPositions->clear();
    if (side.bWritten) {
        *pPositions = side.positions;
        return;
    }
    if (side.bNoise) {
        // Transitions at random intervals of 1 to 12 us: no clock, no sync.
        std::uniform_real_distribution<double> interval(1e-6, 12e-6);
        for (double dAt = interval(random); dAt < REVOLUTION_SECONDS; dAt += interval(random)) {
            pPositions->push_back(dAt);
        }
        return;
    }
    if (side.faults.empty()) {
        AppendPositions(side.cells, pPositions);
        return;
    }
    passCells = side.cells;
    for (PassFault& fault : side.faults) {
        if (fault.pFault->kind == SectorFaultKind::Weak) {
            MakeWeak(fault, &passCells);
            continue;
        }
        fault.bBadThisPass =
            fault.pFault->nPasses >= 0
                ? fault.nPasses < fault.pFault->nPasses
                : std::uniform_real_distribution<double>(0, 100)(random) < fault.pFault->dPercent;
        if (fault.bBadThisPass) {
            std::copy(fault.badCells.begin(), fault.badCells.end(),
                      passCells.begin() + fault.nFirstCell);
        }
    }
    AppendPositions(passCells, pPositions);
}

void Medium::Passed(int nCylinder, int nHead, double dFrom, double dTo) {
    Side& side = SideAt(nCylinder, nHead);
    for (PassFault& fault : side.faults) {
        if (fault.dFieldsStart >= dFrom && fault.dFieldsEnd <= dTo) {
            ++fault.nPasses;
        }
    }
}

void Medium::Write(int nCylinder, int nHead, double dStart, double dEnd,
                   const std::vector<double>& positions) {
    Side& side = SideAt(nCylinder, nHead);
    if (!side.bWritten) {
        // What was formatted becomes plain flux; the faults of its passes go.
        std::vector<double> old;
        if (!side.cells.empty()) {
            AppendPositions(side.cells, &old);
        } else if (side.bNoise) {
            Revolution(nCylinder, nHead, &old);
        }
        side.positions = std::move(old);
        side.bWritten = true;
        side.cells.clear();
        side.faults.clear();
    }
    std::vector<double> track;
    auto wrap = [](double dAt) { return std::fmod(dAt, REVOLUTION_SECONDS); };
    if (dEnd - dStart >= REVOLUTION_SECONDS) {
        for (double dAt : positions) {
            if (dAt >= dEnd - REVOLUTION_SECONDS) {
                track.push_back(wrap(dAt));
            }
        }
    } else {
        // The old flux outside [dStart, dEnd), taking the wrap past the index.
        for (double dAt : side.positions) {
            bool bOverwritten =
                (dAt >= dStart && dAt < dEnd) ||
                (dAt + REVOLUTION_SECONDS >= dStart && dAt + REVOLUTION_SECONDS < dEnd);
            if (!bOverwritten) {
                track.push_back(dAt);
            }
        }
        for (double dAt : positions) {
            track.push_back(wrap(dAt));
        }
    }
    std::sort(track.begin(), track.end());
    side.positions = std::move(track);
}

} // namespace gwemu
