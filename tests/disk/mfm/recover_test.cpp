// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Damaged flux: the decoder on sides of the damaged-capture generator, where
// it must read every sector that each revolution carries right, and the
// bound on what is kept of a side's failing sectors for their recovery.
#include <gtest/gtest.h>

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
