// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Fuzz target: the MFM decoder. The first byte chooses the input's use:
//   even: the rest is flux, one interval a byte (in ticks of a 12 MHz clock,
//         so that 24, 36 and 48 are 2, 3 and 4 cells), with an index pulse
//         at every byte 0xFF; decoded as a whole track side.
//   odd:  the rest is a track layout (gaps, index mark, sectors with their
//         C H R N, data and faults), encoded and decoded from its cells and
//         from its flux; every sector written with its ID field and a good
//         ID CRC is found with its C H R N, and with its data when the data
//         field follows within the window.
// Checked besides: what is reported is consistent (data of the size its N
// gives, no more sectors than ID marks, states that agree with the copies),
// and the recovery of the flux's failing sectors keeps a bounded amount and
// makes fields of the size their N gives.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "disk/mfm/mfm.h"
#include "disk/mfm/recover.h"

namespace {

void Check(bool bHolds) {
    if (!bHolds) {
        abort();
    }
}

void CheckConsistent(const mfm::DecodedTrack& decoded) {
    Check(decoded.sectors.size() <= decoded.nIdMarks);
    mfm::TrackSectors sectors(0, 0);
    sectors.Add(decoded);
    for (const mfm::DecodedSector& s : decoded.sectors) {
        Check(s.bHasData == !s.data.empty());
        Check(!s.bHasData || s.data.size() == mfm::SectorBytes(s.nSizeCode));
        Check(s.bHasData || !s.bDataCrcGood);
        if (s.bIdCrcGood && s.nCylinder == 0 && s.nHead == 0 && s.bDataCrcGood) {
            Check(sectors.State(s.nSector) == mfm::SectorState::Good);
        }
    }
    if (decoded.nIdMarks == 0) {
        Check(sectors.State(1) == mfm::SectorState::NoIds);
    }
}

// Reads the input a byte at a time, zeros past its end.
struct Reader {
    std::span<const uint8_t> bytes;
    std::size_t nAt = 0;
    uint8_t Next() { return nAt < bytes.size() ? bytes[nAt++] : 0; }
};

void FluxCase(std::span<const uint8_t> bytes) {
    mfm::Flux flux{.dSampleHz = 12e6};
    uint64_t nTick = 0;
    for (uint8_t n : bytes) {
        if (n == 0xFF) {
            flux.indexes.push_back(nTick);
            continue;
        }
        uint32_t nInterval = n == 0 ? 1000 : n;
        flux.intervals.push_back(nInterval);
        nTick += nInterval;
    }
    mfm::DecodedTrack decoded = mfm::Decode(flux);
    CheckConsistent(decoded);
    // The recovery of the sectors read badly: what it keeps is bounded, and
    // what it makes good has the size its ID field gives.
    mfm::TrackSectors sectors(0, 0);
    sectors.Add(decoded);
    mfm::FieldCopies copies;
    copies.Keep(flux, decoded, sectors, {});
    copies.Keep(flux, decoded, sectors, {});
    Check(copies.Bytes() <= mfm::FieldCopies::MAX_FLUX_VALUES * sizeof(uint16_t));
    for (const mfm::DecodedSector& s : decoded.sectors) {
        if (s.bIdCrcGood && s.nCylinder == 0 && s.nHead == 0 &&
            sectors.State(s.nSector) == mfm::SectorState::BadData) {
            const mfm::RecoveredField recovered = copies.Recover(s.nSector, {});
            Check(recovered.data.empty() ||
                  recovered.data.size() == mfm::SectorBytes(sectors.SizeCode(s.nSector)));
        }
    }
}

void LayoutCase(std::span<const uint8_t> bytes) {
    Reader in{bytes};
    mfm::TrackLayout layout{.nGap4a = in.Next(),
                            .bIndexMark = (in.Next() & 1) != 0,
                            .nGap1 = in.Next(),
                            .nSyncBytes = static_cast<std::size_t>(3 + in.Next() % 10),
                            .nGap2 = static_cast<std::size_t>(in.Next() % 64),
                            .nGap3 = in.Next(),
                            .nGapByte = in.Next(),
                            .nTrackBytes = 0};
    std::size_t nSectors = in.Next() % 12;
    for (std::size_t n = 0; n < nSectors; ++n) {
        mfm::SectorLayout sector{.nCylinder = in.Next(),
                                 .nHead = in.Next(),
                                 .nSector = in.Next(),
                                 .nSizeCode = static_cast<uint8_t>(in.Next() % 4)};
        uint8_t fFaults = in.Next();
        sector.nDataMark = (fFaults & 1) ? mfm::MARK_DELETED : mfm::MARK_DATA;
        sector.bIdField = !(fFaults & 2);
        sector.bDataField = !(fFaults & 4);
        sector.bBadIdCrc = (fFaults & 8) != 0;
        sector.bBadDataCrc = (fFaults & 16) != 0;
        sector.data.resize(mfm::SectorBytes(sector.nSizeCode));
        for (uint8_t& nByte : sector.data) {
            nByte = in.Next();
        }
        layout.sectors.push_back(std::move(sector));
    }
    mfm::EncodedTrack track = mfm::EncodeTrack(layout);
    // The data field's mark lies gap 2, the sync run and three A1 after the ID field.
    bool bInWindow = (layout.nGap2 + layout.nSyncBytes + 3) * 16 <= 1000;
    // Flux ends at its last transition: one more after the track, so that
    // its last cells (zeros, perhaps) are not lost.
    std::vector<uint8_t> cells = track.cells;
    cells.push_back(1);
    mfm::Flux flux{.dSampleHz = 72e6, .intervals = mfm::FluxFromCells(cells, {})};
    for (const mfm::DecodedTrack& decoded : {mfm::DecodeCells(track.cells), mfm::Decode(flux)}) {
        CheckConsistent(decoded);
        // Each sector with a good ID field is found, in order, as written.
        std::size_t nFound = 0;
        for (const mfm::SectorLayout& sector : layout.sectors) {
            if (!sector.bIdField || sector.bBadIdCrc) {
                continue;
            }
            auto it = std::find_if(decoded.sectors.begin() + static_cast<std::ptrdiff_t>(nFound),
                                   decoded.sectors.end(), [&](const mfm::DecodedSector& s) {
                                       return s.bIdCrcGood && s.nSector == sector.nSector &&
                                              s.nCylinder == sector.nCylinder &&
                                              s.nHead == sector.nHead &&
                                              s.nSizeCode == sector.nSizeCode;
                                   });
            Check(it != decoded.sectors.end());
            nFound = static_cast<std::size_t>(it - decoded.sectors.begin()) + 1;
            if (sector.bDataField && bInWindow) {
                Check(it->bHasData && it->data == sector.data);
                Check(it->bDataCrcGood == !sector.bBadDataCrc);
                Check(it->bDeleted == (sector.nDataMark == mfm::MARK_DELETED));
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize == 0) {
        return 0;
    }
    std::span<const uint8_t> rest(pData + 1, nSize - 1);
    if (pData[0] & 1) {
        LayoutCase(rest);
    } else {
        FluxCase(rest);
    }
    return 0;
}
