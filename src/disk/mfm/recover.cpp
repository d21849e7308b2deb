// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/mfm/recover.h"

#include <algorithm>
#include <array>

namespace mfm {

namespace {

constexpr std::size_t CELLS_PER_BYTE = 16;
constexpr std::size_t CRC_BYTES = 2;
constexpr uint8_t SYNC_BYTES[3] = {0xA1, 0xA1, 0xA1};
// A copy starts this many bytes before the field's first A1 (inside the run
// of zeros before it, where the restarted clock locks) and ends this many
// after its CRC.
constexpr std::size_t LEAD_BYTES = 8;
constexpr std::size_t TAIL_BYTES = 2;
// The copy's time is taken this much longer than nominal, for a slow drive.
constexpr double SLOW_MARGIN = 1.25;
// The A1 A1 A1 of the field is looked for this far into the copy's cells.
constexpr std::size_t SYNC_SEARCH_CELLS = (LEAD_BYTES + 8) * CELLS_PER_BYTE;

// The cells of a field from its mark to the end of its CRC, as one decode
// of one copy gave them, with how many clock cells broke the MFM rule.
struct FieldCells {
    std::vector<uint8_t> cells;
    std::size_t nViolations = 0;
};

std::size_t FieldCellCount(uint8_t nSizeCode) {
    return (1 + SectorBytes(nSizeCode) + CRC_BYTES) * CELLS_PER_BYTE;
}

// The clock cells that break the rule (a clock cell is 1 exactly between
// two 0 data bits). The bit before the mark is A1's last, a 1.
std::size_t Violations(std::span<const uint8_t> cells) {
    std::size_t nCount = 0;
    uint8_t nPrevious = 1;
    for (std::size_t n = 0; n + 1 < cells.size(); n += 2) {
        uint8_t nData = cells[n + 1];
        uint8_t nClock = (nPrevious == 0 && nData == 0) ? 1 : 0;
        nCount += cells[n] != nClock ? 1 : 0;
        nPrevious = nData;
    }
    return nCount;
}

// The mark and the bytes after it, from the field's cells.
std::vector<uint8_t> BytesOf(std::span<const uint8_t> cells) {
    std::vector<uint8_t> bytes(cells.size() / CELLS_PER_BYTE);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        unsigned nByte = 0;
        for (std::size_t k = 1; k < CELLS_PER_BYTE; k += 2) {
            nByte = (nByte << 1) | cells[n * CELLS_PER_BYTE + k];
        }
        bytes[n] = static_cast<uint8_t>(nByte);
    }
    return bytes;
}

// Finds the field in a decode of a copy: the first A1 A1 A1 near the start
// followed by a data mark (or, when no mark reads as one, the first A1 A1
// A1: a vote may mend the mark). False when there is none, or the cells end
// inside the field.
bool FindField(std::span<const uint8_t> cells, uint8_t nSizeCode, FieldCells* pField) {
    constexpr uint64_t THREE_SYNCS =
        (uint64_t{SYNC_A1} << 32) | (uint64_t{SYNC_A1} << 16) | SYNC_A1;
    constexpr uint64_t MASK = (uint64_t{1} << 48) - 1;
    const std::size_t nLength = FieldCellCount(nSizeCode);
    uint64_t nShift = 0;
    std::size_t nFirst = 0;
    bool bFirst = false;
    for (std::size_t n = 0; n < cells.size() && n < SYNC_SEARCH_CELLS; ++n) {
        nShift = ((nShift << 1) | cells[n]) & MASK;
        if (nShift != THREE_SYNCS || cells.size() - (n + 1) < nLength) {
            continue;
        }
        std::span<const uint8_t> field = cells.subspan(n + 1, nLength);
        uint8_t nMark = BytesOf(field.first(CELLS_PER_BYTE))[0];
        if (nMark == MARK_DATA || nMark == MARK_DELETED) {
            nFirst = n + 1;
            bFirst = true;
            break;
        }
        if (!bFirst) {
            nFirst = n + 1;
            bFirst = true;
        }
    }
    if (!bFirst) {
        return false;
    }
    pField->cells.assign(cells.begin() + static_cast<std::ptrdiff_t>(nFirst),
                         cells.begin() + static_cast<std::ptrdiff_t>(nFirst + nLength));
    pField->nViolations = Violations(pField->cells);
    return true;
}

// The field's data when its cells are a good field: a data mark, its CRC
// good, and every clock cell by the rule.
bool IsGoodField(const FieldCells& field, RecoveredField* pOut) {
    if (field.nViolations != 0) {
        return false;
    }
    std::vector<uint8_t> bytes = BytesOf(field.cells);
    uint8_t nMark = bytes[0];
    if (nMark != MARK_DATA && nMark != MARK_DELETED) {
        return false;
    }
    if (Crc16(bytes, Crc16(SYNC_BYTES, sizeof SYNC_BYTES)) != 0) {
        return false;
    }
    pOut->bDeleted = nMark == MARK_DELETED;
    pOut->data.assign(bytes.begin() + 1, bytes.end() - CRC_BYTES);
    return true;
}

// The cell-by-cell majority of the fields; a tie goes to the field given
// first (the one that keeps the rule best).
FieldCells Vote(const std::vector<const FieldCells*>& fields) {
    FieldCells out;
    const std::size_t nLength = fields[0]->cells.size();
    out.cells.resize(nLength);
    const std::size_t nCount = fields.size();
    for (std::size_t n = 0; n < nLength; ++n) {
        std::size_t nOnes = 0;
        for (const FieldCells* pField : fields) {
            nOnes += pField->cells[n];
        }
        out.cells[n] = nOnes * 2 > nCount ? 1 : nOnes * 2 < nCount ? 0 : fields[0]->cells[n];
    }
    out.nViolations = Violations(out.cells);
    return out;
}

} // namespace

FieldFlux CutField(const Flux& flux, const DecodedSector& sector, const DecodeOptions& options) {
    FieldFlux copy;
    copy.dSampleHz = flux.dSampleHz;
    copy.nSizeCode = sector.nSizeCode;
    if (!sector.bHasData) {
        return copy;
    }
    const double dCellTicks = options.dCellSeconds * flux.dSampleHz;
    const double dLead = static_cast<double>(LEAD_BYTES * CELLS_PER_BYTE) * dCellTicks;
    const double dLength =
        static_cast<double>(
            (3 * CELLS_PER_BYTE + FieldCellCount(sector.nSizeCode) + TAIL_BYTES * CELLS_PER_BYTE)) *
        dCellTicks * SLOW_MARGIN;
    const double dFrom = static_cast<double>(sector.nDataTick) - dLead;
    const double dTo = static_cast<double>(sector.nDataTick) + dLength;
    double dAt = 0;
    for (uint32_t nInterval : flux.intervals) {
        dAt += nInterval;
        if (dAt > dTo || copy.intervals.size() >= FieldCopies::MAX_FIELD_INTERVALS) {
            break;
        }
        if (dAt >= dFrom) {
            copy.intervals.push_back(static_cast<uint16_t>(std::min<uint32_t>(nInterval, 65535)));
        }
    }
    return copy;
}

RecoveredField RecoverField(std::span<const FieldFlux> copies, const DecodeOptions& options) {
    RecoveredField out;
    // Each copy decoded with each setting; the better of its two decodes
    // (the fewer clock cells against the rule) is its vote.
    std::vector<FieldCells> decodes;
    std::vector<std::size_t> best; // per copy, its better decode in decodes
    uint8_t nSizeCode = copies.empty() ? 0 : copies[0].nSizeCode;
    for (const FieldFlux& copy : copies) {
        if (copy.nSizeCode != nSizeCode || copy.intervals.empty()) {
            continue;
        }
        Flux flux{.dSampleHz = copy.dSampleHz,
                  .intervals = std::vector<uint32_t>(copy.intervals.begin(), copy.intervals.end()),
                  .indexes = {}};
        std::size_t nBest = decodes.size();
        for (ClockSetting fClock : {ClockSetting::Fast, ClockSetting::Slow}) {
            FieldCells field;
            if (!FindField(FluxCells(flux, options, fClock), nSizeCode, &field)) {
                continue;
            }
            if (IsGoodField(field, &out)) {
                out.fHow = Recovery::Resynced;
                return out;
            }
            decodes.push_back(std::move(field));
            if (nBest == decodes.size() - 1 ||
                decodes.back().nViolations < decodes[nBest].nViolations) {
                nBest = decodes.size() - 1;
            }
        }
        if (nBest < decodes.size()) {
            best.push_back(nBest);
        }
    }
    if (decodes.empty()) {
        return out;
    }
    // The copies in the order of how well they keep the rule.
    std::sort(best.begin(), best.end(), [&](std::size_t a, std::size_t b) {
        return decodes[a].nViolations < decodes[b].nViolations;
    });
    std::vector<const FieldCells*> bestFields;
    for (std::size_t n : best) {
        bestFields.push_back(&decodes[n]);
    }
    if (bestFields.size() >= 3) {
        FieldCells voted = Vote(bestFields);
        if (IsGoodField(voted, &out)) {
            out.fHow = Recovery::Voted;
            return out;
        }
        // Every decode of every copy, the better ones first.
        std::vector<const FieldCells*> all = bestFields;
        for (const FieldCells& field : decodes) {
            if (std::find(all.begin(), all.end(), &field) == all.end()) {
                all.push_back(&field);
            }
        }
        FieldCells votedAll = Vote(all);
        if (IsGoodField(votedAll, &out)) {
            out.fHow = Recovery::Voted;
            return out;
        }
        std::vector<uint8_t> bytes = BytesOf(voted.cells);
        out.data.assign(bytes.begin() + 1, bytes.end() - CRC_BYTES);
        return out;
    }
    std::vector<uint8_t> bytes = BytesOf(bestFields[0]->cells);
    out.data.assign(bytes.begin() + 1, bytes.end() - CRC_BYTES);
    return out;
}

void FieldCopies::Keep(const Flux& flux, const DecodedTrack& decoded, const TrackSectors& sectors,
                       const DecodeOptions& options) {
    for (const DecodedSector& sector : decoded.sectors) {
        if (!sector.bIdCrcGood || sector.bOtherTrack || !sector.bHasData || sector.bDataCrcGood ||
            sectors.State(sector.nSector) == SectorState::Good) {
            continue;
        }
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& entry) { return entry.nSector == sector.nSector; });
        if (it == entries.end()) {
            if (entries.size() >= SECTORS) {
                continue;
            }
            entries.push_back({.nSector = sector.nSector});
            it = entries.end() - 1;
        }
        FieldFlux copy = CutField(flux, sector, options);
        if (copy.intervals.empty()) {
            continue;
        }
        if (it->copies.size() < COPIES) {
            it->copies.push_back(std::move(copy));
        } else {
            it->copies[it->nNext] = std::move(copy);
            it->nNext = (it->nNext + 1) % COPIES;
        }
        it->bTried = false;
    }
}

const RecoveredField& FieldCopies::Recover(uint8_t nSector, const DecodeOptions& options) {
    static const RecoveredField NONE;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& entry) { return entry.nSector == nSector; });
    if (it == entries.end()) {
        return NONE;
    }
    if (!it->bTried) {
        it->result = RecoverField(it->copies, options);
        it->bTried = true;
    }
    return it->result;
}

std::size_t FieldCopies::Bytes() const {
    std::size_t nBytes = 0;
    for (const Entry& entry : entries) {
        for (const FieldFlux& copy : entry.copies) {
            nBytes += copy.intervals.capacity() * sizeof(uint16_t);
        }
    }
    return nBytes;
}

} // namespace mfm
