// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The MFM codec of the flux backends: the CRC of IBM fields, MFM bit cells,
// a whole track encoded from a layout, flux made from bit cells, and the
// decoder that recovers the clock from flux and finds the sectors on a track
// side. Pure code: no system calls, no state outside the objects.
//
// Bit cells are one byte each (0 or 1), in the order they pass the head; a
// track at 250 kbit/s and 300 rpm holds 100,000 of them (6,250 bytes). Flux
// is a list of intervals between transitions, in ticks of a sample clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mfm {

// --- CRC-16-CCITT (polynomial 0x1021) as the floppy controller computes it.

constexpr uint16_t CRC_INITIAL = 0xFFFF;
// The CRC after the three A1 sync bytes alone.
constexpr uint16_t CRC_AFTER_SYNC = 0xCDB4;

// The CRC of nBytes more bytes, continuing from nCrc. A field followed by its
// own CRC (high byte first) leaves 0.
uint16_t Crc16(const uint8_t* pData, std::size_t nBytes, uint16_t nCrc = CRC_INITIAL);
inline uint16_t Crc16(std::span<const uint8_t> bytes, uint16_t nCrc = CRC_INITIAL) {
    return Crc16(bytes.data(), bytes.size(), nCrc);
}

// --- Marks and sync words.

constexpr uint16_t SYNC_A1 = 0x4489;   // A1 with a missing clock bit: before every mark
constexpr uint16_t SYNC_C2 = 0x5224;   // C2 with a missing clock bit: before the index mark
constexpr uint8_t MARK_INDEX = 0xFC;   // index address mark (IAM), after C2 C2 C2
constexpr uint8_t MARK_ID = 0xFE;      // ID address mark, then C H R N and the CRC
constexpr uint8_t MARK_DATA = 0xFB;    // data mark, then 128 << N bytes and the CRC
constexpr uint8_t MARK_DELETED = 0xF8; // deleted data mark, the same field

// The bytes of a sector of size code N (N = 2: 512). Codes above 7 count as 7.
inline std::size_t SectorBytes(uint8_t nSizeCode) {
    return std::size_t{128} << (nSizeCode > 7 ? 7 : nSizeCode);
}

// The nominal disk: 250 kbit/s, 300 rpm.
constexpr double CELL_SECONDS = 2e-6;       // one bit cell: 2 us (two cells per data bit)
constexpr double REVOLUTION_SECONDS = 0.2;  // 300 rpm
constexpr std::size_t TRACK_CELLS = 100000; // cells in one revolution
constexpr std::size_t TRACK_BYTES = 6250;   // bytes in one revolution
constexpr std::size_t CELLS_PER_BYTE = 16;  // a data bit and its clock bit, eight times
// What one decode of a track side may cost: the cells of this many
// revolutions. A read asks for fewer (even with the clock at its fastest, a
// revolution's time makes 1.25 revolutions' cells); flux beyond is not read.
constexpr std::size_t DECODE_REVOLUTIONS = 8;

// --- MFM bit cells.

// Appends bytes as MFM cells: each data bit is a clock cell and a data cell;
// a clock cell is 1 only between two 0 data bits (the last data bit written
// counts across calls).
class CellWriter {
  public:
    // One data byte, most significant bit first; or nCount copies of it.
    void AppendByte(uint8_t nByte);
    void AppendBytes(uint8_t nByte, std::size_t nCount);
    void AppendBytes(std::span<const uint8_t> bytes);
    // A 16-cell word as it is (SYNC_A1, SYNC_C2): the sync words break the
    // clock rule on purpose. The word's last cell is its last data bit.
    void AppendRaw(uint16_t nWord);

    const std::vector<uint8_t>& Cells() const { return cells; }
    std::vector<uint8_t> TakeCells() { return std::move(cells); }

  private:
    std::vector<uint8_t> cells;
    bool bLastDataBit = false;
};

// --- A track from a layout.

// One sector of a layout, with the faults a test or the emulator can plant.
struct SectorLayout {
    uint8_t nCylinder = 0; // C
    uint8_t nHead = 0;     // H
    uint8_t nSector = 1;   // R
    uint8_t nSizeCode = 2; // N: 128 << N bytes of data
    // The data field's bytes: SectorBytes(nSizeCode) of them are written,
    // padded with zeros when this is shorter, cut when longer.
    std::vector<uint8_t> data;
    uint8_t nDataMark = MARK_DATA; // MARK_DATA or MARK_DELETED
    bool bIdField = true;          // false: the ID field is missing (its gap is still there)
    bool bDataField = true;        // false: the data field is missing (its gap is still there)
    bool bBadIdCrc = false;        // the ID field's CRC is written wrong
    bool bBadDataCrc = false;      // the data field's CRC is written wrong
};

// A track side's layout: its gaps (in bytes) and its sectors in the order
// they pass the head after the index.
//
//   gap 4a x gap byte,
//   [IAM: sync x 00, C2 C2 C2, FC, gap 1 x gap byte]      with bIndexMark,
//   per sector: sync x 00, A1 A1 A1, FE, C H R N, CRC, gap 2 x gap byte,
//               sync x 00, A1 A1 A1, FB/F8, data, CRC, gap 3 x gap byte,
//   gap byte to nTrackBytes (no fill when the track is already that long).
struct TrackLayout {
    std::size_t nGap4a = 60;
    bool bIndexMark = false;
    std::size_t nGap1 = 50;
    std::size_t nSyncBytes = 12;
    std::size_t nGap2 = 22;
    std::size_t nGap3 = 40;
    uint8_t nGapByte = 0x4E;
    std::size_t nTrackBytes = TRACK_BYTES;
    std::vector<SectorLayout> sectors;
};

// Where each sector's fields lie in the encoded track, in cells from its
// start (the index): for planting weak bits or reading back a position.
struct SectorCells {
    std::size_t nIdCell = 0;      // the first A1 of the ID field (0 without an ID field)
    std::size_t nDataCell = 0;    // the first A1 of the data field (0 without a data field)
    std::size_t nDataEndCell = 0; // the cell after the data field's CRC
};

struct EncodedTrack {
    std::vector<uint8_t> cells;      // the whole track, from the index
    std::vector<SectorCells> places; // one per layout sector, in layout order
};

EncodedTrack EncodeTrack(const TrackLayout& layout);

// The layout tolvex writes on a SAM disk: no IAM, gap 4a 60, sync 12, gap 2
// 22, gap 3 40, sectors 1 to 10 in order, filled with 4E to 6,250 bytes (50
// bytes of fill, so that a drive a little fast overwrites only the fill and
// gap 4a at the index). trackData holds the 10 sectors' 5,120 bytes, sector
// 1 first.
TrackLayout SamLayout(uint8_t nCylinder, uint8_t nHead, std::span<const uint8_t> trackData);

// A track side written from wherever the disk is, not from the index, ends
// where it began: the splice, where its end overwrites its start, is in the
// gap before sector 1. The write is SPLICE_SPEED_ERROR longer than the
// revolution it was fitted to, so that a drive that turns up to that much
// slower still overwrites its start (no stretch of older flux is left
// between), and one that turns that much faster overwrites no more of gap
// 4a than leaves SPLICE_RELOCK_BYTES of it before sector 1's sync: what a
// controller's clock needs to lock again after the splice, as after the
// splice of a sector written in place at the end of gap 3.
constexpr double SPLICE_SPEED_ERROR = 0.025;
constexpr std::size_t SPLICE_RELOCK_BYTES = 24;

// The layout tolvex writes from wherever the disk is: SamLayout's, with gap
// 3 of 30 bytes (the room for the splice), gap 4a of 2 x SPLICE_SPEED_ERROR
// of a track and SPLICE_RELOCK_BYTES more, and 4E after sector 10 to
// TRACK_BYTES x (1 + SPLICE_SPEED_ERROR) bytes (60 bytes after its CRC).
TrackLayout SplicedSamLayout(uint8_t nCylinder, uint8_t nHead, std::span<const uint8_t> trackData);

// --- Flux from cells.

// How a drive turns cells into flux: the sample clock, the time of one cell
// (CELL_SECONDS on a drive at speed; less on a fast drive), a clock that
// drifts, and jitter on every transition.
struct FluxTiming {
    double dSampleHz = 72e6;
    double dCellSeconds = CELL_SECONDS;
    // The cell time changes linearly across the cells: the last cell lasts
    // dCellSeconds x (1 + dDrift), the first dCellSeconds.
    double dDrift = 0;
    // Each transition moves by a uniform random amount in +-dJitterSeconds,
    // from a generator seeded with nSeed (the same seed, the same flux).
    double dJitterSeconds = 0;
    uint32_t nSeed = 1;
};

// The flux of one pass over the cells: intervals in ticks between successive
// 1 cells, the first from the start of the cells (the transition falls in the
// middle of its cell); rounded so that errors do not add up. Cells after the
// last 1 give no interval; *pdTailTicks gets their time (for the next pass).
std::vector<uint32_t> FluxFromCells(std::span<const uint8_t> cells, const FluxTiming& timing,
                                    double* pdTailTicks = nullptr);

// --- Decoding.

// Flux as a device or a file delivers it.
struct Flux {
    double dSampleHz = 72e6;
    std::vector<uint32_t> intervals; // ticks between transitions; the first from the start
    std::vector<uint64_t> indexes;   // the index pulses, in ticks from the start, ascending
};

// The clock recovery's settings. Fast follows sudden changes of speed and
// rides out coarse jitter; Slow holds a steady clock through heavy jitter,
// peak shift and wobble (a slow loop, then each transition put in the cell
// that a clock fitted to its neighbours on both sides gives it, the mean
// shift of each pattern of neighbouring intervals taken out). Both: Fast,
// then Slow when Fast read any field badly.
enum class ClockSetting : uint8_t { Both, Fast, Slow };

struct DecodeOptions {
    // The track side expected (-1: any). ID fields of another cylinder or
    // head are reported with bOtherTrack set, or dropped with bDropOtherTrack.
    int nCylinder = -1;
    int nHead = -1;
    bool bDropOtherTrack = false;
    // The nominal cell; the clock follows the flux within +-dClockRange of it.
    double dCellSeconds = CELL_SECONDS;
    double dClockRange = 0.2;
    ClockSetting fClock = ClockSetting::Both;
    // A data field belongs to the ID field before it when its mark starts
    // within this many cells after the end of the ID field's CRC.
    std::size_t nDataWindowCells = 1000;
    // A data field with no ID field before it (an orphan) is read as a field
    // of this size code, so that it may be placed after all (PlaceOrphans);
    // -1: orphans are only counted.
    int nOrphanSizeCode = -1;
    // The clock recovery stops after this many cells: flux of far longer
    // (a stream of long gaps, a file that claims hours) costs no more.
    std::size_t nMaxCells = DECODE_REVOLUTIONS * TRACK_CELLS;
};

// One ID field found, and the data field that followed it.
struct DecodedSector {
    uint8_t nCylinder = 0, nHead = 0, nSector = 0, nSizeCode = 0; // C H R N
    bool bIdCrcGood = false;
    bool bOtherTrack = false;  // C or H is not the track side expected
    bool bHasData = false;     // a data field followed within the window
    bool bDataCrcGood = false; // and its CRC was good
    bool bDeleted = false;     // its mark was F8
    std::vector<uint8_t> data; // SectorBytes(N), as read, good or not (empty without data)
    int nRevolution = 0;       // index pulses before the ID field
    uint64_t nTick = 0;        // where the ID field's mark was, in ticks from the start
    uint64_t nDataTick = 0;    // where the data field's first A1 was (with bHasData)
};

// A data field that belongs to no ID field of its read, read as a field of
// DecodeOptions::nOrphanSizeCode.
struct OrphanData {
    uint64_t nTick = 0;        // where its first A1 was
    uint8_t nSizeCode = 0;     // the size it was read as
    bool bCrcGood = false;     // whole, with its CRC good at that size
    bool bDeleted = false;     // its mark was F8
    std::vector<uint8_t> data; // SectorBytes(nSizeCode), as read
};

struct DecodedTrack {
    std::vector<DecodedSector> sectors; // every ID field, in the order read
    std::vector<OrphanData> orphans;    // with DecodeOptions::nOrphanSizeCode
    std::size_t nIdMarks = 0;           // ID marks found, CRC good or not, any track
    // Data fields that belong to no ID field: none before them within the
    // window, or one whose CRC was bad (or that was dropped as another track's).
    std::size_t nOrphanData = 0;
    std::size_t nCells = 0; // cells the clock recovery produced
    bool bCut = false;      // the flux held more than nMaxCells; the rest was not read
};

// Decodes a track side from its flux: clock recovery by a phase-locked loop,
// the search for A1 A1 A1, then ID fields and data fields with their CRCs.
// Depends on no gap size and no index mark. With ClockSetting::Both the
// clock runs with the fast setting; when that reads any field badly, the
// flux is decoded again with the slow one, and each sector that only the
// second read good is added (once, at the end of sectors; the counts are the
// first decode's), then each whose ID field only the second read and whose
// data field it read badly (so that its copies are kept for recovery).
// With Fast or Slow, that setting alone.
DecodedTrack Decode(const Flux& flux, const DecodeOptions& options = {});

// A read that began between a sector's ID field and its data field reads
// the data field first, with no ID field before it, and that ID field a
// revolution later, at the read's end. The data field belongs to the ID
// field before it on the track, which is the one it follows by the usual
// window when it is moved a revolution on; so an orphan read whole with a
// good CRC before any ID field of the read is placed there, as that
// sector's data, when exactly one good ID field of the side (of the size it
// was read as, whose own data field the read did not reach) lies so: within
// the window give or take PLACE_TOLERANCE of the revolution, which
// dRevolutionTicks (the drive's, as last measured; 0 unknown: nothing is
// placed) may be off by. Sector fields lie a sector's length apart (some 9 %
// of a revolution on a SAM disk), so a revolution off by less than about 6
// % cannot place one at another's ID field. The sectors so placed are
// returned, each its ID field's DecodedSector with the orphan's data.
constexpr double PLACE_TOLERANCE = 0.03;
std::vector<DecodedSector> PlaceOrphans(const DecodedTrack& decoded, double dRevolutionTicks,
                                        const DecodeOptions& options);

// The cells of the flux as one of the clocks of a recovery recovers them,
// the clock started afresh at the flux's start: 0 the fast setting, 1 the
// slow one, then others that a recovery may try (a slower loop, a quicker
// one, and a slower one still that does not follow faster after an
// interval MFM does not make). With pSoft, per cell how likely a transition is in it, from 0 to 1:
// a transition counts for its cell by how near the middle it fell, and for
// the cell beside by the rest.
constexpr std::size_t RECOVERY_CLOCKS = 5;
std::vector<uint8_t> FluxCells(const Flux& flux, const DecodeOptions& options, std::size_t nClock,
                               std::vector<float>* pSoft = nullptr);

// The same, from cells already recovered (for tests and the fuzzer).
DecodedTrack DecodeCells(std::span<const uint8_t> cells, const DecodeOptions& options = {});

// --- Each sector's good copy across revolutions and reads.

// What is known about one sector of the track side, best first.
enum class SectorState {
    Good,     // read with good ID and data CRCs
    BadData,  // its ID field was read, its data never with a good CRC
    NoData,   // its ID field was read, never a data field after it
    NotFound, // the track has ID fields, none of them this sector's
    NoIds,    // no ID field at all on the track side
};

// The sectors of one track side, kept across decodes: a sector good once
// stays good (its first good copy is kept); until then the latest bad copy
// is kept. ID fields with a bad CRC and those of another cylinder or head
// count as ID fields of the track but identify no sector.
class TrackSectors {
  public:
    TrackSectors(int nCylinder, int nHead) : nCylinder(nCylinder), nHead(nHead) {}

    void Add(const DecodedTrack& decoded);
    // A sector whose data no decode read good, recovered from several
    // copies of it and its CRC found good: now Good with these bytes. Only
    // for a sector whose data field was read (BadData).
    void AddRecovered(uint8_t nSector, std::span<const uint8_t> data, bool bDeleted);
    void Clear();

    SectorState State(uint8_t nSector) const;
    // The good copy, or the latest bad one, or empty.
    const std::vector<uint8_t>& Data(uint8_t nSector) const;
    bool Deleted(uint8_t nSector) const { return sectors[nSector].bDeleted; }
    uint8_t SizeCode(uint8_t nSector) const { return sectors[nSector].nSizeCode; }
    // True when sectors nFirst to nLast are all Good.
    bool AllGood(uint8_t nFirst, uint8_t nLast) const;

  private:
    struct Kept {
        bool bSeen = false;
        bool bHadData = false;
        bool bGood = false;
        bool bDeleted = false;
        uint8_t nSizeCode = 0;
        std::vector<uint8_t> data;
    };
    int nCylinder;
    int nHead;
    bool bAnyIdMark = false;
    std::array<Kept, 256> sectors; // by sector number
};

} // namespace mfm
