// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Damaged flux: the decoder on sides of the damaged-capture generator, where
// it must read every sector that each revolution carries right, the
// recovery of the sectors that no decode reads good, and the bound on what
// is kept of a side's failing sectors for their recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "disk/mfm/damaged_capture.h"
#include "disk/mfm/mfm.h"
#include "disk/mfm/recover.h"
#include "disk/scp/scp.h"

using namespace mfm;

namespace {

std::vector<uint8_t> RandomTrack(uint32_t nSeed) {
    std::mt19937 random(nSeed);
    std::vector<uint8_t> data(5120);
    for (uint8_t& n : data) {
        n = static_cast<uint8_t>(random());
    }
    return data;
}

// A generated side's five revolutions as one stream, and what is known of its sectors.
struct Side {
    std::vector<uint8_t> data;
    corpus::SectorTruth truth[10];
    Flux flux;
};

Side MakeSide(int nCylinder, corpus::Fault fFault, uint32_t nSeed) {
    Side side;
    side.data = RandomTrack(nSeed);
    scp::Image image;
    image.tracks[0] =
        corpus::DamagedSide(nCylinder, 0, side.data.data(), fFault, nSeed, side.truth);
    side.flux = scp::TrackFlux(image, 0);
    return side;
}

// The decode of each revolution of the side, as a flux file gives them (a
// revolution and the part of the next that a sector spans), added to what
// is kept of the side and to the copies of its failing sectors, as the flux
// drive does; then each sector no decode read good recovered when its
// copies allow.
struct ReadSide {
    TrackSectors sectors;
    FieldCopies copies;
    ReadSide(const scp::Image& image, int nCylinder) : sectors(nCylinder, 0) {
        const DecodeOptions options{.nCylinder = nCylinder, .nHead = 0};
        const std::vector<scp::Revolution>& revolutions = image.tracks[0].revolutions;
        for (std::size_t n = 0; n < revolutions.size(); ++n) {
            scp::Revolution next;
            if (n + 1 < revolutions.size()) {
                const std::vector<uint32_t>& after = revolutions[n + 1].flux;
                next.flux.assign(after.begin(), after.begin() + after.size() / 8);
            }
            Flux flux = scp::RevolutionFlux(image, revolutions[n],
                                            n + 1 < revolutions.size() ? &next : nullptr);
            DecodedTrack decoded = Decode(flux, options);
            sectors.Add(decoded);
            copies.Keep(flux, decoded, sectors, options);
        }
        for (uint8_t nSector = 1; nSector <= 10; ++nSector) {
            if (sectors.State(nSector) == SectorState::BadData) {
                RecoveredField recovered = copies.Recover(nSector, options);
                if (recovered.fHow != Recovery::None) {
                    sectors.AddRecovered(nSector, recovered.data, recovered.bDeleted);
                }
            }
        }
    }
};

// Sets the data bit at nCell (an odd cell) to the other value and the
// clock cells beside it as a drive writing that bit would.
void FlipDataBit(std::vector<uint8_t>& cells, std::size_t nCell) {
    cells[nCell] ^= 1;
    for (std::size_t nClock : {nCell - 1, nCell + 1}) {
        cells[nClock] = (!cells[nClock - 1] && !cells[nClock + 1]) ? 1 : 0;
    }
}

// The cell of data bit nBit of a sector's data field.
std::size_t DataBitCell(const SectorCells& place, std::size_t nBit) {
    return place.nDataCell + 4 * 16 + 2 * nBit + 1;
}

} // namespace

// Heavy jitter (240 ns and more a transition), with peak shift and with
// wobble, and wobble alone: a sector that every revolution carries right
// (each transition in its own cell of the true clock) is read, and no sector
// is read good with other bytes.
TEST(DecodeDamaged, ReadsEverySectorThatEachRevolutionCarries) {
    for (corpus::Fault fFault :
         {corpus::Fault::HeavyJitter, corpus::Fault::HeavyJitterPeakShift,
          corpus::Fault::HeavyJitterWobble, corpus::Fault::Wobble, corpus::Fault::Mixture}) {
        int nCarried = 0;
        for (uint32_t nSeed = 1; nSeed <= 8; ++nSeed) {
            Side side = MakeSide(40, fFault, nSeed);
            TrackSectors sectors(40, 0);
            sectors.Add(Decode(side.flux, {.nCylinder = 40, .nHead = 0}));
            for (uint8_t nSector = 1; nSector <= 10; ++nSector) {
                const std::string strWhere = std::string(corpus::FaultName(fFault)) + ", seed " +
                                             std::to_string(nSeed) + ", sector " +
                                             std::to_string(nSector);
                std::vector<uint8_t> expected(side.data.begin() + (nSector - 1) * 512,
                                              side.data.begin() + nSector * 512);
                if (sectors.State(nSector) == SectorState::Good) {
                    EXPECT_EQ(sectors.Data(nSector), expected) << strWhere;
                }
                if (!side.truth[nSector - 1].bDamaged) {
                    ++nCarried;
                    EXPECT_EQ(sectors.State(nSector), SectorState::Good) << strWhere;
                }
            }
        }
        EXPECT_GT(nCarried, 10) << corpus::FaultName(fFault) << ": the case tests nothing";
    }
}

// What is kept for recovery is bounded, however many reads of a side whose
// every sector fails come, and of however many sector numbers.
TEST(FieldCopies, HoldABoundedAmountOfFlux) {
    TrackLayout layout = SamLayout(9, 1, RandomTrack(3));
    for (uint8_t n = 11; n <= 30; ++n) {
        layout.sectors.push_back({.nCylinder = 9, .nHead = 1, .nSector = n});
    }
    for (SectorLayout& sector : layout.sectors) {
        sector.bBadDataCrc = true;
    }
    layout.nTrackBytes = 0;
    EncodedTrack track = EncodeTrack(layout);
    std::vector<uint8_t> cells;
    for (int n = 0; n < 6; ++n) {
        cells.insert(cells.end(), track.cells.begin(), track.cells.end());
    }
    Flux flux{.dSampleHz = 72e6, .intervals = FluxFromCells(cells, {}), .indexes = {0}};
    const DecodeOptions options{.nCylinder = 9, .nHead = 1};
    DecodedTrack decoded = Decode(flux, options);
    TrackSectors sectors(9, 1);
    sectors.Add(decoded);
    FieldCopies copies;
    for (int nRead = 0; nRead < 4; ++nRead) {
        copies.Keep(flux, decoded, sectors, options);
    }
    EXPECT_GT(copies.Bytes(), 0u);
    EXPECT_LE(copies.Bytes(), FieldCopies::MAX_FLUX_VALUES * sizeof(uint16_t));
    EXPECT_LE(copies.Bytes(), std::size_t{2} << 20);
    // Each copy the same: a CRC written wrong is no damage a vote undoes.
    EXPECT_EQ(copies.Recover(3, options).fHow, Recovery::None);
    EXPECT_EQ(copies.Recover(3, options).data,
              std::vector<uint8_t>(layout.sectors[2].data.begin(), layout.sectors[2].data.end()));
}

// Heavy jitter, with peak shift and with wobble, and mixed with weak bits
// or a dropout, read a revolution at a time: every sector whose data field
// a decode read and that the flux holds (a vote of the revolutions read
// with the true clock gives it) is recovered, and none is delivered wrong.
TEST(Recovery, RestoresEverySectorTheFluxHoldsOnSidesOfHeavyJitter) {
    for (corpus::Fault fFault : {corpus::Fault::HeavyJitter, corpus::Fault::HeavyJitterPeakShift,
                                 corpus::Fault::HeavyJitterWobble, corpus::Fault::Mixture}) {
        int nHeld = 0;
        for (uint32_t nSeed = 1; nSeed <= 8; ++nSeed) {
            std::vector<uint8_t> data = RandomTrack(nSeed);
            corpus::SectorTruth truth[10];
            scp::Image image;
            image.tracks[0] = corpus::DamagedSide(40, 0, data.data(), fFault, nSeed, truth);
            ReadSide side(image, 40);
            for (uint8_t nSector = 1; nSector <= 10; ++nSector) {
                SCOPED_TRACE(std::string(corpus::FaultName(fFault)) + ", seed " +
                             std::to_string(nSeed) + ", sector " + std::to_string(nSector));
                std::vector<uint8_t> expected(data.begin() + (nSector - 1) * 512,
                                              data.begin() + nSector * 512);
                const SectorState fState = side.sectors.State(nSector);
                if (fState == SectorState::Good) {
                    EXPECT_EQ(side.sectors.Data(nSector), expected);
                }
                if (truth[nSector - 1].bDamaged && truth[nSector - 1].bHeld &&
                    fState != SectorState::NoData && fState != SectorState::NotFound) {
                    ++nHeld;
                    EXPECT_EQ(fState, SectorState::Good);
                }
            }
        }
        EXPECT_GT(nHeld, 20) << corpus::FaultName(fFault) << ": the case tests nothing";
    }
}

// A copy whose first sync has a transition in the cell beside its own is
// still placed by its syncs: three copies, each with another data bit
// wrong and two of them with that sync spoilt, are voted right.
TEST(RecoverField, PlacesACopyByItsSyncsThoughOneOfTheirTransitionsIsOutOfPlace) {
    TrackLayout layout = SamLayout(3, 0, RandomTrack(5));
    EncodedTrack track = EncodeTrack(layout);
    const SectorCells& place = track.places[6];
    const DecodeOptions options{.nCylinder = 3, .nHead = 0};
    std::vector<FieldFlux> copies;
    double dDataTick = 0;
    for (std::size_t nBit : {100, 2000, 3500}) {
        std::vector<uint8_t> cells = track.cells;
        FlipDataBit(cells, DataBitCell(place, nBit));
        Flux flux{.dSampleHz = 72e6, .intervals = FluxFromCells(cells, {}), .indexes = {}};
        if (copies.empty()) {
            for (const DecodedSector& sector : Decode(flux, options).sectors) {
                dDataTick = sector.nSector == 7 ? static_cast<double>(sector.nDataTick) : dDataTick;
            }
        } else {
            // The first A1 (0100 0100 1000 1001): its second transition a cell late.
            std::swap(cells[place.nDataCell + 5], cells[place.nDataCell + 6]);
            flux.intervals = FluxFromCells(cells, {});
        }
        copies.push_back(CutField(flux, dDataTick, 0, 2, options));
    }
    ASSERT_GT(dDataTick, 0);
    RecoveredField recovered = RecoverField(copies, options);
    EXPECT_EQ(recovered.fHow, Recovery::Voted);
    EXPECT_EQ(recovered.data,
              std::vector<uint8_t>(layout.sectors[6].data.begin(), layout.sectors[6].data.end()));
}

// The copies of a sector come from every read of the side kept, also from
// those before a decode first found the sector (its ID field read badly
// there): the field is cut where its place after the index says.
TEST(FieldCopies, CutCopiesFromTheReadsBeforeTheSectorWasFound) {
    TrackLayout layout = SamLayout(12, 0, RandomTrack(9));
    const DecodeOptions options{.nCylinder = 12, .nHead = 0};
    TrackSectors sectors(12, 0);
    FieldCopies copies;
    const std::size_t bits[] = {40, 1700, 3900};
    for (std::size_t nRead = 0; nRead < 3; ++nRead) {
        TrackLayout read = layout;
        read.sectors[3].bBadIdCrc = nRead < 2; // sector 4's ID field unread until the third
        EncodedTrack track = EncodeTrack(read);
        FlipDataBit(track.cells, DataBitCell(track.places[3], bits[nRead]));
        Flux flux{.dSampleHz = 72e6, .intervals = FluxFromCells(track.cells, {})};
        flux.indexes = {
            0, static_cast<uint64_t>(std::llround(static_cast<double>(TRACK_CELLS) * 2e-6 * 72e6))};
        DecodedTrack decoded = Decode(flux, options);
        sectors.Add(decoded);
        copies.Keep(flux, decoded, sectors, options);
        EXPECT_EQ(sectors.State(4), nRead < 2 ? SectorState::NotFound : SectorState::BadData);
    }
    RecoveredField recovered = copies.Recover(4, options);
    EXPECT_EQ(recovered.fHow, Recovery::Voted);
    EXPECT_EQ(recovered.data,
              std::vector<uint8_t>(layout.sectors[3].data.begin(), layout.sectors[3].data.end()));
}
