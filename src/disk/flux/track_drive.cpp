// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/flux/track_drive.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

namespace flux {

namespace {

constexpr uint8_t SAM_SIZE_CODE = 2; // 512 bytes

// A look at a read's flux as it comes decodes what came since the look
// before, and again from before the first field that the look before could
// not have found whole: the ID field of a sector whose data field may still
// have been coming, or else a field cut off by the end of the flux. It
// starts this many bytes before that field's first A1, for the clock to
// settle: about the gap and sync bytes before an ID field, far less than a
// data field, so that a look never starts between an ID field that the look
// before read whole and its data field.
constexpr std::size_t LOOK_LEAD_IN_BYTES = 48;
// The longest data field that a look waits for after its ID field: one that
// is longer (a sector of another size, or an ID field that claims one) is
// found by the decode of the whole read, not by a look that would start
// before it again and again for more than a sixth of a revolution.
constexpr std::size_t LOOK_LONGEST_DATA_BYTES = 1024;
using mfm::CELLS_PER_BYTE;
constexpr std::size_t SYNC_BYTES = 3;                     // A1 A1 A1 before a mark
constexpr std::size_t ID_FIELD_BYTES = 3 + 1 + 4 + 2;     // sync, mark, C H R N, CRC
constexpr std::size_t DATA_FIELD_EXTRA_BYTES = 3 + 1 + 2; // sync, mark, CRC
// The decoder's clock holds a cell within its clock range of the nominal
// one, so a field of so many cells takes at least and at most so much flux;
// with this part more either way for the rounding of cells. Where a look
// starts, a field is taken at its longest, and where a look is worth making
// at its shortest: both err towards decoding more.
constexpr double CELL_ROUNDING = 0.05;

// Two good ID fields of a sector closer than this are one field, read by
// both of the decoder's clock settings.
constexpr double SAME_PLACE_REVOLUTIONS = 0.01;

// A side's first read: a revolution (and a sector), at the usual clock.
constexpr RetryStep FIRST_READ = {1, false, false};

// The statuses of what is known of a sector, for a read and for a write's
// read-back (the header's table).
struct StateRow {
    mfm::SectorState fState;
    disk::Status fStatus;
};
constexpr StateRow STATE_TABLE[] = {
    {mfm::SectorState::Good, disk::Status::Ok},
    {mfm::SectorState::NoIds, disk::Status::AddressMark},
    {mfm::SectorState::NotFound, disk::Status::SectorNotFound},
    {mfm::SectorState::NoData, disk::Status::AddressMark},
    {mfm::SectorState::BadData, disk::Status::Crc},
};

disk::Status StatusOf(mfm::SectorState fState) {
    for (const StateRow& row : STATE_TABLE) {
        if (row.fState == fState) {
            return row.fStatus;
        }
    }
    return disk::Status::Undefined;
}

// What a sector's state says, taking a read that ended early into account:
// a sector that was not in it may be on the disk all the same.
disk::Status StatusOf(const mfm::TrackSectors& sectors, unsigned nSector, bool bPartial) {
    mfm::SectorState fState = sectors.State(static_cast<uint8_t>(nSector));
    if (fState == mfm::SectorState::Good &&
        sectors.SizeCode(static_cast<uint8_t>(nSector)) != SAM_SIZE_CODE) {
        // A sector of another size: a controller reading 512 bytes of it
        // finds its CRC wrong.
        return disk::Status::Crc;
    }
    if (bPartial && (fState == mfm::SectorState::NotFound || fState == mfm::SectorState::NoIds)) {
        return disk::Status::Undefined;
    }
    return StatusOf(fState);
}

// The status a source's outcome gives a request when it is not Done.
disk::Status StatusOf(Outcome fOutcome) {
    switch (fOutcome) {
    case Outcome::Done:
    case Outcome::Partial:
        return disk::Status::Ok;
    case Outcome::NoIndex:
        return disk::Status::Timeout;
    case Outcome::WriteProtected:
        return disk::Status::WriteProtected;
    case Outcome::Failed:
        break;
    }
    return disk::Status::Undefined;
}

disk::StatusWord Answer(disk::Status fStatus) {
    return {fStatus, static_cast<uint8_t>(fStatus == disk::Status::Ok ? 1 : 0)};
}

std::size_t SectorAt(unsigned nSector) {
    return static_cast<std::size_t>(nSector - 1) * disk::SAM_SECTOR_BYTES;
}

// True when every sector of the side is good, of its size.
bool AllGood(const mfm::TrackSectors& sectors) {
    for (unsigned n = 1; n <= disk::SAM_SECTORS; ++n) {
        const uint8_t nId = static_cast<uint8_t>(n);
        if (sectors.State(nId) != mfm::SectorState::Good ||
            sectors.SizeCode(nId) != SAM_SIZE_CODE) {
            return false;
        }
    }
    return true;
}

// Where the next look at a read's flux starts, and the flux that it waits
// for, after a look that found piece in the flux up to nEndTick.
struct NextLook {
    uint64_t nFromTick; // it decodes from this tick
    // It is made once the flux reaches this tick: before, no sector of the
    // side can have come whole that the looks have not found (a sector needs
    // its ID field and its data field of 512 bytes after the field that was
    // not yet whole).
    uint64_t nWorthTick;
};

// The next look starts before the ID field of the last sector found, when
// its data field may still come, or else before the last ID field's length
// of the flux, where an ID field may have been cut off. With bOrphanWaits
// (a data field came before any ID field of the read, and may be placed by
// the ID field it belongs to), a look is worth making once an ID field can
// have come whole.
NextLook NextLookAfter(const mfm::DecodedTrack& piece, uint64_t nEndTick, double dSampleHz,
                       double dClockRange, bool bOrphanWaits) {
    const double dCellTicks = mfm::CELL_SECONDS * dSampleHz;
    auto ticksOf = [&](std::size_t nBytes, double dCells) {
        return static_cast<uint64_t>(static_cast<double>(nBytes * CELLS_PER_BYTE) * dCellTicks *
                                     dCells);
    };
    auto longest = [&](std::size_t nBytes) {
        return ticksOf(nBytes, (1 + dClockRange) * (1 + CELL_ROUNDING));
    };
    auto shortest = [&](std::size_t nBytes) {
        return ticksOf(nBytes, (1 - dClockRange) * (1 - CELL_ROUNDING));
    };
    auto before = [](uint64_t nTick, uint64_t nTicks) {
        return nTick > nTicks ? nTick - nTicks : 0;
    };
    const std::size_t nSamDataField = DATA_FIELD_EXTRA_BYTES + mfm::SectorBytes(SAM_SIZE_CODE);
    const mfm::DecodedSector* pLast = nullptr;
    for (const mfm::DecodedSector& sector : piece.sectors) {
        if (pLast == nullptr || sector.nTick > pLast->nTick) {
            pLast = &sector;
        }
    }
    if (pLast != nullptr && pLast->bIdCrcGood && !pLast->bHasData) {
        // Its data field belongs to it when its mark starts within the data
        // window after the ID field: until the flux has passed that and the
        // field, it may still come.
        const std::size_t nWindowBytes = mfm::DecodeOptions{}.nDataWindowCells / CELLS_PER_BYTE + 1;
        const uint64_t nMayCome =
            longest(ID_FIELD_BYTES + nWindowBytes + DATA_FIELD_EXTRA_BYTES +
                    std::min(mfm::SectorBytes(pLast->nSizeCode), LOOK_LONGEST_DATA_BYTES));
        if (nEndTick - std::min(nEndTick, pLast->nTick) < nMayCome) {
            // The ID field's tick is its mark's: the rest of it and a data field after.
            return {before(pLast->nTick, longest(SYNC_BYTES + LOOK_LEAD_IN_BYTES)),
                    pLast->nTick + shortest(ID_FIELD_BYTES - SYNC_BYTES + nSamDataField)};
        }
    }
    // A data field read before any ID field waits for the ID field alone
    // (mfm::PlaceOrphans).
    const uint64_t nCutFrom = before(nEndTick, longest(ID_FIELD_BYTES));
    return {before(nCutFrom, longest(LOOK_LEAD_IN_BYTES)),
            nCutFrom + shortest(ID_FIELD_BYTES + (bOrphanWaits ? 0 : nSamDataField))};
}

} // namespace

void TrackDrive::Side::Start(unsigned nCylinderAsked, unsigned nHeadAsked) {
    Forget();
    nCylinder = static_cast<int>(nCylinderAsked);
    nHead = static_cast<int>(nHeadAsked);
    sectors = mfm::TrackSectors(nCylinder, nHead);
}

void TrackDrive::WrittenSide::Start(unsigned nCylinderAsked, unsigned nHeadAsked) {
    *this = WrittenSide();
    nCylinder = static_cast<int>(nCylinderAsked);
    nHead = static_cast<int>(nHeadAsked);
    verify = mfm::TrackSectors(nCylinder, nHead);
}

TrackDrive::TrackDrive(unsigned nDrive, std::unique_ptr<FluxSource> pSource)
    : nDrive(nDrive), pSource(std::move(pSource)) {}

TrackDrive::~TrackDrive() {
    GiveBack();
}

void TrackDrive::GiveBack() {
    if (!bGivenBack) {
        bGivenBack = true;
        pSource->GiveBack();
    }
}

const char* TrackDrive::Breakdown() const {
    if (!strBreakdown.empty()) {
        return strBreakdown.c_str();
    }
    return pSource->Breakdown();
}

// A disk that may have changed: nothing read of it holds any more, and the
// side being written must be written again.
void TrackDrive::TakeDiskChange() {
    bFailedSinceAsked = false;
    if (pSource->TakeDiskChange()) {
        side.Forget();
        written.bWritten = false;
        written.bVerified = false;
    }
}

disk::StatusWord TrackDrive::Reset(const disk::SectorRequest&) {
    if (bGivenBack) {
        return Answer(disk::Status::Timeout);
    }
    pSource->TakeDiskChange();
    side.Forget();
    written = WrittenSide();
    pSource->Recalibrate();
    return {disk::Status::Ok, 0};
}

// Decodes a read of the side, and tells the source how long its
// revolution was when a sector passed twice.
mfm::DecodedTrack TrackDrive::Decode(const mfm::Flux& flux, unsigned nCylinder, unsigned nHead,
                                     double dClockRange) {
    mfm::DecodeOptions options;
    options.nCylinder = static_cast<int>(nCylinder);
    options.nHead = static_cast<int>(nHead);
    options.dClockRange = dClockRange;
    options.nOrphanSizeCode = SAM_SIZE_CODE;
    mfm::DecodedTrack decoded = mfm::Decode(flux, options);
    const std::vector<mfm::DecodedSector>& sectors = decoded.sectors;
    for (std::size_t n = sectors.size(); n-- > 0;) {
        const mfm::DecodedSector& later = sectors[n];
        for (std::size_t k = 0; k < n && later.bIdCrcGood && !later.bOtherTrack; ++k) {
            const mfm::DecodedSector& first = sectors[k];
            if (first.bIdCrcGood && first.nSector == later.nSector &&
                first.nCylinder == later.nCylinder && first.nHead == later.nHead &&
                later.nRevolution == first.nRevolution + 1 && later.nTick > first.nTick) {
                pSource->NoteRevolution(static_cast<double>(later.nTick - first.nTick));
                return decoded;
            }
        }
    }
    return decoded;
}

// The sectors of a read whose data field came before their ID field (the
// read began between the two), placed by the drive's revolution.
mfm::DecodedTrack TrackDrive::Placed(const mfm::DecodedTrack& decoded) const {
    mfm::DecodedTrack placed;
    placed.sectors = mfm::PlaceOrphans(decoded, pSource->RevolutionTicks(), mfm::DecodeOptions{});
    return placed;
}

// Reads the side and adds what it holds to what is kept of it (side must
// hold the side). Returns Ok when flux came, or the status of why not.
disk::Status TrackDrive::Read(unsigned nCylinder, unsigned nHead, const RetryStep& step) {
    const unsigned nRevolutions = step.nRevolutions;
    const double dClockRange = step.bOtherClock ? OTHER_CLOCK_RANGE : CLOCK_RANGE;
    mfm::Flux flux;
    // The flux is decoded as it comes: what came since the last look, from
    // before the first field that the last look could not have found whole,
    // once a sector can have come whole (NextLookAfter). Once every sector
    // of the side is good, with what is kept, the read has done its work
    // and ends.
    DecodedRead last;
    mfm::TrackSectors all = side.sectors; // and what the looks found
    auto fnEnough = [&](const mfm::Flux& soFar) {
        for (std::size_t n = last.nIntervals; n < soFar.intervals.size(); ++n) {
            last.nTicks += soFar.intervals[n];
        }
        last.nIntervals = soFar.intervals.size();
        if (last.bMade && last.nTicks < last.nWorthTick) {
            return false; // nothing can have come whole since the last look
        }
        mfm::Flux window;
        window.dSampleHz = soFar.dSampleHz;
        window.intervals.assign(soFar.intervals.begin() + static_cast<std::ptrdiff_t>(last.nFrom),
                                soFar.intervals.end());
        for (uint64_t nIndex : soFar.indexes) {
            if (nIndex >= last.nFromTick) {
                window.indexes.push_back(nIndex - last.nFromTick);
            }
        }
        mfm::DecodedTrack piece = Decode(window, nCylinder, nHead, dClockRange);
        // Its places, in the whole flux.
        const int nIndexesBefore = static_cast<int>(soFar.indexes.size() - window.indexes.size());
        for (mfm::DecodedSector& sector : piece.sectors) {
            sector.nTick += last.nFromTick;
            sector.nDataTick += sector.bHasData ? last.nFromTick : 0;
            sector.nRevolution += nIndexesBefore;
        }
        // A data field read whole before any ID field of the read waits for
        // the ID field it belongs to.
        uint64_t nFirstId = UINT64_MAX;
        for (const mfm::DecodedSector& sector : last.decoded.sectors) {
            nFirstId = std::min(nFirstId, sector.nTick);
        }
        for (const mfm::DecodedSector& sector : piece.sectors) {
            nFirstId = std::min(nFirstId, sector.nTick);
        }
        for (mfm::OrphanData& orphan : piece.orphans) {
            orphan.nTick += last.nFromTick;
            last.bOrphanWaits = last.bOrphanWaits || (orphan.bCrcGood && orphan.nTick < nFirstId);
        }
        all.Add(piece);
        // The next look's start, at the transition before its tick.
        const NextLook next =
            NextLookAfter(piece, last.nTicks, soFar.dSampleHz, dClockRange, last.bOrphanWaits);
        while (last.nFrom > 0 && last.nFromTick > next.nFromTick) {
            last.nFromTick -= soFar.intervals[--last.nFrom];
        }
        while (last.nFrom < last.nIntervals &&
               last.nFromTick + soFar.intervals[last.nFrom] <= next.nFromTick) {
            last.nFromTick += soFar.intervals[last.nFrom++];
        }
        last.nWorthTick = next.nWorthTick;
        last.nLooked = last.nIntervals;
        last.decoded.nIdMarks += piece.nIdMarks;
        last.decoded.nOrphanData += piece.nOrphanData;
        last.decoded.nCells += piece.nCells;
        last.decoded.bCut = last.decoded.bCut || piece.bCut;
        last.decoded.sectors.insert(last.decoded.sectors.end(),
                                    std::make_move_iterator(piece.sectors.begin()),
                                    std::make_move_iterator(piece.sectors.end()));
        last.decoded.orphans.insert(last.decoded.orphans.end(),
                                    std::make_move_iterator(piece.orphans.begin()),
                                    std::make_move_iterator(piece.orphans.end()));
        last.bMade = true;
        const mfm::DecodedTrack placed = Placed(last.decoded);
        if (!placed.sectors.empty()) {
            mfm::TrackSectors withPlaced = all;
            withPlaced.Add(placed);
            return AllGood(withPlaced);
        }
        return AllGood(all);
    };
    Outcome fOutcome =
        pSource->ReadTrackUntil(nCylinder, nHead, nRevolutions, step.bReseek, fnEnough, &flux);
    if (fOutcome == Outcome::NoIndex) {
        // No disk: whatever was kept was of a disk that is gone.
        side.Forget();
        return disk::Status::Timeout;
    }
    if (fOutcome != Outcome::Done && fOutcome != Outcome::Partial) {
        return StatusOf(fOutcome);
    }
    // A read that ended early holds what its looks found; one that ran to
    // its end is decoded whole.
    mfm::DecodedTrack decoded =
        last.Of(flux) ? std::move(last.decoded) : Decode(flux, nCylinder, nHead, dClockRange);
    mfm::DecodedTrack placed = Placed(decoded);
    decoded.sectors.insert(decoded.sectors.end(), std::make_move_iterator(placed.sectors.begin()),
                           std::make_move_iterator(placed.sectors.end()));
    if (std::none_of(decoded.sectors.begin(), decoded.sectors.end(),
                     [](const mfm::DecodedSector& sector) {
                         return sector.bIdCrcGood && !sector.bOtherTrack;
                     })) {
        ++side.nBlankReads;
    }
    AddRead(flux, decoded);
    // A source that holds more revolutions gives them one at a time.
    while (!side.sectors.AllGood(1, disk::SAM_SECTORS) && pSource->ReadNextRevolution(&flux)) {
        AddRead(flux, Decode(flux, nCylinder, nHead, dClockRange));
    }
    side.nRevolutions += nRevolutions;
    side.bReadWhole = side.bReadWhole || fOutcome == Outcome::Done;
    return disk::Status::Ok;
}

// Adds a decode of the side to what is kept of it, and keeps the copies of
// the data fields it read badly for their recovery.
void TrackDrive::AddRead(const mfm::Flux& flux, const mfm::DecodedTrack& decoded) {
    side.sectors.Add(decoded);
    mfm::DecodeOptions options;
    options.nCylinder = side.nCylinder;
    options.nHead = side.nHead;
    side.copies.Keep(flux, decoded, side.sectors, options);
}

// A sector of the side whose data no decode read good: recovered from the
// copies of its field when they allow (the sector is then good), otherwise
// the likeliest bytes, or the latest bad copy, into pBuffer.
void TrackDrive::Recover(unsigned nSector, unsigned char* pBuffer) {
    const uint8_t nId = static_cast<uint8_t>(nSector);
    mfm::DecodeOptions options;
    options.nCylinder = side.nCylinder;
    options.nHead = side.nHead;
    const mfm::RecoveredField recovered = side.copies.Recover(nId, options);
    if (recovered.fHow != mfm::Recovery::None) {
        side.sectors.AddRecovered(nId, recovered.data, recovered.bDeleted);
        side.fHow[nSector] = recovered.fHow;
        return;
    }
    const std::vector<uint8_t>& guess =
        recovered.data.size() == disk::SAM_SECTOR_BYTES ? recovered.data : side.sectors.Data(nId);
    if (guess.size() == disk::SAM_SECTOR_BYTES) {
        std::memcpy(pBuffer, guess.data(), disk::SAM_SECTOR_BYTES);
    }
}

const char* TrackDrive::LastReadHow() const {
    switch (fLastHow) {
    case mfm::Recovery::Resynced:
        return "resynced";
    case mfm::Recovery::Voted:
        return "voted";
    case mfm::Recovery::None:
        break;
    }
    return nullptr;
}

disk::StatusWord TrackDrive::ReadSector(const disk::SectorRequest& request) {
    fLastHow = mfm::Recovery::None;
    if (bGivenBack) {
        std::memset(request.buffer, 0, disk::SAM_SECTOR_BYTES);
        return Answer(disk::Status::Timeout);
    }
    const unsigned nCylinder = request.track, nHead = request.head, nSector = request.sector;
    // The change line is asked once a side, and again after a failure.
    if (!side.IsSide(nCylinder, nHead) || bFailedSinceAsked) {
        TakeDiskChange();
    }
    disk::Status fStatus = disk::Status::Ok;
    if (!side.IsSide(nCylinder, nHead)) {
        side.Start(nCylinder, nHead);
        fStatus = Read(nCylinder, nHead, FIRST_READ);
    } else if (side.sectors.State(static_cast<uint8_t>(nSector)) != mfm::SectorState::Good &&
               side.bFailed[nSector] && pSource->IsRereadHelpful() &&
               side.nRetries[nSector] < std::size(RETRY_STEPS) &&
               side.nBlankReads < BLANK_READS_MAX && side.nRevolutions < READ_REVOLUTIONS_BUDGET) {
        // A retry: the sector's next step. A read that the source could not
        // take whole (the device's buffer overflowed) is no try of its step:
        // the step comes again, within the side's revolutions.
        const unsigned nStep = side.nRetries[nSector];
        const bool bWholeBefore = side.bReadWhole;
        side.bReadWhole = false;
        fStatus = Read(nCylinder, nHead, RETRY_STEPS[nStep]);
        if (side.bReadWhole || fStatus != disk::Status::Ok) {
            ++side.nRetries[nSector];
        }
        side.bReadWhole = side.bReadWhole || bWholeBefore;
    }
    if (fStatus == disk::Status::Ok) {
        fStatus = StatusOf(side.sectors, nSector, !side.bReadWhole);
    }
    std::memset(request.buffer, 0, disk::SAM_SECTOR_BYTES);
    if (fStatus == disk::Status::Crc &&
        side.sectors.State(static_cast<uint8_t>(nSector)) == mfm::SectorState::BadData) {
        Recover(nSector, request.buffer);
        fStatus = StatusOf(side.sectors, nSector, !side.bReadWhole);
    }
    if (fStatus == disk::Status::Ok) {
        const std::vector<uint8_t>& data = side.sectors.Data(static_cast<uint8_t>(nSector));
        std::memcpy(request.buffer, data.data(), disk::SAM_SECTOR_BYTES);
        fLastHow = side.fHow[nSector];
    } else {
        if (side.IsSide(nCylinder, nHead)) {
            side.bFailed[nSector] = true;
        }
        bFailedSinceAsked = true;
    }
    return Answer(fStatus);
}

void TrackDrive::BeginTrackSide(uint32_t nTrack, uint32_t nHead, const unsigned char* pTrackData) {
    if (pTrackData == nullptr || nTrack >= disk::SAM_TRACKS || nHead >= disk::SAM_HEADS) {
        return;
    }
    if (!written.IsSide(nTrack, nHead) ||
        std::memcmp(written.data, pTrackData, disk::SAM_TRACK_SIDE_BYTES) != 0) {
        written.Start(nTrack, nHead);
        std::memcpy(written.data, pTrackData, disk::SAM_TRACK_SIDE_BYTES);
    }
    std::fill(std::begin(written.bGiven) + 1, std::end(written.bGiven), true);
}

// True when the last read-back holds the sector good, with the bytes the
// side was written with.
bool TrackDrive::IsReadBackAsWritten(unsigned nSector) const {
    return IsAsWritten(written.verify, nSector);
}

// True when sectors hold the sector good, with the bytes the side was
// written with.
bool TrackDrive::IsAsWritten(const mfm::TrackSectors& sectors, unsigned nSector) const {
    const uint8_t nId = static_cast<uint8_t>(nSector);
    if (sectors.State(nId) != mfm::SectorState::Good || sectors.SizeCode(nId) != SAM_SIZE_CODE) {
        return false;
    }
    const std::vector<uint8_t>& data = sectors.Data(nId);
    return data.size() == disk::SAM_SECTOR_BYTES &&
           std::memcmp(data.data(), written.data + SectorAt(nSector), disk::SAM_SECTOR_BYTES) == 0;
}

bool TrackDrive::IsConfirmedStillGood() const {
    for (unsigned n = 1; n <= disk::SAM_SECTORS; ++n) {
        if (written.bConfirmed[n] && !IsReadBackAsWritten(n)) {
            return false;
        }
    }
    return true;
}

// Reads the side being written back. Ok when a read-back came.
disk::Status TrackDrive::Verify() {
    mfm::Flux flux;
    const unsigned nCylinder = static_cast<unsigned>(written.nCylinder);
    const unsigned nHead = static_cast<unsigned>(written.nHead);
    // The read-back of a write from the index reads a whole revolution and
    // a sector, as the first read of a side does: a read that holds a sector
    // twice measures the revolution that the next write is fitted to.
    Outcome fOutcome = pSource->ReadTrack(nCylinder, nHead, 1, false, &flux);
    if (fOutcome != Outcome::Done && fOutcome != Outcome::Partial) {
        return StatusOf(fOutcome);
    }
    TakeReadBack(Decode(flux, nCylinder, nHead));
    return disk::Status::Ok;
}

// What the side's requests are answered from until it is written again.
void TrackDrive::TakeReadBack(const mfm::DecodedTrack& decoded) {
    written.verify = mfm::TrackSectors(written.nCylinder, written.nHead);
    written.verify.Add(decoded);
    written.bVerified = true;
    std::fill(std::begin(written.bFailed), std::end(written.bFailed), false);
}

// Reads back a side just written from wherever the disk was: from the end
// of the write, across its splice, until the sector after the splice has
// passed again (which measures the revolution that the next such write is
// fitted to). It ends there once every sector has read back as written.
// True when the splice is sound: the first sector's ID field read good
// again after it, and no good ID field but the side's own ten, each once
// (the first twice), as a stretch of older flux left between the write's
// end and its start could hold; each sector's own outcome is its request's,
// as after a write from the index. Ok in *pfStatus when a read-back came.
bool TrackDrive::VerifySpliced(disk::Status* pfStatus) {
    const unsigned nCylinder = static_cast<unsigned>(written.nCylinder);
    const unsigned nHead = static_cast<unsigned>(written.nHead);
    // The first sector's second pass is looked for once the flux may hold
    // it: a revolution after its first, as the sectors' spacing measures it.
    const mfm::TrackLayout layout = mfm::SplicedSamLayout(0, 0, {});
    const std::size_t nSectorCells =
        CELLS_PER_BYTE * (layout.nSyncBytes + ID_FIELD_BYTES + layout.nGap2 + layout.nSyncBytes +
                          DATA_FIELD_EXTRA_BYTES + disk::SAM_SECTOR_BYTES + layout.nGap3);
    // Before that, where the drive's revolution puts it: the write ended
    // some SPLICE_SPEED_ERROR of a revolution into its gap 4a.
    double dLookFrom = pSource->RevolutionTicks() *
                       (1 - mfm::SPLICE_SPEED_ERROR +
                        static_cast<double>(layout.nGap4a + layout.nSyncBytes + ID_FIELD_BYTES) /
                            mfm::TRACK_BYTES);
    uint64_t nTicks = 0;
    std::size_t nSummed = 0;
    mfm::DecodedTrack looked;
    std::size_t nLookedIntervals = 0;
    auto fnEnough = [&](const mfm::Flux& soFar) {
        for (; nSummed < soFar.intervals.size(); ++nSummed) {
            nTicks += soFar.intervals[nSummed];
        }
        if (static_cast<double>(nTicks) < dLookFrom) {
            return false;
        }
        looked = Decode(soFar, nCylinder, nHead);
        nLookedIntervals = soFar.intervals.size();
        const mfm::DecodedSector* pFirst = nullptr;
        const mfm::DecodedSector* pLast = nullptr;
        for (const mfm::DecodedSector& sector : looked.sectors) {
            if (sector.bIdCrcGood && !sector.bOtherTrack && sector.nSector == 1 && !pFirst) {
                pFirst = &sector;
            }
            if (sector.bIdCrcGood && !sector.bOtherTrack && sector.nSector == disk::SAM_SECTORS &&
                !pLast) {
                pLast = &sector;
            }
        }
        if (pFirst != nullptr && pLast != nullptr && pLast->nTick > pFirst->nTick) {
            const double dTicksPerCell =
                static_cast<double>(pLast->nTick - pFirst->nTick) /
                static_cast<double>((disk::SAM_SECTORS - 1) * nSectorCells);
            // Its second pass, its ID field and a few bytes after it.
            dLookFrom =
                std::max(dLookFrom, static_cast<double>(pFirst->nTick) +
                                        dTicksPerCell * static_cast<double>(mfm::TRACK_CELLS +
                                                                            20 * CELLS_PER_BYTE));
        }
        if (!IsSpliceSound(looked, soFar.dSampleHz)) {
            return false;
        }
        mfm::TrackSectors sectors(written.nCylinder, written.nHead);
        sectors.Add(looked);
        for (unsigned n = 1; n <= disk::SAM_SECTORS; ++n) {
            if (!IsAsWritten(sectors, n)) {
                return false;
            }
        }
        return true;
    };
    mfm::Flux flux;
    Outcome fOutcome = pSource->ReadTrackUntil(nCylinder, nHead, 1, false, fnEnough, &flux);
    if (fOutcome != Outcome::Done && fOutcome != Outcome::Partial) {
        *pfStatus = StatusOf(fOutcome);
        return false;
    }
    if (nLookedIntervals != flux.intervals.size()) {
        looked = Decode(flux, nCylinder, nHead);
    }
    TakeReadBack(looked);
    *pfStatus = disk::Status::Ok;
    return IsSpliceSound(looked, flux.dSampleHz);
}

bool TrackDrive::IsSpliceSound(const mfm::DecodedTrack& decoded, double dSampleHz) {
    // Where each sector's good ID field was read: a field that both clock
    // settings read is one place, not two.
    std::vector<uint64_t> seen[disk::SAM_SECTORS + 1];
    const double dSamePlace = SAME_PLACE_REVOLUTIONS * mfm::REVOLUTION_SECONDS * dSampleHz;
    for (const mfm::DecodedSector& sector : decoded.sectors) {
        if (!sector.bIdCrcGood) {
            continue; // the flux read badly there: the sector's own state tells
        }
        if (sector.bOtherTrack || sector.nSector < 1 || sector.nSector > disk::SAM_SECTORS) {
            return false;
        }
        std::vector<uint64_t>& places = seen[sector.nSector];
        if (std::none_of(places.begin(), places.end(), [&](uint64_t nTick) {
                const uint64_t nApart =
                    nTick > sector.nTick ? nTick - sector.nTick : sector.nTick - nTick;
                return static_cast<double>(nApart) < dSamePlace;
            })) {
            places.push_back(sector.nTick);
        }
    }
    return seen[1].size() == 2 &&
           std::all_of(std::begin(seen) + 2, std::end(seen),
                       [](const std::vector<uint64_t>& places) { return places.size() <= 1; });
}

// One write of the whole side and its read-back: from wherever the disk is
// when the source can write so, and from the index when it cannot, or once
// such a write of the side did not read back with its splice sound (then at
// once), or once UNSOUND_SPLICES_MOST of the run's last SPLICES_WATCHED did
// not.
disk::Status TrackDrive::WriteOnce(std::span<const uint8_t> cells,
                                   std::span<const uint8_t> splicedCells) {
    written.bVerified = false;
    const unsigned nCylinder = static_cast<unsigned>(written.nCylinder);
    const unsigned nHead = static_cast<unsigned>(written.nHead);
    if (pSource->CanWriteFromHere() && !written.bFromIndex && !bAllFromIndex) {
        Outcome fOutcome =
            pSource->WriteTrackFromHere(nCylinder, nHead, splicedCells, mfm::TRACK_CELLS);
        if (fOutcome != Outcome::Done) {
            return StatusOf(fOutcome);
        }
        written.bWritten = true;
        disk::Status fStatus = disk::Status::Ok;
        const bool bSound = VerifySpliced(&fStatus);
        if (fStatus == disk::Status::Ok) {
            nSpliceHistory =
                ((nSpliceHistory << 1) | (bSound ? 0 : 1)) & ((1u << SPLICES_WATCHED) - 1);
            bAllFromIndex = std::popcount(nSpliceHistory) >= static_cast<int>(UNSOUND_SPLICES_MOST);
        }
        if (bSound || fStatus != disk::Status::Ok) {
            return fStatus;
        }
        written.bFromIndex = true;
    }
    Outcome fOutcome = pSource->WriteTrack(nCylinder, nHead, cells);
    if (fOutcome != Outcome::Done) {
        return StatusOf(fOutcome);
    }
    written.bWritten = true;
    return Verify();
}

// Writes the side whole from its sectors and reads it back; a sector that
// the pass did not give is taken from the disk, read good, or the side is not
// written. A write that spoils a sector answered Ok is made again.
disk::Status TrackDrive::WriteSide() {
    const unsigned nCylinder = static_cast<unsigned>(written.nCylinder);
    const unsigned nHead = static_cast<unsigned>(written.nHead);
    if (!std::all_of(std::begin(written.bGiven) + 1, std::end(written.bGiven),
                     [](bool b) { return b; })) {
        if (!side.IsSide(nCylinder, nHead)) {
            side.Start(nCylinder, nHead);
            disk::Status fRead = Read(nCylinder, nHead, FIRST_READ);
            if (fRead != disk::Status::Ok) {
                return fRead;
            }
        }
        for (unsigned n = 1; n <= disk::SAM_SECTORS; ++n) {
            if (written.bGiven[n]) {
                continue;
            }
            const uint8_t nId = static_cast<uint8_t>(n);
            if (side.sectors.State(nId) != mfm::SectorState::Good ||
                side.sectors.SizeCode(nId) != SAM_SIZE_CODE) {
                return disk::Status::Undefined;
            }
            std::memcpy(written.data + SectorAt(n), side.sectors.Data(nId).data(),
                        disk::SAM_SECTOR_BYTES);
            written.bGiven[n] = true;
        }
    }
    const std::span<const uint8_t> trackData(written.data, sizeof written.data);
    const std::vector<uint8_t> cells =
        mfm::EncodeTrack(
            mfm::SamLayout(static_cast<uint8_t>(nCylinder), static_cast<uint8_t>(nHead), trackData))
            .cells;
    const std::vector<uint8_t> splicedCells =
        mfm::EncodeTrack(mfm::SplicedSamLayout(static_cast<uint8_t>(nCylinder),
                                               static_cast<uint8_t>(nHead), trackData))
            .cells;
    // What was read of the side is not what it now holds.
    side.Forget();
    for (unsigned nWrite = 0;; ++nWrite) {
        disk::Status fStatus = WriteOnce(cells, splicedCells);
        if (fStatus != disk::Status::Ok || IsConfirmedStillGood()) {
            return fStatus;
        }
        if (nWrite == MENDING_WRITES) {
            break;
        }
    }
    for (unsigned n = 1; n <= disk::SAM_SECTORS; ++n) {
        if (written.bConfirmed[n] && !IsReadBackAsWritten(n)) {
            strBreakdown = "tolvex: track " + std::to_string(nCylinder) + " side " +
                           std::to_string(nHead) + " sector " + std::to_string(n) +
                           " was written and read back good, but no longer reads back after its "
                           "track was written again: the disk is failing. Do not trust what was "
                           "written on this track.";
            break;
        }
    }
    return disk::Status::WriteFault;
}

disk::StatusWord TrackDrive::WriteSector(const disk::SectorRequest& request) {
    if (bGivenBack) {
        return Answer(disk::Status::Timeout);
    }
    if (!written.IsSide(request.track, request.head) || bFailedSinceAsked) {
        TakeDiskChange();
    }
    const unsigned nSector = request.sector;
    if (!written.IsSide(request.track, request.head)) {
        written.Start(request.track, request.head);
    }
    // The request's bytes are what the sector is to hold; bytes other than
    // the side was written with make the written side stale.
    uint8_t* pSlot = written.data + SectorAt(nSector);
    if (!written.bGiven[nSector] ||
        std::memcmp(pSlot, request.buffer, disk::SAM_SECTOR_BYTES) != 0) {
        std::memcpy(pSlot, request.buffer, disk::SAM_SECTOR_BYTES);
        written.bGiven[nSector] = true;
        written.bWritten = false;
        written.bVerified = false;
    }
    disk::Status fStatus = disk::Status::Ok;
    if (!written.bWritten || written.bFailed[nSector]) {
        fStatus = WriteSide();
    } else if (!written.bVerified) {
        fStatus = Verify();
    }
    if (fStatus == disk::Status::Ok) {
        if (IsReadBackAsWritten(nSector)) {
            written.bConfirmed[nSector] = true;
            return Answer(disk::Status::Ok);
        }
        fStatus = StatusOf(written.verify, nSector, false);
        if (fStatus == disk::Status::Ok) {
            fStatus = disk::Status::WriteFault; // read back good, but not as written
        }
        written.bFailed[nSector] = true;
    }
    bFailedSinceAsked = fStatus != disk::Status::Ok || bFailedSinceAsked;
    return Answer(fStatus);
}

} // namespace flux
