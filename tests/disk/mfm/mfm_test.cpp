// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The MFM codec: CRC vectors, cells, and tracks of several layouts turned
// into flux as a drive would deliver it (off speed, with jitter, with a
// drifting clock, from any angle) and decoded back to the exact sectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "disk/mfm/mfm.h"

using namespace mfm;

namespace {

// A sector's bytes that name it, so that a misplaced sector shows.
std::vector<uint8_t> SectorData(int nCylinder, int nHead, int nSector) {
    std::vector<uint8_t> data(512);
    for (std::size_t n = 0; n < data.size(); ++n) {
        data[n] = static_cast<uint8_t>(nCylinder * 7 + nHead * 61 + nSector * 13 + n * 5 + n / 7);
    }
    return data;
}

std::vector<uint8_t> TrackData(int nCylinder, int nHead) {
    std::vector<uint8_t> track;
    for (int nSector = 1; nSector <= 10; ++nSector) {
        std::vector<uint8_t> data = SectorData(nCylinder, nHead, nSector);
        track.insert(track.end(), data.begin(), data.end());
    }
    return track;
}

// The ten sectors of a SAM track side, in the order given, with the gaps of
// the layout given.
TrackLayout WithSamSectors(TrackLayout layout, int nCylinder, int nHead,
                           std::vector<uint8_t> order = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
    for (uint8_t nSector : order) {
        layout.sectors.push_back({.nCylinder = static_cast<uint8_t>(nCylinder),
                                  .nHead = static_cast<uint8_t>(nHead),
                                  .nSector = nSector,
                                  .data = SectorData(nCylinder, nHead, nSector)});
    }
    return layout;
}

// A read of a spinning track: nRevolutions turns' worth of cells from
// nStartCell on, as flux, with an index pulse wherever the track's start
// passes. The index ticks follow the same timing (drift included).
Flux Spin(const std::vector<uint8_t>& track, const FluxTiming& timing, double dRevolutions,
          std::size_t nStartCell = 0) {
    std::size_t nCells = static_cast<std::size_t>(dRevolutions * static_cast<double>(track.size()));
    std::vector<uint8_t> cells(nCells);
    for (std::size_t n = 0; n < nCells; ++n) {
        cells[n] = track[(nStartCell + n) % track.size()];
    }
    Flux flux;
    flux.dSampleHz = timing.dSampleHz;
    flux.intervals = FluxFromCells(cells, timing);
    const double dCellTicks = timing.dCellSeconds * timing.dSampleHz;
    double dTick = 0;
    for (std::size_t n = 0; n < nCells; ++n) {
        if ((nStartCell + n) % track.size() == 0) {
            flux.indexes.push_back(static_cast<uint64_t>(dTick));
        }
        dTick += dCellTicks *
                 (1.0 + timing.dDrift * static_cast<double>(n) / static_cast<double>(nCells));
    }
    return flux;
}

// Every sector 1 to 10 of the track side, good and exactly its bytes.
void ExpectWholeTrack(const TrackSectors& sectors, int nCylinder, int nHead,
                      const std::string& strCase) {
    for (uint8_t nSector = 1; nSector <= 10; ++nSector) {
        ASSERT_EQ(sectors.State(nSector), SectorState::Good) << strCase << " sector " << +nSector;
        EXPECT_EQ(sectors.Data(nSector), SectorData(nCylinder, nHead, nSector))
            << strCase << " sector " << +nSector;
    }
}

TrackSectors Sectors(const DecodedTrack& decoded, int nCylinder, int nHead) {
    TrackSectors sectors(nCylinder, nHead);
    sectors.Add(decoded);
    return sectors;
}

} // namespace

TEST(Crc16, MatchesTheControllersVectors) {
    const uint8_t sync[] = {0xA1, 0xA1, 0xA1};
    EXPECT_EQ(Crc16(sync, sizeof sync), CRC_AFTER_SYNC);
    EXPECT_EQ(CRC_AFTER_SYNC, 0xCDB4);
    const uint8_t id[] = {0xA1, 0xA1, 0xA1, 0xFE, 0, 0, 1, 2};
    EXPECT_EQ(Crc16(id, sizeof id), 0xCA6F);
    // Continuing from the sync's CRC is the same as one run, and a field
    // followed by its CRC leaves 0.
    EXPECT_EQ(Crc16(id + 3, 5, CRC_AFTER_SYNC), 0xCA6F);
    const uint8_t field[] = {0xA1, 0xA1, 0xA1, 0xFE, 0, 0, 1, 2, 0xCA, 0x6F};
    EXPECT_EQ(Crc16(field, sizeof field), 0);
}

TEST(CellWriter, ClockCellsOnlyBetweenTwoZeroDataBits) {
    CellWriter writer;
    writer.AppendByte(0x00); // after nothing: every clock cell set
    writer.AppendByte(0x4E); // 0100 1110
    writer.AppendRaw(SYNC_A1);
    writer.AppendByte(0x00); // after the A1's last data bit (1): the first clock is 0
    std::string strCells;
    for (uint8_t n : writer.Cells()) {
        strCells += n ? '1' : '0';
    }
    EXPECT_EQ(strCells, "1010101010101010"
                        "1001001001010100"
                        "0100010010001001"
                        "0010101010101010");
}

TEST(EncodeTrack, LaysOutTheFieldsWhereTheLayoutSays) {
    TrackLayout layout = WithSamSectors({}, 4, 1);
    EncodedTrack track = EncodeTrack(layout);
    EXPECT_EQ(track.cells.size(), TRACK_CELLS); // tolvex's gaps fill 6,250 bytes exactly
    ASSERT_EQ(track.places.size(), 10u);
    // Gap 4a of 60 bytes and 12 sync bytes before the first ID field's A1.
    EXPECT_EQ(track.places[0].nIdCell, (60 + 12) * 16u);
    // ID field (3 A1, mark, 4, CRC 2), gap 2 of 22, 12 sync bytes.
    EXPECT_EQ(track.places[0].nDataCell, track.places[0].nIdCell + (10 + 22 + 12) * 16u);
    EXPECT_EQ(track.places[0].nDataEndCell, track.places[0].nDataCell + (4 + 512 + 2) * 16u);
    // Gap 3 of 40 and the next sector's sync.
    EXPECT_EQ(track.places[1].nIdCell, track.places[0].nDataEndCell + (40 + 12) * 16u);
    // A layout too long for the track is not cut, and gets no fill.
    layout.nGap3 = 200;
    EXPECT_GT(EncodeTrack(layout).cells.size(), TRACK_CELLS);
}

TEST(EncodeTrack, SamLayoutIsTolvexsTrackAndDecodesWhole) {
    std::vector<uint8_t> data = TrackData(79, 1);
    EncodedTrack track = EncodeTrack(SamLayout(79, 1, data));
    EXPECT_EQ(track.cells.size(), TRACK_CELLS);
    DecodedTrack decoded = DecodeCells(track.cells);
    ASSERT_EQ(decoded.sectors.size(), 10u);
    for (std::size_t n = 0; n < 10; ++n) {
        const DecodedSector& s = decoded.sectors[n];
        EXPECT_EQ(s.nCylinder, 79);
        EXPECT_EQ(s.nHead, 1);
        EXPECT_EQ(s.nSector, n + 1);
        EXPECT_EQ(s.nSizeCode, 2);
        EXPECT_TRUE(s.bIdCrcGood && s.bHasData && s.bDataCrcGood && !s.bDeleted);
    }
    ExpectWholeTrack(Sectors(decoded, 79, 1), 79, 1, "SamLayout");
}

// The layouts other tools write, at the speeds a drive turns and with the
// jitter it shows, read from any angle: every one decodes to the exact ten
// sectors.
TEST(Decode, EveryLayoutAtEverySpeedGivesTheExactSectors) {
    struct Layout {
        const char* strName;
        TrackLayout layout;
        std::vector<uint8_t> order;
    };
    const std::vector<uint8_t> inOrder = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Layout layouts[] = {
        {"emulator, no IAM", {.nGap4a = 60, .nSyncBytes = 12, .nGap2 = 22, .nGap3 = 24}, inOrder},
        {"PC tool 800 KB, IAM",
         {.nGap4a = 80, .bIndexMark = true, .nGap1 = 50, .nGap2 = 22, .nGap3 = 30},
         inOrder},
        {"tolvex", {}, inOrder},
        {"odd gaps, short syncs, interleaved",
         {.nGap4a = 3, .nSyncBytes = 6, .nGap2 = 11, .nGap3 = 61},
         {1, 6, 2, 7, 3, 8, 4, 9, 5, 10}},
        {"no gaps at all, 00 fill",
         {.nGap4a = 0, .nSyncBytes = 3, .nGap2 = 0, .nGap3 = 0, .nGapByte = 0x00},
         {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    const double speeds[] = {-0.10, -0.05, 0, 0.05, 0.10};
    const double jitters[] = {0, 150e-9};
    for (const Layout& l : layouts) {
        EncodedTrack track = EncodeTrack(WithSamSectors(l.layout, 12, 1, l.order));
        ASSERT_LE(track.cells.size(), TRACK_CELLS) << l.strName;
        for (double dSpeed : speeds) {
            for (double dJitter : jitters) {
                // A faster disk passes each cell in less time.
                FluxTiming timing{.dCellSeconds = CELL_SECONDS / (1 + dSpeed),
                                  .dJitterSeconds = dJitter,
                                  .nSeed = 7};
                std::string strCase = std::string(l.strName) + " speed " + std::to_string(dSpeed) +
                                      " jitter " + std::to_string(dJitter);
                // From a random angle, a revolution and a bit: every sector whole once.
                Flux flux = Spin(track.cells, timing, 1.15, 37'123);
                DecodedTrack decoded = Decode(flux, {.nCylinder = 12, .nHead = 1});
                ExpectWholeTrack(Sectors(decoded, 12, 1), 12, 1, strCase);
                for (const DecodedSector& s : decoded.sectors) {
                    EXPECT_TRUE(s.bIdCrcGood) << strCase;
                }
            }
        }
    }
}

TEST(Decode, HoldsAClockThatDriftsWithinARevolution) {
    EncodedTrack track = EncodeTrack(SamLayout(40, 0, TrackData(40, 0)));
    struct {
        double dStart, dEnd; // speed error at the start and at the end of the read
    } const drifts[] = {{-0.08, 0.08}, {0.08, -0.08}, {0.10, 0.0}, {-0.03, -0.10}};
    for (const auto& d : drifts) {
        double dStartCell = CELL_SECONDS / (1 + d.dStart);
        double dEndCell = CELL_SECONDS / (1 + d.dEnd);
        FluxTiming timing{.dCellSeconds = dStartCell,
                          .dDrift = dEndCell / dStartCell - 1,
                          .dJitterSeconds = 100e-9};
        DecodedTrack decoded = Decode(Spin(track.cells, timing, 2.2, 5'000));
        ExpectWholeTrack(Sectors(decoded, 40, 0), 40, 0,
                         "drift " + std::to_string(d.dStart) + " to " + std::to_string(d.dEnd));
    }
}

// A worn disk in a drive with flutter: one revolution whose transitions
// scatter as a bell curve of 190 ns (a tenth of a cell) while the speed
// wavers by 5 % two hundred times a second. The fast loop alone loses some
// sectors of most of these reads; with the slow loop's help none is lost.
TEST(Decode, ReadsNoisyFluxWithFlutterInOneRevolution) {
    EncodedTrack track = EncodeTrack(SamLayout(60, 0, TrackData(60, 0)));
    constexpr double PI = 3.14159265358979323846;
    for (unsigned nSeed = 1; nSeed <= 6; ++nSeed) {
        std::mt19937 random(nSeed); // the same numbers everywhere
        auto gauss = [&random] {
            double dU1 = (random() + 1.0) / 4294967297.0;
            double dU2 = random() / 4294967296.0;
            return std::sqrt(-2 * std::log(dU1)) * std::cos(2 * PI * dU2);
        };
        Flux flux{.dSampleHz = 72e6};
        double dTime = 0;
        double dLast = 0;
        for (uint8_t nCell : track.cells) {
            double dCell = CELL_SECONDS / (1 + 0.05 * std::sin(2 * PI * 200 * dTime));
            if (nCell) {
                double dTick = std::round((dTime + dCell / 2 + 190e-9 * gauss()) * 72e6);
                double dInterval = std::max(1.0, dTick - dLast);
                flux.intervals.push_back(static_cast<uint32_t>(dInterval));
                dLast += dInterval;
            }
            dTime += dCell;
        }
        ExpectWholeTrack(Sectors(Decode(flux), 60, 0), 60, 0, "seed " + std::to_string(nSeed));
    }
}

TEST(Decode, CountsRevolutionsByTheIndexPulsesAndPlacesEachField) {
    EncodedTrack track = EncodeTrack(SamLayout(3, 0, TrackData(3, 0)));
    FluxTiming timing{.dSampleHz = 72e6};
    // Three turns from the index: every sector three times, one copy a turn.
    DecodedTrack decoded = Decode(Spin(track.cells, timing, 3.0));
    ASSERT_EQ(decoded.sectors.size(), 30u);
    EXPECT_EQ(decoded.nIdMarks, 30u);
    for (std::size_t n = 0; n < decoded.sectors.size(); ++n) {
        const DecodedSector& s = decoded.sectors[n];
        EXPECT_EQ(s.nSector, n % 10 + 1);
        EXPECT_EQ(s.nRevolution, static_cast<int>(n / 10) + 1);
        // Each ID mark is where the layout put it, to within a cell.
        double dTick =
            static_cast<double>(n / 10 * TRACK_CELLS + track.places[n % 10].nIdCell + 3 * 16) *
            CELL_SECONDS * 72e6;
        EXPECT_NEAR(static_cast<double>(s.nTick), dTick, 2 * CELL_SECONDS * 72e6) << n;
    }
}

// Faults planted in the layout, each read as a controller would report it.
TEST(Decode, PlantedFaultsGiveEachSectorsState) {
    TrackLayout layout = WithSamSectors({}, 7, 0);
    layout.sectors[1].bBadIdCrc = true;         // sector 2: its ID field is unreadable
    layout.sectors[2].bBadDataCrc = true;       // sector 3: data CRC fails
    layout.sectors[4].bIdField = false;         // sector 5: no ID field, its data an orphan
    layout.sectors[6].bDataField = false;       // sector 7: ID field without data
    layout.sectors[8].nDataMark = MARK_DELETED; // sector 9: deleted data, still good
    EncodedTrack track = EncodeTrack(layout);
    FluxTiming timing{.dCellSeconds = CELL_SECONDS / 1.04, .dJitterSeconds = 120e-9};
    DecodedTrack decoded = Decode(Spin(track.cells, timing, 2.0, 1'000));
    TrackSectors sectors = Sectors(decoded, 7, 0);
    struct {
        uint8_t nSector;
        SectorState state;
    } const expected[] = {
        {1, SectorState::Good},   {2, SectorState::NotFound},  {3, SectorState::BadData},
        {4, SectorState::Good},   {5, SectorState::NotFound},  {6, SectorState::Good},
        {7, SectorState::NoData}, {8, SectorState::Good},      {9, SectorState::Good},
        {10, SectorState::Good},  {11, SectorState::NotFound},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(sectors.State(e.nSector), e.state) << "sector " << +e.nSector;
    }
    EXPECT_TRUE(sectors.Deleted(9));
    EXPECT_FALSE(sectors.Deleted(8));
    // The bad copy of sector 3 is its bytes as read: only its CRC was wrong.
    EXPECT_EQ(sectors.Data(3), SectorData(7, 0, 3));
    EXPECT_FALSE(sectors.AllGood(1, 10));
    EXPECT_TRUE(sectors.AllGood(8, 10));
    // Sector 5's data field is read twice with no ID field before it; sector
    // 2's follows an ID field with a bad CRC, which claims nothing.
    EXPECT_EQ(decoded.nOrphanData, 4u);
    // Sector 2's bad ID field is reported, and counted as an ID mark.
    EXPECT_EQ(decoded.nIdMarks, 18u);
}

TEST(Decode, AnUnformattedTrackHasNoIdFields) {
    // No transitions at all, noise, and a track of gap bytes only.
    std::vector<uint8_t> noise(TRACK_CELLS);
    uint32_t nState = 12345;
    for (uint8_t& n : noise) {
        nState = nState * 1103515245 + 12345;
        n = (nState >> 16) % 3 == 0;
    }
    EncodedTrack gapOnly = EncodeTrack({});
    const std::vector<uint8_t>* tracks[] = {&noise, &gapOnly.cells};
    for (const std::vector<uint8_t>* pCells : tracks) {
        DecodedTrack decoded = Decode(Spin(*pCells, {}, 1.5));
        EXPECT_EQ(decoded.nIdMarks, 0u);
        EXPECT_EQ(Sectors(decoded, 0, 0).State(1), SectorState::NoIds);
    }
    DecodedTrack none = Decode(Flux{});
    EXPECT_TRUE(none.sectors.empty());
    EXPECT_EQ(Sectors(none, 0, 0).State(1), SectorState::NoIds);
}

TEST(Decode, DataBelongsToTheIdFieldBeforeItOnlyWithinTheWindow) {
    struct {
        std::size_t nGap2;
        SectorState state;
    } const cases[] = {
        {0, SectorState::Good},    // 12 sync + 3 A1: 240 cells after the ID field
        {40, SectorState::Good},   // 880 cells
        {47, SectorState::Good},   // 992 cells
        {50, SectorState::NoData}, // 1,040 cells: the data field is another's
        {300, SectorState::NoData},
    };
    for (const auto& c : cases) {
        TrackLayout layout{.nGap2 = c.nGap2, .nGap3 = 30, .nTrackBytes = 0};
        layout.sectors.push_back({.nCylinder = 1, .nSector = 4, .data = SectorData(1, 0, 4)});
        EncodedTrack track = EncodeTrack(layout);
        TrackSectors sectors = Sectors(DecodeCells(track.cells), 1, 0);
        EXPECT_EQ(sectors.State(4), c.state) << "gap 2 of " << c.nGap2;
    }
}

TEST(Decode, IdFieldsOfAnotherTrackAreReportedOrDropped) {
    // A track side whose sectors say cylinder 5 head 1, read where 4/1 was
    // expected; and one sector among them that does say 4/1.
    TrackLayout layout = WithSamSectors({}, 5, 1);
    layout.sectors[3].nCylinder = 4;
    EncodedTrack track = EncodeTrack(layout);
    DecodedTrack reported = DecodeCells(track.cells, {.nCylinder = 4, .nHead = 1});
    ASSERT_EQ(reported.sectors.size(), 10u);
    for (std::size_t n = 0; n < 10; ++n) {
        EXPECT_EQ(reported.sectors[n].bOtherTrack, n != 3) << n;
    }
    DecodedTrack dropped =
        DecodeCells(track.cells, {.nCylinder = 4, .nHead = 1, .bDropOtherTrack = true});
    ASSERT_EQ(dropped.sectors.size(), 1u);
    EXPECT_EQ(dropped.sectors[0].nSector, 4);
    EXPECT_EQ(dropped.nIdMarks, 10u);
    // Kept for 4/1: sector 4 alone; the others were seen but are not ours.
    TrackSectors sectors = Sectors(reported, 4, 1);
    EXPECT_EQ(sectors.State(4), SectorState::Good);
    EXPECT_EQ(sectors.Data(4), SectorData(5, 1, 4));
    EXPECT_EQ(sectors.State(1), SectorState::NotFound);
}

// Weak bits: a sector's data differs from turn to turn. Its good copy is
// kept across revolutions and reads, and stays good.
TEST(TrackSectors, KeepsEachSectorsGoodCopyAcrossRevolutionsAndReads) {
    TrackLayout layout = WithSamSectors({}, 0, 0);
    EncodedTrack good = EncodeTrack(layout);
    EncodedTrack bad = good;
    // Flip cells in the middle of sector 6's data on the bad turn.
    std::size_t nMiddle = (bad.places[5].nDataCell + bad.places[5].nDataEndCell) / 2;
    for (std::size_t n = nMiddle; n < nMiddle + 40; n += 3) {
        bad.cells[n] ^= 1;
    }
    std::vector<uint8_t> badThenGood = bad.cells;
    badThenGood.insert(badThenGood.end(), good.cells.begin(), good.cells.end());
    FluxTiming timing{.dJitterSeconds = 80e-9};
    DecodedTrack decoded = Decode(Spin(badThenGood, timing, 1.0));
    TrackSectors sectors = Sectors(decoded, 0, 0);
    ExpectWholeTrack(sectors, 0, 0, "bad then good");
    // A later read with only the bad turn does not spoil the good copy.
    sectors.Add(Decode(Spin(bad.cells, timing, 1.0)));
    ExpectWholeTrack(sectors, 0, 0, "good, then a bad read");
    // On its own the bad turn gives a bad copy; a reset forgets everything.
    TrackSectors alone = Sectors(Decode(Spin(bad.cells, timing, 1.0)), 0, 0);
    EXPECT_EQ(alone.State(6), SectorState::BadData);
    EXPECT_EQ(alone.State(5), SectorState::Good);
    alone.Clear();
    EXPECT_EQ(alone.State(5), SectorState::NoIds);
    EXPECT_TRUE(alone.Data(5).empty());
}

// A stretch without flux (a read across an unformatted area or a dropout)
// costs the sectors in it, not the lock on those after it.
TEST(Decode, RecoversTheClockAfterAGapWithoutFlux) {
    EncodedTrack track = EncodeTrack(SamLayout(9, 1, TrackData(9, 1)));
    std::vector<uint8_t> cells = track.cells;
    // From the index to the middle of sector 4's data: about 60 ms of nothing.
    std::size_t nGapEnd = (track.places[3].nDataCell + track.places[3].nDataEndCell) / 2;
    std::fill(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(nGapEnd), 0);
    FluxTiming timing{.dCellSeconds = CELL_SECONDS / 0.92, .dJitterSeconds = 100e-9};
    TrackSectors sectors = Sectors(Decode(Spin(cells, timing, 1.0)), 9, 1);
    int nGood = 0;
    for (uint8_t nSector = 1; nSector <= 10; ++nSector) {
        nGood += sectors.State(nSector) == SectorState::Good;
    }
    EXPECT_EQ(nGood, 6);
    EXPECT_TRUE(sectors.AllGood(5, 10));
}

// What one decode may cost is bounded: flux that would make far more cells
// (long gaps, a stream of transitions one cell apart) stops at the bound,
// and a read that fits is decoded whole. Each case would make several times
// the bound without it.
TEST(Decode, CostsNoMoreThanItsRevolutionsOfCells) {
    const double dCell = CELL_SECONDS * 72e6;
    const struct {
        const char* strName;
        Flux flux;
    } cases[] = {
        {"long gaps", {.intervals = std::vector<uint32_t>(20'000, UINT32_MAX)}},
        {"a transition in every cell",
         {.intervals = std::vector<uint32_t>(2'000'000, static_cast<uint32_t>(dCell))}},
        {"gaps that each stay under the longest interval",
         {.intervals = std::vector<uint32_t>(100'000, static_cast<uint32_t>(4000 * dCell))}},
    };
    for (const auto& c : cases) {
        DecodedTrack decoded = Decode(c.flux);
        EXPECT_LE(decoded.nCells, DECODE_REVOLUTIONS * TRACK_CELLS) << c.strName;
        EXPECT_TRUE(decoded.bCut) << c.strName;
    }
    // Five turns of a drive 10 % slow: within the bound, every copy read.
    EncodedTrack track = EncodeTrack(SamLayout(3, 0, TrackData(3, 0)));
    DecodedTrack decoded =
        Decode(Spin(track.cells, {.dSampleHz = 72e6, .dCellSeconds = CELL_SECONDS * 1.1}, 5.0));
    EXPECT_FALSE(decoded.bCut);
    EXPECT_EQ(decoded.sectors.size(), 50u);
}

TEST(FluxFromCells, IntervalsAreTheCellsBetweenTransitions) {
    const std::vector<uint8_t> cells = {1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    double dTail = 0;
    std::vector<uint32_t> flux =
        FluxFromCells(cells, {.dSampleHz = 72e6, .dCellSeconds = 2e-6}, &dTail);
    // 144 ticks a cell; the first transition in the middle of cell 0.
    EXPECT_EQ(flux, (std::vector<uint32_t>{72, 288, 432, 576}));
    EXPECT_DOUBLE_EQ(dTail, 2.5 * 144);
    // Rounding does not add up: 7 ticks and a third a cell.
    std::vector<uint8_t> ones(300, 1);
    uint64_t nSum = 0;
    for (uint32_t n : FluxFromCells(ones, {.dSampleHz = 22e6, .dCellSeconds = 1e-6 / 3})) {
        nSum += n;
    }
    EXPECT_EQ(nSum, 2196u); // 299.5 cells of 7 1/3 ticks, rounded once
}

TEST(PlaceOrphans, ADataFieldReadBeforeItsIdFieldIsPlacedOnlyWhereItsRevolutionSaysSo) {
    // A read that begins in sector 3's gap 2 and ends just after sector 3's
    // ID field a revolution later: its data field came first, alone.
    EncodedTrack track = EncodeTrack(WithSamSectors(TrackLayout{}, 7, 1));
    const SectorCells& third = track.places[2];
    const FluxTiming timing{.dSampleHz = 72e6, .dCellSeconds = 2e-6};
    const double dRevolution = static_cast<double>(track.cells.size()) * 2e-6 * 72e6;
    const std::size_t nStart = third.nIdCell + 30 * 16; // past its ID field's CRC
    const double dTurns = static_cast<double>(track.cells.size() + 20 * 16) /
                          static_cast<double>(track.cells.size()); // to just after it
    DecodeOptions options{.nCylinder = 7, .nHead = 1, .nOrphanSizeCode = 2};
    struct {
        const char* strWhat;
        std::size_t nStartCell;
        bool bBadData;
        double dMeasured; // the revolution the drive was measured at
        bool bPlaced;
    } const cases[] = {
        {"as measured", nStart, false, dRevolution, true},
        {"measured 2.5 % slow", nStart, false, dRevolution * 1.025, true},
        {"measured 2.5 % fast", nStart, false, dRevolution * 0.975, true},
        {"measured 8 % off: another sector's place", nStart, false, dRevolution * 0.92, false},
        {"not measured", nStart, false, 0, false},
        {"its CRC bad", nStart, true, dRevolution, false},
        // Begun inside the data field: no field whole before the first ID.
        {"begun in the data field", third.nDataCell + 16 * 16, false, dRevolution, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strWhat);
        EncodedTrack spun = track;
        if (c.bBadData) {
            TrackLayout layout = WithSamSectors(TrackLayout{}, 7, 1);
            layout.sectors[2].bBadDataCrc = true;
            spun = EncodeTrack(layout);
        }
        Flux flux = Spin(spun.cells, timing, dTurns, c.nStartCell);
        DecodedTrack decoded = Decode(flux, options);
        TrackSectors sectors = Sectors(decoded, 7, 1);
        EXPECT_EQ(sectors.State(3), SectorState::NoData) << "its ID field came last, alone";
        std::vector<DecodedSector> placed = PlaceOrphans(decoded, c.dMeasured, options);
        ASSERT_EQ(placed.size(), c.bPlaced ? 1u : 0u);
        if (c.bPlaced) {
            EXPECT_EQ(placed[0].nSector, 3);
            EXPECT_EQ(placed[0].data, SectorData(7, 1, 3));
        }
    }
}
