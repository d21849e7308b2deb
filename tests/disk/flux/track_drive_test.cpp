// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The flux-track drive against a fake flux source: the status each request
// gets from what the side's flux holds, how often a side is read and with
// how many revolutions, what a retry, a reset and a disk change do, and the
// writes: one write and read-back per side, answers from the read-back only,
// write protection, a spoilt sector mended or the drive broken down, and no
// side written with a sector that nobody gave.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/flux/track_drive.h"
#include "disk/geometry.h"
#include "disk/mfm/mfm.h"

namespace {

using disk::Status;

std::vector<uint8_t> SectorData(unsigned nCylinder, unsigned nHead, unsigned nSector,
                                uint8_t nSalt = 0) {
    std::vector<uint8_t> data(disk::SAM_SECTOR_BYTES);
    for (std::size_t n = 0; n < data.size(); ++n) {
        data[n] = static_cast<uint8_t>(nCylinder * 3 + nHead * 101 + nSector * 17 + n + nSalt);
    }
    return data;
}

std::vector<uint8_t> SideData(unsigned nCylinder, unsigned nHead, uint8_t nSalt = 0) {
    std::vector<uint8_t> side;
    for (unsigned n = 1; n <= disk::SAM_SECTORS; ++n) {
        std::vector<uint8_t> data = SectorData(nCylinder, nHead, n, nSalt);
        side.insert(side.end(), data.begin(), data.end());
    }
    return side;
}

// A disk behind a fake source: each side a layout (tolvex's, with the
// sector data above, unless a test changes it), the faults a test plants,
// and a log of what the drive asked.
struct FakeDisk {
    std::map<int, mfm::TrackLayout> layouts; // by cylinder x 2 + head
    std::map<int, int> badDataReads;         // sector: its data is bad in this many reads (-1 all)
    std::deque<flux::Outcome> readOutcomes;  // the next reads' outcomes (then Done)
    std::deque<flux::Outcome> writeOutcomes; // the next writes' outcomes (then Done)
    std::map<int, int> spoilOnWrite;         // sector: the next this many writes spoil it (-1 all)
    // sector: the data bits read wrong, one on each revolution read (the
    // list's first on the first revolution, and round again), the clock
    // cells beside them as a drive would write them.
    std::map<int, std::vector<std::size_t>> wrongBits;
    std::size_t nRevolutionsRead = 0;
    bool bRereadHelps = true;
    bool bDiskChange = false;
    std::vector<std::string> log;

    // Makes the side on first use, so a test can plant a fault in it before the drive has read
    // anything. The reference stays valid when other sides are added, as std::map does not move
    // its elements.
    mfm::TrackLayout& Layout(unsigned nCylinder, unsigned nHead) {
        int nSide = static_cast<int>(nCylinder * 2 + nHead);
        if (!layouts.count(nSide)) {
            layouts[nSide] =
                mfm::SamLayout(static_cast<uint8_t>(nCylinder), static_cast<uint8_t>(nHead),
                               SideData(nCylinder, nHead));
        }
        return layouts[nSide];
    }
    // rfind from position 0 matches only at the start of the line, so "read" counts the reads of
    // every side and "read 0 1" those of one side.
    int Count(const std::string& strPrefix) const {
        int n = 0;
        for (const std::string& s : log) {
            n += s.rfind(strPrefix, 0) == 0;
        }
        return n;
    }
};

class FakeSource : public flux::FluxSource {
  public:
    explicit FakeSource(FakeDisk* pDisk) : disk(*pDisk) {}

    flux::Outcome ReadTrack(unsigned nCylinder, unsigned nHead, unsigned nRevolutions, bool bReseek,
                            mfm::Flux* pFlux) override {
        disk.log.push_back("read " + std::to_string(nCylinder) + " " + std::to_string(nHead) +
                           " revs " + std::to_string(nRevolutions) + (bReseek ? " reseek" : ""));
        flux::Outcome fOutcome = flux::Outcome::Done;
        if (!disk.readOutcomes.empty()) {
            fOutcome = disk.readOutcomes.front();
            disk.readOutcomes.pop_front();
        }
        if (fOutcome == flux::Outcome::NoIndex || fOutcome == flux::Outcome::Failed) {
            return fOutcome;
        }
        mfm::TrackLayout layout = disk.Layout(nCylinder, nHead);
        for (mfm::SectorLayout& sector : layout.sectors) {
            auto it = disk.badDataReads.find(sector.nSector);
            if (it != disk.badDataReads.end() && it->second != 0) {
                sector.bBadDataCrc = true;
                it->second -= it->second > 0;
            }
        }
        mfm::EncodedTrack encoded = mfm::EncodeTrack(layout);
        const std::vector<uint8_t>& track = encoded.cells;
        std::vector<uint8_t> cells;
        // A partial read: the first third of a revolution.
        std::size_t nCells =
            fOutcome == flux::Outcome::Partial ? track.size() / 3 : track.size() * nRevolutions;
        cells.reserve(nCells);
        for (std::size_t n = 0; n < nCells; ++n) {
            cells.push_back(track[n % track.size()]);
        }
        for (std::size_t nRevolution = 0; nRevolution * track.size() < nCells; ++nRevolution) {
            for (const auto& [nSector, bits] : disk.wrongBits) {
                std::size_t nBit = bits[disk.nRevolutionsRead % bits.size()];
                std::size_t nCell =
                    nRevolution * track.size() +
                    encoded.places[static_cast<std::size_t>(nSector - 1)].nDataCell + 4 * 16 +
                    2 * nBit + 1;
                cells[nCell] ^= 1;
                for (std::size_t nClock : {nCell - 1, nCell + 1}) {
                    cells[nClock] = !cells[nClock - 1] && !cells[nClock + 1];
                }
            }
            ++disk.nRevolutionsRead;
        }
        mfm::FluxTiming timing;
        pFlux->dSampleHz = timing.dSampleHz;
        pFlux->intervals = mfm::FluxFromCells(cells, timing);
        pFlux->indexes.clear();
        const double dTicksPerRevolution = mfm::REVOLUTION_SECONDS * timing.dSampleHz;
        for (unsigned n = 0; n <= (fOutcome == flux::Outcome::Partial ? 0 : nRevolutions); ++n) {
            pFlux->indexes.push_back(static_cast<uint64_t>(n * dTicksPerRevolution));
        }
        return fOutcome;
    }

    bool IsRereadHelpful() const override { return disk.bRereadHelps; }

    flux::Outcome WriteTrack(unsigned nCylinder, unsigned nHead,
                             std::span<const uint8_t> cells) override {
        disk.log.push_back("write " + std::to_string(nCylinder) + " " + std::to_string(nHead));
        if (!disk.writeOutcomes.empty()) {
            flux::Outcome fOutcome = disk.writeOutcomes.front();
            disk.writeOutcomes.pop_front();
            // A planted Done is taken off the queue and the write goes ahead, so a test can place
            // a failure behind a good write. On a failure the side keeps what it held.
            if (fOutcome != flux::Outcome::Done) {
                return fOutcome;
            }
        }
        // What the disk holds now: the sectors the cells decode to.
        mfm::DecodedTrack decoded = mfm::DecodeCells(cells);
        mfm::TrackLayout layout;
        for (const mfm::DecodedSector& sector : decoded.sectors) {
            // The data CRC's state is carried over from the decoded cells, so a sector written bad
            // stays bad on the disk.
            mfm::SectorLayout placed{.nCylinder = sector.nCylinder,
                                     .nHead = sector.nHead,
                                     .nSector = sector.nSector,
                                     .nSizeCode = sector.nSizeCode,
                                     .data = sector.data,
                                     .bBadDataCrc = !sector.bDataCrcGood};
            auto it = disk.spoilOnWrite.find(sector.nSector);
            // Spoils the sector on the disk and not in one read, unlike badDataReads: it reads
            // back bad until the side is written again.
            if (it != disk.spoilOnWrite.end() && it->second != 0) {
                placed.bBadDataCrc = true;
                it->second -= it->second > 0;
            }
            layout.sectors.push_back(placed);
        }
        // The whole side is replaced. A sector missing from the cells is gone from the disk, so a
        // write that left one out shows up in ReadBack.
        disk.Layout(nCylinder, nHead) = layout;
        return flux::Outcome::Done;
    }

    bool TakeDiskChange() override { return std::exchange(disk.bDiskChange, false); }
    void Recalibrate() override { disk.log.push_back("recalibrate"); }
    void GiveBack() override { disk.log.push_back("give back"); }

  private:
    FakeDisk& disk;
};

struct Rig {
    FakeDisk disk;
    flux::TrackDrive drive{0, std::make_unique<FakeSource>(&disk)};
    unsigned char buffer[disk::SAM_SECTOR_BYTES] = {};

    disk::StatusWord Read(unsigned nCylinder, unsigned nHead, unsigned nSector) {
        std::memset(buffer, 0xE5, sizeof buffer);
        disk::SectorRequest request{0, nHead, nCylinder, nSector, 1, buffer};
        return disk::_bios_disk(drive, disk::DISK_READ, &request);
    }
    disk::StatusWord Write(unsigned nCylinder, unsigned nHead, unsigned nSector,
                           const std::vector<uint8_t>& side) {
        std::memcpy(buffer, side.data() + (nSector - 1) * disk::SAM_SECTOR_BYTES,
                    disk::SAM_SECTOR_BYTES);
        disk::SectorRequest request{0, nHead, nCylinder, nSector, 1, buffer};
        return disk::_bios_disk(drive, disk::DISK_WRITE, &request);
    }
    bool BufferIs(const std::vector<uint8_t>& data) const {
        return std::memcmp(buffer, data.data(), disk::SAM_SECTOR_BYTES) == 0;
    }
    bool BufferIsZeros() const { return BufferIs(std::vector<uint8_t>(disk::SAM_SECTOR_BYTES, 0)); }
};

// --- Reads

struct StatusCase {
    const char* strName;
    void (*pfnPlant)(FakeDisk&); // on the side of cylinder 5, head 1
    unsigned nSector = 3;
    uint16_t nWord;
    // The slot holds the sector's bytes as read, the drive's best guess (a
    // sector answered 10h); otherwise a failed read's slot holds zeros.
    bool bGuess = false;
};

const StatusCase STATUS_CASES[] = {
    {"a good sector", [](FakeDisk&) {}, 3, 0x0001},
    {"no ID field at all: an unformatted side", [](FakeDisk& d) { d.Layout(5, 1).sectors.clear(); },
     3, 0x0200},
    {"ID fields, none of this sector",
     [](FakeDisk& d) { d.Layout(5, 1).sectors[2].bIdField = false; }, 3, 0x0400},
    {"ID fields of another track only",
     [](FakeDisk& d) {
         for (mfm::SectorLayout& s : d.Layout(5, 1).sectors) {
             s.nCylinder = 6;
         }
     },
     3, 0x0400},
    {"an ID field whose CRC is bad is no ID field of the sector",
     [](FakeDisk& d) { d.Layout(5, 1).sectors[2].bBadIdCrc = true; }, 3, 0x0400},
    {"its ID field, no data field",
     [](FakeDisk& d) { d.Layout(5, 1).sectors[2].bDataField = false; }, 3, 0x0200},
    {"its data never with a good CRC", [](FakeDisk& d) { d.badDataReads[3] = -1; }, 3, 0x1000,
     true},
    {"a sector of another size", [](FakeDisk& d) { d.Layout(5, 1).sectors[2].nSizeCode = 1; }, 3,
     0x1000},
    {"another sector's fault is not this one's", [](FakeDisk& d) { d.badDataReads[4] = -1; }, 3,
     0x0001},
    {"no index pulse: no disk",
     [](FakeDisk& d) { d.readOutcomes.assign(1, flux::Outcome::NoIndex); }, 3, 0x8000},
    {"the source failed", [](FakeDisk& d) { d.readOutcomes.assign(1, flux::Outcome::Failed); }, 3,
     0xBB00},
    {"a read that ended early, before the sector",
     [](FakeDisk& d) { d.readOutcomes.assign(1, flux::Outcome::Partial); }, 9, 0xBB00},
    {"a read that ended early, after the sector",
     [](FakeDisk& d) { d.readOutcomes.assign(1, flux::Outcome::Partial); }, 1, 0x0001},
};

TEST(TrackDriveRead, EachRequestGetsTheStatusOfWhatTheSideHolds) {
    for (const StatusCase& c : STATUS_CASES) {
        SCOPED_TRACE(c.strName);
        Rig rig;
        c.pfnPlant(rig.disk);
        disk::StatusWord status = rig.Read(5, 1, c.nSector);
        EXPECT_EQ(status.Word(), c.nWord);
        if (c.nWord == 0x0001 || c.bGuess) {
            EXPECT_TRUE(rig.BufferIs(SectorData(5, 1, c.nSector)));
        } else {
            EXPECT_TRUE(rig.BufferIsZeros()) << "a failed read's slot holds zeros";
        }
    }
}

// A sector that no read gives good: its retries read more revolutions, and
// once the copies of its data field allow, it is recovered by a vote of
// them, said so by LastReadHow; what the copies do not hold is never
// delivered good, and a sector answered 10h leaves the likeliest bytes.
TEST(TrackDriveRead, ASectorNoReadGivesGoodIsVotedFromItsCopiesOrLeavesItsBestGuess) {
    struct Case {
        const char* strName;
        std::vector<std::size_t> wrongBits; // sector 4's, one a revolution
        bool bRecovered;
    };
    const Case cases[] = {
        {"another bit wrong on each revolution: a vote of three restores it", {5, 900, 3000}, true},
        {"the same bit wrong on every revolution: the flux does not hold it", {77}, false},
        {"two bits wrong in turn: a vote cannot choose", {5, 900}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName);
        Rig rig;
        rig.disk.wrongBits[4] = c.wrongBits;
        std::vector<uint8_t> likeliest = SectorData(2, 0, 4);
        likeliest[c.wrongBits[0] / 8] ^= static_cast<uint8_t>(0x80 >> (c.wrongBits[0] % 8));
        EXPECT_EQ(rig.Read(2, 0, 3).Word(), 0x0001);
        EXPECT_EQ(rig.drive.LastReadHow(), nullptr) << "a plain read";
        // The passes' first request and its eight retries.
        disk::StatusWord status;
        int nRequests = 0;
        do {
            status = rig.Read(2, 0, 4);
            ++nRequests;
            if (status.Word() == 0x1000 && c.wrongBits.size() == 1) {
                EXPECT_TRUE(rig.BufferIs(likeliest)) << "the copy as read is the best guess";
            }
        } while (status.Word() != 0x0001 && nRequests < 9);
        if (c.bRecovered) {
            ASSERT_EQ(status.Word(), 0x0001);
            EXPECT_TRUE(rig.BufferIs(SectorData(2, 0, 4)));
            EXPECT_STREQ(rig.drive.LastReadHow(), "voted");
            EXPECT_EQ(rig.Read(2, 0, 5).Word(), 0x0001);
            EXPECT_EQ(rig.drive.LastReadHow(), nullptr) << "a plain read";
        } else {
            EXPECT_EQ(status.Word(), 0x1000);
            EXPECT_FALSE(rig.BufferIsZeros());
            EXPECT_EQ(rig.drive.LastReadHow(), nullptr);
        }
    }
}

TEST(TrackDriveRead, ASideIsReadOnceForAllItsSectorsAndAgainOnlyWhenItMayHaveChanged) {
    Rig rig;
    for (unsigned n : {1, 3, 5, 7, 9, 2, 4, 6, 8, 10}) {
        ASSERT_EQ(rig.Read(0, 0, n).Word(), 0x0001) << n;
        EXPECT_TRUE(rig.BufferIs(SectorData(0, 0, n)));
    }
    EXPECT_EQ(rig.disk.log, (std::vector<std::string>{"read 0 0 revs 1"}));

    // Another side, then back: each is read afresh.
    rig.Read(0, 1, 1);
    rig.Read(0, 0, 1);
    EXPECT_EQ(rig.disk.Count("read 0 1"), 1);
    EXPECT_EQ(rig.disk.Count("read 0 0"), 2);

    // A disk change, and a reset, drop what was read. The change line is
    // asked once a side (and after a failure): the side's other requests
    // are answered from what is kept, the next side sees the change.
    rig.disk.bDiskChange = true;
    rig.Read(0, 0, 2);
    EXPECT_EQ(rig.disk.Count("read 0 0"), 2);
    EXPECT_TRUE(rig.disk.bDiskChange);
    rig.Read(0, 1, 2);
    EXPECT_FALSE(rig.disk.bDiskChange);
    rig.Read(0, 0, 2);
    EXPECT_EQ(rig.disk.Count("read 0 0"), 3);
    disk::SectorRequest reset{0, 0, 0, 1, 1, rig.buffer};
    EXPECT_EQ(disk::_bios_disk(rig.drive, disk::DISK_RESET, &reset).Word(), 0x0000);
    EXPECT_EQ(rig.disk.log.back(), "recalibrate");
    rig.Read(0, 0, 2);
    EXPECT_EQ(rig.disk.Count("read 0 0"), 4);

    // No disk after the reset: nothing is kept, each request reads.
    disk::_bios_disk(rig.drive, disk::DISK_RESET, &reset);
    rig.disk.readOutcomes.assign(2, flux::Outcome::NoIndex);
    EXPECT_EQ(rig.Read(0, 0, 3).Word(), 0x8000);
    EXPECT_EQ(rig.Read(0, 0, 3).Word(), 0x8000);
    EXPECT_EQ(rig.Read(0, 0, 3).Word(), 0x0001);
    EXPECT_EQ(rig.Read(0, 0, 4).Word(), 0x0001);
    EXPECT_EQ(rig.disk.Count("read 0 0"), 7);
}

TEST(TrackDriveRead, EachRetryDoesWhatTheOneBeforeDidNotUpToItsLastStep) {
    Rig rig;
    rig.disk.badDataReads[4] = 4; // bad in the first four reads
    std::vector<uint16_t> words;
    for (int n = 0; n < 6; ++n) {
        words.push_back(rig.Read(2, 0, 4).Word());
    }
    EXPECT_EQ(words, (std::vector<uint16_t>{0x1000, 0x1000, 0x1000, 0x1000, 0x0001, 0x0001}));
    EXPECT_TRUE(rig.BufferIs(SectorData(2, 0, 4)));
    // (The second read of two revolutions decodes with the other clock.)
    EXPECT_EQ(rig.disk.log,
              (std::vector<std::string>{"read 2 0 revs 1", "read 2 0 revs 2", "read 2 0 revs 2",
                                        "read 2 0 revs 3 reseek", "read 2 0 revs 4"}));

    // A sector that never reads: after the last step its retries are
    // answered from what was read.
    rig.disk.badDataReads[7] = -1;
    for (int n = 0; n < 9; ++n) {
        EXPECT_EQ(rig.Read(3, 1, 7).Word(), 0x1000);
    }
    EXPECT_EQ(rig.disk.Count("read 3 1"), 1 + static_cast<int>(std::size(flux::RETRY_STEPS)));
}

TEST(TrackDriveRead, ASectorGoodOnceStaysGoodAndTheFirstRequestIsAnsweredFromWhatWasRead) {
    Rig rig;
    rig.disk.badDataReads[6] = 1; // bad in the first read only
    rig.disk.badDataReads[8] = -1;
    // The first request for a sector that read bad costs no second read; the same request again
    // does.
    EXPECT_EQ(rig.Read(9, 1, 8).Word(), 0x1000);
    EXPECT_EQ(rig.Read(9, 1, 8).Word(), 0x1000); // a retry: read again
    // Sector 6 came good in the retry's read; sector 2 was good in the first.
    rig.disk.badDataReads[2] = -1;
    // Sector 2 is bad in any read from here on, so a good answer for it can come only from what
    // was kept.
    EXPECT_EQ(rig.Read(9, 1, 6).Word(), 0x0001);
    EXPECT_EQ(rig.Read(9, 1, 2).Word(), 0x0001);
    EXPECT_TRUE(rig.BufferIs(SectorData(9, 1, 2)));
    // The two requests for sector 8 account for both reads. Sector 6, bad in the first, was
    // requested once and took its answer from the second.
    EXPECT_EQ(rig.disk.Count("read"), 2);
}

TEST(TrackDriveRead, ASideGetsABoundedNumberOfRevolutionsAndAFileIsNotReadAgain) {
    // An unformatted side: read twice, then its retries are answered from
    // what was read, for every sector.
    Rig blank;
    blank.disk.Layout(1, 0).sectors.clear();
    for (unsigned nSector = 1; nSector <= disk::SAM_SECTORS; ++nSector) {
        for (int n = 0; n < 9; ++n) {
            EXPECT_EQ(blank.Read(1, 0, nSector).Word(), 0x0200);
        }
    }
    EXPECT_EQ(blank.disk.log, (std::vector<std::string>{"read 1 0 revs 1", "read 1 0 revs 2"}));

    // Every sector's data bad: the side's revolutions meet the cap.
    Rig rig;
    for (unsigned nSector = 1; nSector <= disk::SAM_SECTORS; ++nSector) {
        rig.disk.badDataReads[nSector] = -1;
    }
    for (unsigned nSector = 1; nSector <= disk::SAM_SECTORS; ++nSector) {
        for (int n = 0; n < 9; ++n) {
            EXPECT_EQ(rig.Read(1, 0, nSector).Word(), 0x1000);
        }
    }
    unsigned nRevolutions = 0;
    for (const std::string& s : rig.disk.log) {
        nRevolutions += static_cast<unsigned>(std::stoul(s.substr(s.find("revs ") + 5)));
    }
    EXPECT_GE(nRevolutions, flux::READ_REVOLUTIONS_BUDGET);
    EXPECT_LT(nRevolutions, flux::READ_REVOLUTIONS_BUDGET + 4);

    Rig file;
    file.disk.bRereadHelps = false;
    file.disk.badDataReads[1] = -1;
    for (int n = 0; n < 9; ++n) {
        EXPECT_EQ(file.Read(1, 0, 1).Word(), 0x1000);
    }
    EXPECT_EQ(file.disk.Count("read"), 1);
}

// A side read as it comes, from a place of its track (its cells from there
// for a revolution and a sector, with 100 ns of jitter): the flux so far is
// shown every nStepCells cells' time. Keeps the tick each look ended at,
// and which look ended the read.
class ComingSource : public flux::FluxSource {
  public:
    static constexpr double CELL_TICKS = mfm::CELL_SECONDS * 72e6;

    ComingSource(const mfm::EncodedTrack& encoded, std::size_t nStartCell, std::size_t nStepCells,
                 std::vector<uint64_t>* pLooks, std::size_t* pnEndedAt)
        : encoded(encoded), nStart(nStartCell), nStep(nStepCells), looks(*pLooks),
          nEndedAt(*pnEndedAt) {}

    flux::Outcome ReadTrack(unsigned, unsigned, unsigned, bool, mfm::Flux* pFlux) override {
        const std::vector<uint8_t>& track = encoded.cells;
        std::vector<uint8_t> cells;
        for (std::size_t n = 0; n < track.size() * 115 / 100; ++n) {
            cells.push_back(track[(nStart + n) % track.size()]);
        }
        mfm::FluxTiming timing;
        timing.dJitterSeconds = 100e-9;
        *pFlux = mfm::Flux{};
        pFlux->intervals = mfm::FluxFromCells(cells, timing);
        pFlux->indexes.push_back(
            static_cast<uint64_t>(static_cast<double>(track.size() - nStart) * CELL_TICKS));
        return flux::Outcome::Done;
    }
    flux::Outcome ReadTrackUntil(unsigned nCylinder, unsigned nHead, unsigned nRevolutions,
                                 bool bReseek, const flux::EnoughFlux& fnEnough,
                                 mfm::Flux* pFlux) override {
        mfm::Flux whole;
        ReadTrack(nCylinder, nHead, nRevolutions, bReseek, &whole);
        mfm::Flux shown;
        uint64_t nTick = 0;
        std::size_t n = 0;
        while (n < whole.intervals.size()) {
            const double dUpTo = static_cast<double>((looks.size() + 1) * nStep) * CELL_TICKS;
            for (; n < whole.intervals.size() && nTick + whole.intervals[n] <= dUpTo; ++n) {
                nTick += whole.intervals[n];
                shown.intervals.push_back(whole.intervals[n]);
            }
            shown.indexes.clear();
            for (uint64_t nIndex : whole.indexes) {
                if (nIndex <= nTick) {
                    shown.indexes.push_back(nIndex);
                }
            }
            looks.push_back(nTick);
            if (fnEnough(shown)) {
                nEndedAt = looks.size();
                *pFlux = shown;
                return flux::Outcome::Done;
            }
        }
        *pFlux = whole;
        return flux::Outcome::Done;
    }
    bool IsRereadHelpful() const override { return true; }
    flux::Outcome WriteTrack(unsigned, unsigned, std::span<const uint8_t>) override {
        return flux::Outcome::Failed;
    }
    bool TakeDiskChange() override { return false; }
    void Recalibrate() override {}
    void GiveBack() override {}

  private:
    const mfm::EncodedTrack& encoded;
    const std::size_t nStart, nStep;
    std::vector<uint64_t>& looks;
    std::size_t& nEndedAt;
};

// The read of a side shown as it comes ends at the first look whose flux
// holds every sector whole (and the byte after its data field), wherever
// the read started and whatever cuts the looks make: a sector whose ID
// field one look saw and whose data field came after it, or whose fields
// the looks cut, is found whole, with its data field its own.
TEST(TrackDriveRead, ASideShownAsItComesEndsAtTheFirstLookThatHoldsEverySectorWhole) {
    const mfm::EncodedTrack encoded = mfm::EncodeTrack(mfm::SamLayout(7, 1, SideData(7, 1)));
    const std::vector<mfm::SectorCells>& places = encoded.places;
    struct Start {
        const char* strWhere;
        std::size_t nCell;
    } starts[] = {
        {.strWhere = "at the index", .nCell = 0},
        {.strWhere = "inside sector 3's data field", .nCell = places[2].nDataCell + 2000},
        {.strWhere = "between sector 5's ID and data fields", .nCell = places[4].nIdCell + 300},
        {.strWhere = "inside sector 8's ID field", .nCell = places[7].nIdCell + 80},
        {.strWhere = "in the gap before sector 10", .nCell = places[9].nIdCell - 500},
    };
    const std::size_t nTrackCells = encoded.cells.size();
    for (const Start& start : starts) {
        // Where the last sector to pass whole ends, in cells from the start.
        std::size_t nLastEnd = 0;
        for (const mfm::SectorCells& place : places) {
            std::size_t nId = (place.nIdCell + nTrackCells - start.nCell) % nTrackCells;
            std::size_t nEnd = (place.nDataEndCell + nTrackCells - start.nCell) % nTrackCells;
            nLastEnd = std::max(nLastEnd, nEnd < nId ? nEnd + nTrackCells : nEnd);
        }
        for (std::size_t nStep : {nTrackCells / 16, nTrackCells / 128, nTrackCells / 1000}) {
            SCOPED_TRACE(std::string(start.strWhere) + ", a look every " + std::to_string(nStep) +
                         " cells");
            std::vector<uint64_t> looks;
            std::size_t nEndedAt = 0;
            flux::TrackDrive drive(
                0, std::make_unique<ComingSource>(encoded, start.nCell, nStep, &looks, &nEndedAt));
            unsigned char buffer[disk::SAM_SECTOR_BYTES];
            for (unsigned nSector = 1; nSector <= disk::SAM_SECTORS; ++nSector) {
                disk::SectorRequest request{0, 1, 7, nSector, 1, buffer};
                ASSERT_EQ(disk::_bios_disk(drive, disk::DISK_READ, &request).Word(), 0x0001)
                    << nSector;
                EXPECT_EQ(std::memcmp(buffer, SectorData(7, 1, nSector).data(), sizeof buffer), 0)
                    << nSector;
            }
            ASSERT_GT(nEndedAt, 1u) << "the read ended early";
            const double dWhole =
                static_cast<double>(nLastEnd + 16) * ComingSource::CELL_TICKS + 200;
            EXPECT_GE(static_cast<double>(looks[nEndedAt - 1]),
                      static_cast<double>(nLastEnd) * ComingSource::CELL_TICKS);
            EXPECT_LT(static_cast<double>(looks[nEndedAt - 2]), dWhole)
                << "the look before held every sector whole";
        }
    }
}

TEST(TrackDriveRead, RequestsOutsideTheDiskOrForAnotherDriveAreRefused) {
    Rig rig;
    // The first row names another drive; the others go out of range in cylinder, head, sector (0
    // and 11, as numbers run from 1 to 10) and count.
    struct {
        disk::SectorRequest request;
        uint16_t nWord;
    } cases[] = {
        {{1, 0, 0, 1, 1, rig.buffer}, 0x8000},  {{0, 0, 80, 1, 1, rig.buffer}, 0x0400},
        {{0, 2, 0, 1, 1, rig.buffer}, 0x0400},  {{0, 0, 0, 0, 1, rig.buffer}, 0x0400},
        {{0, 0, 0, 11, 1, rig.buffer}, 0x0400}, {{0, 0, 0, 1, 2, rig.buffer}, 0x0100},
    };
    for (auto& c : cases) {
        EXPECT_EQ(disk::_bios_disk(rig.drive, disk::DISK_READ, &c.request).Word(), c.nWord);
    }
    // Each request must be refused before the source is asked for anything, so the head does not
    // move for it.
    EXPECT_TRUE(rig.disk.log.empty());
    // Once the drive is given back a read answers 0x8000 like a drive without a disk, and the
    // source is not called again.
    rig.drive.GiveBack();
    EXPECT_EQ(rig.Read(0, 0, 1).Word(), 0x8000);
    EXPECT_EQ(rig.disk.log, (std::vector<std::string>{"give back"}));
}

// --- Writes

// The pass's write of one side: BeginTrackSide, then the ten sectors in
// the order given, each with up to nine requests. The words of each.
std::map<unsigned, std::vector<uint16_t>>
WriteSide(Rig& rig, unsigned nCylinder, unsigned nHead, const std::vector<uint8_t>& side,
          std::vector<unsigned> order = {1, 3, 5, 7, 9, 2, 4, 6, 8, 10}) {
    // Hands over the whole side first, so that the first request can write all ten sectors and not
    // just its own.
    rig.drive.BeginTrackSide(nCylinder, nHead, side.data());
    std::map<unsigned, std::vector<uint16_t>> words;
    for (unsigned nSector : order) {
        for (int n = 0; n < 9; ++n) {
            uint16_t nWord = rig.Write(nCylinder, nHead, nSector, side).Word();
            words[nSector].push_back(nWord);
            // The word is stored before this check, so the list ends with the word that stopped
            // the requests. A breakdown also ends them, since a further retry could not help.
            if (nWord == 0x0001 || rig.drive.Breakdown() != nullptr) {
                break;
            }
        }
    }
    return words;
}

// What a read of the side gives now, sector by sector.
std::vector<uint8_t> ReadBack(FakeDisk& disk, unsigned nCylinder, unsigned nHead) {
    mfm::DecodedTrack decoded =
        mfm::DecodeCells(mfm::EncodeTrack(disk.Layout(nCylinder, nHead)).cells);
    mfm::TrackSectors sectors(static_cast<int>(nCylinder), static_cast<int>(nHead));
    sectors.Add(decoded);
    std::vector<uint8_t> side;
    for (uint8_t n = 1; n <= disk::SAM_SECTORS; ++n) {
        const std::vector<uint8_t>& data = sectors.Data(n);
        if (sectors.State(n) != mfm::SectorState::Good) {
            side.insert(side.end(), disk::SAM_SECTOR_BYTES, 0);
        } else {
            side.insert(side.end(), data.begin(), data.end());
        }
    }
    return side;
}

TEST(TrackDriveWrite, ASideIsWrittenOnceWholeAndReadBackOnceForItsTenRequests) {
    Rig rig;
    const std::vector<uint8_t> side = SideData(40, 1, 99);
    std::map<unsigned, std::vector<uint16_t>> words = WriteSide(rig, 40, 1, side);
    for (unsigned n = 1; n <= disk::SAM_SECTORS; ++n) {
        EXPECT_EQ(words[n], std::vector<uint16_t>{0x0001}) << n;
    }
    EXPECT_EQ(rig.disk.log, (std::vector<std::string>{"write 40 1", "read 40 1 revs 1"}));
    EXPECT_EQ(ReadBack(rig.disk, 40, 1), side);
    EXPECT_EQ(rig.drive.Breakdown(), nullptr);
}

TEST(TrackDriveWrite, AnswersComeFromTheReadBackAndARetryWritesTheSideAgain) {
    struct Case {
        const char* strName;
        void (*pfnPlant)(FakeDisk&);
        std::map<unsigned, std::vector<uint16_t>> words; // the sectors that are not 0x0001 at once
        int nWrites;
        bool bSideOnDisk = true;
    } cases[] = {
        {"a sector that reads back bad once",
         [](FakeDisk& d) { d.spoilOnWrite[5] = 1; },
         {{5, {0x1000, 0x0001}}},
         2},
        {"a sector that never reads back",
         [](FakeDisk& d) { d.spoilOnWrite[7] = -1; },
         {{7, std::vector<uint16_t>(9, 0x1000)}},
         9,
         false},
        {"write-protected twice, then the tab slid: no retry spent",
         [](FakeDisk& d) {
             d.writeOutcomes = {flux::Outcome::WriteProtected, flux::Outcome::WriteProtected};
         },
         {{1, {0x0300, 0x0300, 0x0001}}},
         3},
        {"no disk while writing",
         [](FakeDisk& d) { d.writeOutcomes = {flux::Outcome::NoIndex}; },
         {{1, {0x8000, 0x0001}}},
         2},
        {"no disk while reading back: only the read-back is made again",
         [](FakeDisk& d) { d.readOutcomes = {flux::Outcome::NoIndex}; },
         {{1, {0x8000, 0x0001}}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName);
        Rig rig;
        c.pfnPlant(rig.disk);
        const std::vector<uint8_t> side = SideData(12, 0, 7);
        std::map<unsigned, std::vector<uint16_t>> words = WriteSide(rig, 12, 0, side);
        for (unsigned n = 1; n <= disk::SAM_SECTORS; ++n) {
            std::vector<uint16_t> expected =
                c.words.count(n) ? c.words.at(n) : std::vector<uint16_t>{0x0001};
            EXPECT_EQ(words[n], expected) << "sector " << n;
        }
        EXPECT_EQ(rig.disk.Count("write"), c.nWrites);
        if (c.bSideOnDisk) {
            EXPECT_EQ(ReadBack(rig.disk, 12, 0), side);
        }
        EXPECT_EQ(rig.drive.Breakdown(), nullptr);
    }
}

TEST(TrackDriveWrite, AWriteThatSpoilsASectorAlreadyAnsweredOkIsMendedOrTheDriveBreaksDown) {
    // Sector 1 is answered Ok and sector 9 fails from the first read-back;
    // the retry's write of the side spoils sector 1.
    const std::vector<uint8_t> side = SideData(3, 1);
    auto spoilSectorOneOnRetry = [&](Rig& rig, int nSpoils) {
        rig.disk.spoilOnWrite[9] = 1;
        rig.drive.BeginTrackSide(3, 1, side.data());
        EXPECT_EQ(rig.Write(3, 1, 1, side).Word(), 0x0001);
        EXPECT_EQ(rig.Write(3, 1, 9, side).Word(), 0x1000);
        rig.disk.spoilOnWrite[1] = nSpoils;
        return rig.Write(3, 1, 9, side).Word();
    };
    // Once: the side is written again at once, and both read back good.
    Rig mended;
    EXPECT_EQ(spoilSectorOneOnRetry(mended, 1), 0x0001);
    EXPECT_EQ(mended.disk.Count("write"), 3);
    EXPECT_EQ(mended.drive.Breakdown(), nullptr);
    EXPECT_EQ(ReadBack(mended.disk, 3, 1), side);

    // Every time: the map shows sector 1 written, so the run must end, with
    // the reason.
    Rig broken;
    EXPECT_EQ(spoilSectorOneOnRetry(broken, -1), 0xCC00);
    EXPECT_EQ(broken.disk.Count("write"), 2 + static_cast<int>(flux::MENDING_WRITES));
    ASSERT_NE(broken.drive.Breakdown(), nullptr);
    EXPECT_NE(std::string(broken.drive.Breakdown()).find("track 3 side 1 sector 1 was written"),
              std::string::npos)
        << broken.drive.Breakdown();
}

TEST(TrackDriveWrite,
     WithoutTheSidesSectorsOnlySectorsReadGoodFromTheDiskAreWrittenWithTheGivenOnes) {
    // No BeginTrackSide: the disk's own sectors fill the side.
    Rig rig;
    const std::vector<uint8_t> side = SideData(7, 0, 50);
    EXPECT_EQ(rig.Write(7, 0, 4, side).Word(), 0x0001);
    std::vector<uint8_t> expected = SideData(7, 0);
    std::memcpy(expected.data() + 3 * disk::SAM_SECTOR_BYTES,
                side.data() + 3 * disk::SAM_SECTOR_BYTES, disk::SAM_SECTOR_BYTES);
    EXPECT_EQ(ReadBack(rig.disk, 7, 0), expected);
    EXPECT_EQ(rig.disk.log,
              (std::vector<std::string>{"read 7 0 revs 1", "write 7 0", "read 7 0 revs 1"}));

    // A sector of the disk that does not read: the side is not written.
    Rig unreadable;
    unreadable.disk.badDataReads[2] = -1;
    EXPECT_EQ(unreadable.Write(7, 0, 4, side).Word(), 0xBB00);
    EXPECT_EQ(unreadable.disk.Count("write"), 0);
}

} // namespace
