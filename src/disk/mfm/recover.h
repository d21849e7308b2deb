// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Recovery of a sector whose data no single decode of a track side reads
// good, from the copies of its data field that the revolutions carry. Each
// copy is kept as the flux of the field alone (from a little before its sync
// to a little after its CRC), so that it can be decoded again with each
// clock setting, the clock restarted at the field's own sync; when none of
// those decodes is good, the copies' cells, aligned at the sync, are voted
// on cell by cell. A result counts only when its CRC is good and its cells
// keep the MFM clock rule throughout: the CRC judges a copy, it never
// corrects one. Pure code, as the rest of the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "disk/mfm/mfm.h"

namespace mfm {

// How a sector that no single decode read good came back.
enum class Recovery : uint8_t {
    None,     // it did not: the data is the best guess
    Resynced, // one copy, decoded again with the clock restarted at its sync
    Voted,    // the copies' cells, voted on one by one
};

// One copy of a sector's data field as flux (an interval of 65,535 ticks
// and more, a stretch without flux inside the field, is kept as 65,535).
struct FieldFlux {
    double dSampleHz = 0;
    uint8_t nSizeCode = 0;
    // How far into the copy its sync may be, in cells: just after the lead
    // for a copy cut where a decode found the field, further for one cut
    // where the field should be (a revolution whose decode lost its ID field).
    std::size_t nSearchCells = 0;
    std::vector<uint16_t> intervals;
};

struct RecoveredField {
    Recovery fHow = Recovery::None;
    bool bDeleted = false;
    // Good when fHow is not None; otherwise the likeliest bytes (the vote
    // of the copies, or the copy that keeps the clock rule best), empty when
    // no copy's field could be found again.
    std::vector<uint8_t> data;
};

// The flux of a data field whose first A1 is at about dTick (to within
// dSlackTicks either side), cut out of the flux; no intervals when the flux
// does not hold it.
FieldFlux CutField(const Flux& flux, double dTick, double dSlackTicks, uint8_t nSizeCode,
                   const DecodeOptions& options);

// Recovers a field from its copies (Resynced before Voted; a vote needs
// three copies or more).
RecoveredField RecoverField(std::span<const FieldFlux> copies, const DecodeOptions& options);

// The copies of a track side's failing sectors, kept across its decodes
// with a bound: at most COPIES (the latest) of each of at most SECTORS
// sectors, each at most MAX_FIELD_INTERVALS intervals (a 512-byte field
// and the slack around it with a transition every other cell; 1.25 MiB in
// all at the most).
class FieldCopies {
  public:
    static constexpr std::size_t COPIES = 8;
    static constexpr std::size_t SECTORS = 10;
    static constexpr std::size_t MAX_FIELD_INTERVALS = 8192;

    // Keeps a copy of each sector of the decode whose data field was read
    // with a bad CRC and that sectors (what is kept of the side, the decode
    // added) does not hold good; and for such a sector, of each revolution
    // whose decode did not find it (its ID field unread), the flux where its
    // data field should be, by its place after the index pulse. options
    // name the track side.
    void Keep(const Flux& flux, const DecodedTrack& decoded, const TrackSectors& sectors,
              const DecodeOptions& options);
    // Recovers the sector from its copies; the result of the last attempt
    // when no copy came since.
    RecoveredField Recover(uint8_t nSector, const DecodeOptions& options);
    void Clear() { entries.clear(); }
    // The bytes of flux held.
    std::size_t Bytes() const;

  private:
    struct Entry {
        uint8_t nSector = 0;
        uint8_t nSizeCode = 0;
        bool bPlaced = false;   // dAfterIndex is known
        double dAfterIndex = 0; // where its data field's first A1 is after the index, in ticks
        std::vector<FieldFlux> copies; // at most COPIES, the oldest replaced first
        std::size_t nNext = 0;         // the copy to replace next when full
        bool bTried = false;           // result is of the copies as they are
        RecoveredField result;
    };
    std::vector<Entry> entries;
};

} // namespace mfm
