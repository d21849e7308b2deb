// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/mfm/recover.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace mfm {

namespace {

constexpr std::size_t CRC_BYTES = 2;
constexpr uint8_t SYNC_BYTES[3] = {0xA1, 0xA1, 0xA1};
// A copy starts this many bytes before the field's first A1 (inside the run
// of zeros before it, where the restarted clock locks) and ends this many
// after its CRC.
constexpr std::size_t LEAD_BYTES = 8;
constexpr std::size_t TAIL_BYTES = 2;
// The copy's time is taken this much longer than nominal, for a slow drive.
constexpr double SLOW_MARGIN = 1.25;
// The A1 A1 A1 of the field is looked for this far into the copy's cells
// and the slack's.
constexpr std::size_t SYNC_SEARCH_CELLS = (LEAD_BYTES + 8) * CELLS_PER_BYTE;
// A decode of a copy places the field by its syncs with at most this many
// of their 48 cells wrong: two transitions each in the cell beside its own.
// Any other place, a cell or a sync off, has 6 and more wrong.
constexpr int SYNC_CELLS_WRONG_MAX = 4;
// A decode's cells this near a clock cell against the rule have no say in
// a vote (a byte of cells either side).
constexpr std::size_t CLEAN_CELLS = 16;
// How likely a transition is in a cell, kept in steps of 1/128: up to two.
constexpr float SOFT_STEPS = 128;
// A decode votes where it keeps the rule when it breaks the rule at most
// this many times as often as the copies' median best decode, and this many
// times more.
constexpr std::size_t VOTER_VIOLATIONS_PER_TYPICAL = 4;
constexpr std::size_t VOTER_VIOLATIONS_SPARE = 16;
// A field cut where it should be may be this far off (of a revolution):
// the speed wobbling within a revolution moves it.
constexpr double PLACE_SLACK = 0.01;

// The cells of a field from its mark to the end of its CRC, as one decode
// of one copy gave them, with how many clock cells broke the MFM rule.
struct FieldCells {
    std::vector<uint8_t> cells;
    // Per cell, how likely a transition is in it, in SOFT_STEPS steps to one
    // (a cell may hold a transition and a part of the next one's).
    std::vector<uint8_t> soft;
    std::size_t nViolations = 0;
    std::size_t nCopy = 0; // the copy it is a decode of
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

// Finds the field in a decode of a copy: the place within nSearchCells
// where A1 A1 A1 and a data mark are, the syncs' cells matched with up to
// SYNC_CELLS_WRONG_MAX of them wrong (a transition of the sync put in the
// cell beside its own, by jitter: the syncs only place the field, their
// bytes are known), the fewest wrong first, then the earliest. False when
// there is none, or the cells end inside the field.
bool FindField(std::span<const uint8_t> cells, std::span<const float> soft, uint8_t nSizeCode,
               std::size_t nSearchCells, FieldCells* pField) {
    constexpr uint64_t THREE_SYNCS =
        (uint64_t{SYNC_A1} << 32) | (uint64_t{SYNC_A1} << 16) | SYNC_A1;
    constexpr std::size_t SYNC_CELLS = 3 * CELLS_PER_BYTE;
    constexpr uint64_t MASK = (uint64_t{1} << SYNC_CELLS) - 1;
    const std::size_t nLength = FieldCellCount(nSizeCode);
    uint64_t nShift = 0;
    std::size_t nFirst = 0;
    int nFewestWrong = SYNC_CELLS_WRONG_MAX + 1;
    for (std::size_t n = 0; n < cells.size() && n < nSearchCells && nFewestWrong > 0; ++n) {
        nShift = ((nShift << 1) | cells[n]) & MASK;
        if (n + 1 < SYNC_CELLS || cells.size() - (n + 1) < nLength) {
            continue;
        }
        const int nWrong = std::popcount(nShift ^ THREE_SYNCS);
        if (nWrong >= nFewestWrong) {
            continue;
        }
        uint8_t nMark = BytesOf(cells.subspan(n + 1, CELLS_PER_BYTE))[0];
        if (nMark == MARK_DATA || nMark == MARK_DELETED) {
            nFirst = n + 1;
            nFewestWrong = nWrong;
        }
    }
    const bool bFound = nFewestWrong <= SYNC_CELLS_WRONG_MAX;
    if (!bFound) {
        return false;
    }
    pField->cells.assign(cells.begin() + static_cast<std::ptrdiff_t>(nFirst),
                         cells.begin() + static_cast<std::ptrdiff_t>(nFirst + nLength));
    pField->soft.resize(nLength);
    for (std::size_t n = 0; n < nLength; ++n) {
        pField->soft[n] = static_cast<uint8_t>(
            std::lround(std::clamp(soft[nFirst + n] * SOFT_STEPS, 0.0f, 255.0f)));
    }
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

// The cell-by-cell majority of the fields: of their cells, or (bSoft) of
// how likely each says a transition is, so that a transition near the edge
// of its cell weighs less. A tie goes to the field given first (the one
// that keeps the rule best).
FieldCells Vote(const std::vector<const FieldCells*>& fields, bool bSoft) {
    FieldCells out;
    const std::size_t nLength = fields[0]->cells.size();
    out.cells.resize(nLength);
    const double dHalf = static_cast<double>(fields.size()) / 2;
    for (std::size_t n = 0; n < nLength; ++n) {
        double dOnes = 0;
        for (const FieldCells* pField : fields) {
            dOnes += bSoft ? pField->soft[n] / SOFT_STEPS : pField->cells[n];
        }
        out.cells[n] = dOnes > dHalf ? 1 : dOnes < dHalf ? 0 : fields[0]->cells[n];
    }
    out.nViolations = Violations(out.cells);
    return out;
}

// The clock cells of a field's decode that break the rule. Near one (within
// CLEAN_CELLS) a transition was put in the wrong cell, or the clock slipped
// there and the cells after it are all off.
std::vector<uint32_t> ViolationCells(std::span<const uint8_t> cells) {
    std::vector<uint32_t> broken;
    uint8_t nPrevious = 1;
    for (std::size_t n = 0; n + 1 < cells.size(); n += 2) {
        uint8_t nData = cells[n + 1];
        uint8_t nClock = (nPrevious == 0 && nData == 0) ? 1 : 0;
        if (cells[n] != nClock) {
            broken.push_back(static_cast<uint32_t>(n));
        }
        nPrevious = nData;
    }
    return broken;
}

// The vote of the decodes of every copy that keep the clock rule about as
// well as a copy does (at most VOTER_VIOLATIONS_PER_TYPICAL times the
// median of the copies' best decodes, and VOTER_VIOLATIONS_SPARE more: a
// clock that slipped breaks the rule on every other cell or so from there
// on), each cell by the decodes that keep the rule near it (ViolationCells):
// per copy, the mean of how likely its clean decodes say a transition is;
// then the mean of the copies that have one, a transition when it is above
// a half. A cell that no such decode keeps clean goes by the mean of them
// all.
FieldCells VoteWhereClean(const std::vector<FieldCells>& allDecodes,
                          const std::vector<const FieldCells*>& bestFields) {
    const std::size_t nCopies = bestFields.size();
    std::vector<std::size_t> bestViolations;
    for (const FieldCells* pField : bestFields) {
        bestViolations.push_back(pField->nViolations);
    }
    std::nth_element(bestViolations.begin(), bestViolations.begin() + nCopies / 2,
                     bestViolations.end());
    const std::size_t nMost =
        VOTER_VIOLATIONS_PER_TYPICAL * bestViolations[nCopies / 2] + VOTER_VIOLATIONS_SPARE;
    std::vector<const FieldCells*> decodes;
    for (const FieldCells& field : allDecodes) {
        if (field.nViolations <= nMost) {
            decodes.push_back(&field);
        }
    }
    FieldCells out;
    const std::size_t nLength = allDecodes[0].cells.size();
    out.cells.resize(nLength);
    if (decodes.empty()) {
        return out;
    }
    std::vector<std::vector<uint32_t>> violations;
    for (const FieldCells* pField : decodes) {
        violations.push_back(ViolationCells(pField->cells));
    }
    std::vector<std::size_t> next(decodes.size(), 0);
    std::vector<double> sums(nCopies);
    std::vector<int> counts(nCopies);
    for (std::size_t n = 0; n < nLength; ++n) {
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        double dAll = 0;
        for (std::size_t k = 0; k < decodes.size(); ++k) {
            const double dSoft = decodes[k]->soft[n] / SOFT_STEPS;
            dAll += dSoft;
            // The first rule broken that is not before this cell's reach.
            const std::vector<uint32_t>& broken = violations[k];
            while (next[k] < broken.size() && broken[next[k]] + CLEAN_CELLS < n) {
                ++next[k];
            }
            if (next[k] == broken.size() || broken[next[k]] > n + CLEAN_CELLS) {
                sums[decodes[k]->nCopy] += dSoft;
                ++counts[decodes[k]->nCopy];
            }
        }
        double dSum = 0;
        int nClean = 0;
        for (std::size_t k = 0; k < nCopies; ++k) {
            if (counts[k] > 0) {
                dSum += sums[k] / counts[k];
                ++nClean;
            }
        }
        const double dMean =
            nClean > 0 ? dSum / nClean : dAll / static_cast<double>(decodes.size());
        out.cells[n] = dMean > 0.5 ? 1 : 0;
    }
    out.nViolations = Violations(out.cells);
    return out;
}

// CutField from the intervals that forEach gives, one at a time, to a
// function that returns false to have no more.
template <typename ForEach>
FieldFlux CutFrom(ForEach forEach, double dSampleHz, double dTick, double dSlackTicks,
                  uint8_t nSizeCode, const DecodeOptions& options) {
    FieldFlux copy;
    copy.dSampleHz = dSampleHz;
    copy.nSizeCode = nSizeCode;
    const double dCellTicks = options.dCellSeconds * dSampleHz;
    if (!(dCellTicks > 0)) {
        return copy;
    }
    const double dLead = static_cast<double>(LEAD_BYTES * CELLS_PER_BYTE) * dCellTicks;
    const double dLength = static_cast<double>((3 * CELLS_PER_BYTE + FieldCellCount(nSizeCode) +
                                                TAIL_BYTES * CELLS_PER_BYTE)) *
                           dCellTicks * SLOW_MARGIN;
    copy.nSearchCells =
        SYNC_SEARCH_CELLS + static_cast<std::size_t>(2 * dSlackTicks / dCellTicks * SLOW_MARGIN);
    const double dFrom = dTick - dSlackTicks - dLead;
    const double dTo = dTick + dSlackTicks + dLength;
    double dAt = 0;
    forEach([&](uint32_t nInterval) {
        dAt += nInterval;
        if (dAt > dTo || copy.intervals.size() >= FieldCopies::MAX_FIELD_INTERVALS) {
            return false;
        }
        if (dAt >= dFrom) {
            copy.intervals.push_back(static_cast<uint16_t>(std::min<uint32_t>(nInterval, 65535)));
        }
        return true;
    });
    if (dAt < dTo) {
        copy.intervals.clear(); // the flux ends inside it
    }
    return copy;
}

// A read's flux is kept as 16-bit values: an interval below 65,535 ticks
// is one value; a longer one is as many values of 65,535 as it holds (each
// that many ticks and no transition yet) and the rest.
constexpr uint16_t NO_TRANSITION_YET = 65535;

std::size_t ValuesOf(uint32_t nInterval) {
    return 1 + nInterval / NO_TRANSITION_YET;
}

void AppendInterval(std::vector<uint16_t>& values, uint32_t nInterval) {
    for (; nInterval >= NO_TRANSITION_YET; nInterval -= NO_TRANSITION_YET) {
        values.push_back(NO_TRANSITION_YET);
    }
    values.push_back(static_cast<uint16_t>(nInterval));
}

// True when the decode read some field of the track side badly: an ID
// field, a data field without its ID field, or the data field of a sector
// not held good.
bool ReadSomeFieldBadly(const DecodedTrack& decoded, const TrackSectors& sectors) {
    if (decoded.nOrphanData > 0) {
        return true;
    }
    return std::any_of(decoded.sectors.begin(), decoded.sectors.end(), [&](const DecodedSector& s) {
        return !s.bIdCrcGood || (!s.bOtherTrack && s.bHasData && !s.bDataCrcGood &&
                                 sectors.State(s.nSector) != SectorState::Good);
    });
}

} // namespace

FieldFlux CutField(const Flux& flux, double dTick, double dSlackTicks, uint8_t nSizeCode,
                   const DecodeOptions& options) {
    auto forEach = [&](auto fnTake) {
        for (uint32_t nInterval : flux.intervals) {
            if (!fnTake(nInterval)) {
                return;
            }
        }
    };
    return CutFrom(forEach, flux.dSampleHz, dTick, dSlackTicks, nSizeCode, options);
}

RecoveredField RecoverField(std::span<const FieldFlux> copies, const DecodeOptions& options) {
    RecoveredField out;
    // Each copy decoded with each clock; the best of its decodes (the fewest
    // clock cells against the rule) is its vote in the plain votes.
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
        for (std::size_t nClock = 0; nClock < RECOVERY_CLOCKS; ++nClock) {
            FieldCells field;
            std::vector<float> soft;
            std::vector<uint8_t> cells = FluxCells(flux, options, nClock, &soft);
            if (!FindField(cells, soft, nSizeCode, copy.nSearchCells, &field)) {
                continue;
            }
            field.nCopy = best.size();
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
    // The candidates, the likeliest first: each one judged is another chance
    // for a field with bits wrong to pass (a CRC passes one in 65,536 of
    // them with four or more wrong; it finds every one with three or fewer),
    // so the few judged stop at the first good one. The vote where the
    // decodes keep the rule, then each decode as it is, then the plain votes:
    // at most 1 + COPIES x RECOVERY_CLOCKS + 4 of them.
    if (bestFields.size() >= 2) {
        FieldCells voted = VoteWhereClean(decodes, bestFields);
        if (IsGoodField(voted, &out)) {
            out.fHow = Recovery::Voted;
            return out;
        }
    }
    for (const FieldCells& field : decodes) {
        if (IsGoodField(field, &out)) {
            out.fHow = Recovery::Resynced;
            return out;
        }
    }
    if (bestFields.size() >= 3) {
        // Every decode of every copy, the better ones first.
        std::vector<const FieldCells*> all = bestFields;
        for (const FieldCells& field : decodes) {
            if (std::find(all.begin(), all.end(), &field) == all.end()) {
                all.push_back(&field);
            }
        }
        // The copies' better decodes, then all decodes; soft, then hard.
        FieldCells guess = Vote(bestFields, true);
        for (const auto& [pFields, bSoft] :
             {std::pair{&bestFields, true}, {&bestFields, false}, {&all, true}, {&all, false}}) {
            FieldCells voted = Vote(*pFields, bSoft);
            if (IsGoodField(voted, &out)) {
                out.fHow = Recovery::Voted;
                return out;
            }
        }
        std::vector<uint8_t> bytes = BytesOf(guess.cells);
        out.data.assign(bytes.begin() + 1, bytes.end() - CRC_BYTES);
        return out;
    }
    std::vector<uint8_t> bytes = BytesOf(bestFields[0]->cells);
    out.data.assign(bytes.begin() + 1, bytes.end() - CRC_BYTES);
    return out;
}

void FieldCopies::Keep(const Flux& flux, const DecodedTrack& decoded, const TrackSectors& sectors,
                       [[maybe_unused]] const DecodeOptions& options) {
    Read read;
    read.dSampleHz = flux.dSampleHz;
    read.indexes = flux.indexes;
    // The failing sectors whose data fields the decode found.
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
            entries.push_back({.nSector = sector.nSector, .nSizeCode = sector.nSizeCode});
            it = entries.end() - 1;
        }
        if (it->nSizeCode != sector.nSizeCode) {
            continue;
        }
        const int nRevolution = sector.nRevolution;
        if (nRevolution >= 1 && static_cast<std::size_t>(nRevolution) <= flux.indexes.size()) {
            it->bPlaced = true;
            it->dAfterIndex = static_cast<double>(sector.nDataTick) -
                              static_cast<double>(flux.indexes[nRevolution - 1]);
        }
        read.found.push_back(
            {.nSector = sector.nSector, .nRevolution = nRevolution, .nDataTick = sector.nDataTick});
    }
    const bool bSomeFailing = std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) {
        return sectors.State(entry.nSector) != SectorState::Good;
    });
    if (!bSomeFailing && !ReadSomeFieldBadly(decoded, sectors)) {
        return;
    }
    // The read's flux, as much of it as the bound allows; the oldest reads
    // given up to make room, and those that no longer give any of a
    // sector's COPIES latest copies.
    std::size_t nCount = 0;
    for (uint32_t nInterval : flux.intervals) {
        if (nCount + ValuesOf(nInterval) > MAX_FLUX_VALUES) {
            break;
        }
        nCount += ValuesOf(nInterval);
    }
    while (!reads.empty() && nValues + nCount > MAX_FLUX_VALUES) {
        nValues -= reads.front().values.size();
        reads.pop_front();
    }
    read.values.reserve(nCount);
    for (uint32_t nInterval : flux.intervals) {
        if (read.values.size() + ValuesOf(nInterval) > nCount) {
            break;
        }
        AppendInterval(read.values, nInterval);
    }
    nValues += read.values.size();
    reads.push_back(std::move(read));
    ++nReadsKept;
    auto revolutions = [](const Read& kept) {
        return std::max<std::size_t>(1, kept.indexes.size() > 0 ? kept.indexes.size() - 1 : 0);
    };
    std::size_t nNewer = 0; // the revolutions of the reads after the oldest
    for (std::size_t n = 1; n < reads.size(); ++n) {
        nNewer += revolutions(reads[n]);
    }
    while (reads.size() > 1 && nNewer >= COPIES) {
        nValues -= reads.front().values.size();
        reads.pop_front();
        nNewer -= revolutions(reads.front());
    }
}

RecoveredField FieldCopies::Recover(uint8_t nSector, const DecodeOptions& options) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& entry) { return entry.nSector == nSector; });
    if (it == entries.end()) {
        return {};
    }
    Entry& entry = *it;
    if (entry.nTriedAt == nReadsKept && nReadsKept > 0) {
        return entry.result;
    }
    // The copies, the latest reads first: from each revolution, where its
    // decode found the field, or else where it should be.
    std::vector<FieldFlux> copies;
    for (auto itRead = reads.rbegin(); itRead != reads.rend() && copies.size() < COPIES; ++itRead) {
        const Read& read = *itRead;
        auto forEach = [&](auto fnTake) {
            uint32_t nInterval = 0;
            for (uint16_t nValue : read.values) {
                nInterval += nValue;
                if (nValue != NO_TRANSITION_YET) {
                    if (!fnTake(nInterval)) {
                        return;
                    }
                    nInterval = 0;
                }
            }
        };
        auto cut = [&](double dTick, double dSlackTicks) {
            FieldFlux copy =
                CutFrom(forEach, read.dSampleHz, dTick, dSlackTicks, entry.nSizeCode, options);
            if (!copy.intervals.empty() && copies.size() < COPIES) {
                copies.push_back(std::move(copy));
            }
        };
        std::vector<int> revolutions; // those that gave a copy where the decode found it
        for (const Found& found : read.found) {
            if (found.nSector == nSector) {
                revolutions.push_back(found.nRevolution);
                cut(static_cast<double>(found.nDataTick), 0);
            }
        }
        if (!entry.bPlaced || read.indexes.size() < 2) {
            continue;
        }
        const double dRevolution = static_cast<double>(read.indexes[1] - read.indexes[0]);
        for (std::size_t nIndex = 0; nIndex < read.indexes.size(); ++nIndex) {
            const int nRevolution = static_cast<int>(nIndex) + 1;
            if (std::find(revolutions.begin(), revolutions.end(), nRevolution) ==
                revolutions.end()) {
                cut(static_cast<double>(read.indexes[nIndex]) + entry.dAfterIndex,
                    dRevolution * PLACE_SLACK);
            }
        }
    }
    entry.result = RecoverField(copies, options);
    entry.nTriedAt = nReadsKept;
    return entry.result;
}

void FieldCopies::Clear() {
    reads.clear();
    nValues = 0;
    entries.clear();
}

std::size_t FieldCopies::Bytes() const {
    std::size_t nBytes = 0;
    for (const Read& read : reads) {
        nBytes += read.values.capacity() * sizeof(uint16_t);
    }
    return nBytes;
}

} // namespace mfm
