// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Recovery of a sector whose data no single decode of a track side reads
// good, from the copies of its data field that the revolutions carry. Each
// copy is the flux of the field alone (from a little before its sync to a
// little after its CRC), cut from the reads kept, so that it can be decoded
// again with each
// clock setting, the clock restarted at the field's own sync; when none of
// those decodes is good, the copies' cells, aligned at the sync, are voted
// on cell by cell. A result counts only when its CRC is good and its cells
// keep the MFM clock rule throughout: the CRC judges a copy, it never
// corrects one. Pure code, as the rest of the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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

// The reads of a track side that its decodes did not read whole, kept
// across them with a bound, and the copies of a failing sector's data field
// cut from them when it is recovered: from each revolution of each read,
// where the read's decode found the field, or else where the field should
// be by its place after the index pulse (a revolution whose decode lost its
// ID field, also one read before any decode had found the sector). The
// reads of the latest COPIES revolutions and no more than MAX_FLUX_VALUES
// values of flux in all (640 KiB, some ten revolutions), the oldest given
// up first; at most COPIES copies of a sector (the latest), each of at most
// MAX_FIELD_INTERVALS intervals (a 512-byte field and the slack around it
// with a transition every other cell).
class FieldCopies {
  public:
    static constexpr std::size_t COPIES = 8;
    static constexpr std::size_t SECTORS = 10;
    static constexpr std::size_t MAX_FIELD_INTERVALS = 8192;
    static constexpr std::size_t MAX_FLUX_VALUES = 327680;

    // Keeps the read when its decode read some field badly (an ID field,
    // or the data field of a sector that sectors, what is kept of the side
    // with the decode added, does not hold good; or a data field without its
    // ID field) or a sector seen failing before is not good yet; and notes
    // where the decode found each such sector's data field. options are
    // the decode's.
    void Keep(const Flux& flux, const DecodedTrack& decoded, const TrackSectors& sectors,
              const DecodeOptions& options);
    // Recovers the sector from its copies; the result of the last attempt
    // when no read came since.
    RecoveredField Recover(uint8_t nSector, const DecodeOptions& options);
    void Clear();
    // The bytes of flux held.
    std::size_t Bytes() const;

  private:
    // Where a read's decode found a failing sector's data field.
    struct Found {
        uint8_t nSector = 0;
        int nRevolution = 0;    // index pulses before its ID field
        uint64_t nDataTick = 0; // its first A1, in ticks from the read's start
    };
    // A read kept: its flux as 16-bit values (see AppendInterval), its index
    // pulses, and what its decode found.
    struct Read {
        double dSampleHz = 0;
        std::vector<uint16_t> values;
        std::vector<uint64_t> indexes;
        std::vector<Found> found;
    };
    struct Entry {
        uint8_t nSector = 0;
        uint8_t nSizeCode = 0;
        bool bPlaced = false;   // dAfterIndex is known
        double dAfterIndex = 0; // where its data field's first A1 is after the index, in ticks
        uint64_t nTriedAt = 0;  // the reads kept when result was made (0: never)
        RecoveredField result;
    };
    std::deque<Read> reads; // the oldest first
    std::size_t nValues = 0;
    uint64_t nReadsKept = 0;
    std::vector<Entry> entries;
};

} // namespace mfm
