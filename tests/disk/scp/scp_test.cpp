// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// SCP flux files: a file made byte by byte is read as its maker meant it,
// images go through bytes and back unchanged, a track written from tolvex's
// layout decodes whole, and malformed files are refused with a reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "disk/mfm/mfm.h"
#include "disk/scp/scp.h"

namespace {

// Overwrites four bytes in place, lowest byte first. The vector must already reach nAt + 4, as
// nothing here grows it or checks the range.
void PutLe32(std::vector<uint8_t>& bytes, std::size_t nAt, uint32_t n) {
    for (int i = 0; i < 4; ++i) {
        bytes[nAt + i] = static_cast<uint8_t>(n >> (8 * i));
    }
}

// The first three bytes are promoted to int and stay in its range when shifted. The top one is
// cast to uint32_t first, because a byte of 0x80 or more shifted by 24 would run into an int's
// sign bit.
uint32_t Le32(const std::vector<uint8_t>& bytes, std::size_t nAt) {
    return bytes[nAt] | bytes[nAt + 1] << 8 | bytes[nAt + 2] << 16 |
           static_cast<uint32_t>(bytes[nAt + 3]) << 24;
}

// Call this after the last change to the bytes, since any later edit leaves the stored sum stale.
void SetChecksum(std::vector<uint8_t>& bytes) {
    PutLe32(bytes, 0x0C, scp::Checksum(bytes));
}

// A small file as another tool would write it: track 3 only, two
// revolutions: flux values 0x0100, 0x0000 0x0002 (65,538) and 0x1234, then
// 0x1235.
std::vector<uint8_t> HandMadeFile() {
    // 0x2B0 is 688: 16 bytes of header and a table of 168 four-byte offsets. Entries left at 0
    // mean that the file has no such track.
    std::vector<uint8_t> bytes(0x2B0, 0);
    const uint8_t header[] = {'S', 'C', 'P', 0x24, 0x80, 2, 3, 3, 0x81, 0, 0, 1};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    // Track 3's table entry lands at 0x1C, the address the damage cases below overwrite.
    PutLe32(bytes, 0x10 + 3 * 4, 0x2B0);
    // The track header takes 4 bytes for "TRK" and the track number, then 12 for each of the two
    // revolutions: index ticks, number of flux values, and offset of the flux.
    bytes.resize(0x2B0 + 4 + 24, 0);
    bytes[0x2B0] = 'T';
    bytes[0x2B1] = 'R';
    bytes[0x2B2] = 'K';
    bytes[0x2B3] = 3;
    // Flux values are 16 bits with the high byte first, unlike the little-endian header fields. A
    // value of 0 adds 65,536 to the one after it, so 0x0000 0x0002 is one interval of 65,538
    // ticks.
    const uint8_t flux[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x12, 0x34, 0x12, 0x35};
    // Revolution 1: four values at 28; revolution 2: one value at 36.
    PutLe32(bytes, 0x2B4, 4'000'000);
    // The count is of 16-bit values, not intervals: these four give three intervals.
    PutLe32(bytes, 0x2B8, 4);
    PutLe32(bytes, 0x2BC, 28);
    PutLe32(bytes, 0x2C0, 4'000'001);
    PutLe32(bytes, 0x2C4, 1);
    // Offsets run from the start of the track header, not of the file. The first revolution's four
    // values take 8 bytes from 28, so the second begins at 36.
    PutLe32(bytes, 0x2C8, 36);
    bytes.insert(bytes.end(), std::begin(flux), std::end(flux));
    SetChecksum(bytes);
    return bytes;
}

// EXPECT is used because gtest's ASSERT macros return without a value, which a function returning
// an Image can't do. After a failure the caller still gets the image as Parse left it.
scp::Image ParseOrFail(const std::vector<uint8_t>& bytes) {
    scp::Image image;
    std::string strReason;
    EXPECT_TRUE(scp::Parse(bytes, &image, &strReason)) << strReason;
    return image;
}

} // namespace

TEST(ScpParse, ReadsAFileAsItsMakerWroteIt) {
    scp::Image image = ParseOrFail(HandMadeFile());
    EXPECT_EQ(image.nVersion, 0x24);
    EXPECT_TRUE(image.IsIndexCued());
    EXPECT_EQ(image.nResolution, 1);
    EXPECT_DOUBLE_EQ(image.SampleHz(), 20e6);
    for (int nTrack = 0; nTrack < scp::MAX_TRACKS; ++nTrack) {
        EXPECT_EQ(image.tracks[nTrack].revolutions.empty(), nTrack != 3) << nTrack;
    }
    const auto& revolutions = image.tracks[3].revolutions;
    ASSERT_EQ(revolutions.size(), 2u);
    EXPECT_EQ(revolutions[0].nIndexTicks, 4'000'000u);
    EXPECT_EQ(revolutions[0].flux, (std::vector<uint32_t>{0x100, 0x10002, 0x1234}));
    EXPECT_EQ(revolutions[1].nIndexTicks, 4'000'001u);
    EXPECT_EQ(revolutions[1].flux, (std::vector<uint32_t>{0x1235}));
    // A checksum of 0 is not checked.
    std::vector<uint8_t> unchecked = HandMadeFile();
    PutLe32(unchecked, 0x0C, 0);
    EXPECT_EQ(ParseOrFail(unchecked).tracks[3].revolutions.size(), 2u);
}

TEST(ScpSerialise, GoesThroughBytesAndBackUnchanged) {
    for (uint8_t fFlags : {uint8_t{scp::FLAG_INDEX_CUED | scp::FLAG_OTHER_DEVICE},
                           uint8_t{scp::FLAG_OTHER_DEVICE}}) {
        scp::Image image;
        image.fFlags = fFlags;
        image.nResolution = 0;
        // Tracks 2, 3 and 159, three revolutions, long intervals among them.
        for (int nTrack : {2, 3, 159}) {
            for (uint32_t nRev = 0; nRev < 3; ++nRev) {
                scp::Revolution revolution{.nIndexTicks = 8'000'000 + nRev};
                for (uint32_t n = 0; n < 1000; ++n) {
                    revolution.flux.push_back(80 + (n * 7 + nTrack + nRev) % 90);
                }
                revolution.flux.push_back(65'535);
                revolution.flux.push_back(65'537);
                revolution.flux.push_back(200'000);
                image.tracks[nTrack].revolutions.push_back(revolution);
            }
        }
        std::vector<uint8_t> bytes = scp::Serialise(image);
        EXPECT_EQ(bytes[5], 3);   // revolutions
        EXPECT_EQ(bytes[6], 2);   // first track
        EXPECT_EQ(bytes[7], 159); // last track
        EXPECT_EQ(bytes[8], fFlags);
        EXPECT_EQ(Le32(bytes, 0x0C), scp::Checksum(bytes));
        EXPECT_EQ(Le32(bytes, 0x10), 0u);
        scp::Image back = ParseOrFail(bytes);
        EXPECT_EQ(back.IsIndexCued(), image.IsIndexCued());
        for (int nTrack = 0; nTrack < scp::MAX_TRACKS; ++nTrack) {
            const auto& a = image.tracks[nTrack].revolutions;
            const auto& b = back.tracks[nTrack].revolutions;
            ASSERT_EQ(a.size(), b.size()) << nTrack;
            for (std::size_t n = 0; n < a.size(); ++n) {
                EXPECT_EQ(a[n].nIndexTicks, b[n].nIndexTicks);
                EXPECT_EQ(a[n].flux, b[n].flux) << nTrack << "/" << n;
            }
        }
        // The same image, the same bytes.
        EXPECT_EQ(scp::Serialise(back), bytes);
    }
}

// 65,536 would need a 0 followed by a remainder of 0, which would itself read as another carry.
// Writing 65,535 and lengthening the next interval to 101 keeps the total at 65,736 ticks, so
// later transitions don't move.
TEST(ScpSerialise, AnIntervalOfExactly65536TicksGivesItsLastTickToTheNext) {
    scp::Image image;
    image.tracks[0].revolutions.push_back({.nIndexTicks = 1, .flux = {100, 65'536, 100}});
    scp::Image back = ParseOrFail(scp::Serialise(image));
    EXPECT_EQ(back.tracks[0].revolutions[0].flux, (std::vector<uint32_t>{100, 65'535, 101}));
}

TEST(ScpTrackFlux, PutsTheIndexPulsesWhereTheFileSays) {
    scp::Image image;
    // Two revolutions of 1,000 ticks whose flux ends 100 ticks before the index.
    for (int n = 0; n < 2; ++n) {
        image.tracks[5].revolutions.push_back({.nIndexTicks = 1000, .flux = {300, 300, 300}});
    }
    image.fFlags = scp::FLAG_INDEX_CUED;
    mfm::Flux cued = scp::TrackFlux(image, 5);
    // Each revolution's flux adds up to 900 of its 1,000 ticks. The 100 left over join the next
    // revolution's first interval, giving 400; after the last revolution no transition follows, so
    // they give no interval.
    EXPECT_EQ(cued.intervals, (std::vector<uint32_t>{300, 300, 300, 400, 300, 300}));
    EXPECT_EQ(cued.indexes, (std::vector<uint64_t>{0, 1000, 2000}));
    EXPECT_DOUBLE_EQ(cued.dSampleHz, 40e6);
    image.fFlags = 0; // the capture began anywhere: each revolution ends at an index
    EXPECT_EQ(scp::TrackFlux(image, 5).indexes, (std::vector<uint64_t>{1000, 2000}));
    // A track the file does not have, and a number past the table.
    EXPECT_TRUE(scp::TrackFlux(image, 4).intervals.empty());
    EXPECT_TRUE(scp::TrackFlux(image, 400).intervals.empty());
}

// A SAM track written as tolvex writes a file (index-cued, 300 rpm) from a
// drive a little slow and jittery, read back from the file's bytes.
TEST(ScpTrackFlux, ATrackWrittenFromTolvexsLayoutDecodesWhole) {
    std::vector<uint8_t> data(5120);
    for (std::size_t n = 0; n < data.size(); ++n) {
        // 512 * 3 is a multiple of 256, so n * 3 alone would give ten identical sectors. Adding n
        // / 512 makes each differ, and a misplaced sector shows.
        data[n] = static_cast<uint8_t>(n * 3 + n / 512);
    }
    mfm::EncodedTrack track = mfm::EncodeTrack(mfm::SamLayout(33, 1, data));
    scp::Image image;
    for (uint32_t nRev = 0; nRev < 2; ++nRev) {
        mfm::FluxTiming timing{.dSampleHz = image.SampleHz(),
                               .dCellSeconds = mfm::CELL_SECONDS * 1.03,
                               .dJitterSeconds = 120e-9,
                               .nSeed = nRev + 1};
        image.tracks[scp::TrackNumber(33, 1)].revolutions.push_back(
            scp::RevolutionAt300Rpm(image, mfm::FluxFromCells(track.cells, timing)));
    }
    // Track 67 is cylinder 33, head 1. One turn at 300 rpm lasts 0.2 s, or 8,000,000 ticks at 40
    // MHz, even though the cells were made 3 % long.
    EXPECT_EQ(image.tracks[67].revolutions[0].nIndexTicks, 8'000'000u);
    scp::Image back = ParseOrFail(scp::Serialise(image));
    mfm::DecodedTrack decoded =
        mfm::Decode(scp::TrackFlux(back, 67), {.nCylinder = 33, .nHead = 1});
    // Ten sectors in each of two revolutions, with none lost where the revolutions join.
    EXPECT_EQ(decoded.sectors.size(), 20u);
    mfm::TrackSectors sectors(33, 1);
    sectors.Add(decoded);
    // This must stop the test on failure: the std::equal below takes its length from the sector's
    // data, so an empty sector would compare equal.
    ASSERT_TRUE(sectors.AllGood(1, 10));
    for (uint8_t nSector = 1; nSector <= 10; ++nSector) {
        EXPECT_TRUE(std::equal(sectors.Data(nSector).begin(), sectors.Data(nSector).end(),
                               data.begin() + (nSector - 1) * 512));
    }
    // A track the file lacks reads as no ID fields.
    mfm::TrackSectors missing(34, 0);
    missing.Add(mfm::Decode(scp::TrackFlux(back, 68)));
    EXPECT_EQ(missing.State(1), mfm::SectorState::NoIds);
}

TEST(ScpParse, RefusesMalformedFilesWithAReason) {
    using Damage = void (*)(std::vector<uint8_t>&);
    struct {
        const char* strName;
        Damage damage;
        const char* strReason; // a part of the reason given
    } const cases[] = {
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, "not an SCP"},
        {"signature", [](std::vector<uint8_t>& b) { b[2] = 'Q'; }, "not an SCP"},
        {"no revolutions", [](std::vector<uint8_t>& b) { b[5] = 0; }, "no revolutions"},
        {"8-bit values", [](std::vector<uint8_t>& b) { b[9] = 8; }, "8 bits wide"},
        {"extended", [](std::vector<uint8_t>& b) { b[8] |= scp::FLAG_EXTENDED; }, "extended"},
        {"heads", [](std::vector<uint8_t>& b) { b[10] = 3; }, "heads"},
        {"checksum", [](std::vector<uint8_t>& b) { b.back() ^= 1; }, "checksum"},
        {"cut in the flux", [](std::vector<uint8_t>& b) { b.pop_back(); }, "inside the flux"},
        {"flux past the end", [](std::vector<uint8_t>& b) { PutLe32(b, 0x2B8, 0x7FFFFFFF); },
         "inside the flux"},
        {"flux offset past the end", [](std::vector<uint8_t>& b) { PutLe32(b, 0x2C8, 0xFFFFFFF0); },
         "inside the flux"},
        {"track past the end", [](std::vector<uint8_t>& b) { PutLe32(b, 0x1C, 0xFFFFFFFF); },
         "inside the header of track"},
        {"track header cut", [](std::vector<uint8_t>& b) { b.resize(0x2B0 + 20); },
         "inside the header of track"},
        {"track header in the table", [](std::vector<uint8_t>& b) { PutLe32(b, 0x1C, 0x14); },
         "inside its header"},
        {"revolutions sharing their flux",
         [](std::vector<uint8_t>& b) {
             PutLe32(b, 0x2C4, 4);
             PutLe32(b, 0x2C8, 28);
         },
         "share"},
        {"track header signature", [](std::vector<uint8_t>& b) { b[0x2B1] = 'X'; },
         "not a track header"},
        {"track header number", [](std::vector<uint8_t>& b) { b[0x2B3] = 4; },
         "not a track header"},
        {"cut after the header", [](std::vector<uint8_t>& b) { b.resize(0x10); },
         "ends inside its table of tracks"},
        {"cut inside the table", [](std::vector<uint8_t>& b) { b.resize(0x18); },
         "ends inside its table of tracks"},
        {"no track", [](std::vector<uint8_t>& b) { PutLe32(b, 0x1C, 0); }, "holds no track"},
        {"a revolution of minutes", [](std::vector<uint8_t>& b) { PutLe32(b, 0x2C0, 0xFFFFFFFF); },
         "track 3 gives a revolution 214.7 s, far more than a revolution takes (0.2 s at 300 rpm)"},
        {"flux of minutes",
         [](std::vector<uint8_t>& b) {
             // Revolution 2's one value after 60,000 words of 0 (196 s).
             PutLe32(b, 0x2C4, 60'001);
             b.insert(b.end() - 2, 120'000, 0);
         },
         "track 3 claims 196.6 s of flux in one revolution"},
        {"more values than a revolution holds",
         [](std::vector<uint8_t>& b) {
             PutLe32(b, 0x2C4, 100'001);
             b.insert(b.end(), 200'000, 1);
         },
         "track 3 has 100001 flux values in one revolution: far more than a revolution holds"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = HandMadeFile();
        c.damage(bytes);
        if (std::string(c.strName) == "cut after the header" ||
            std::string(c.strName) == "cut inside the table") {
            PutLe32(bytes, 0x0C, 0); // not checked: the cut shows all the same
        } else if (std::string(c.strName) != "checksum" && bytes.size() >= 0x10) {
            SetChecksum(bytes);
        }
        scp::Image image;
        std::string strReason;
        EXPECT_FALSE(scp::Parse(bytes, &image, &strReason)) << c.strName;
        EXPECT_NE(strReason.find(c.strReason), std::string::npos) << c.strName << ": " << strReason;
    }
}

namespace {

// A file of nSize bytes, its first bytes given and the rest zeros, that
// counts what the parser reads of it.
class CountedFile : public scp::FileBytes {
  public:
    CountedFile(std::vector<uint8_t> startIn, uint64_t nSizeIn)
        : start(std::move(startIn)), nSize(nSizeIn) {}
    uint64_t Size() const override { return nSize; }
    bool Read(uint64_t nAt, std::span<uint8_t> out, std::string*) override {
        nBytesRead += out.size();
        for (std::size_t n = 0; n < out.size(); ++n) {
            out[n] = nAt + n < start.size() ? start[nAt + n] : 0;
        }
        return true;
    }
    uint64_t nBytesRead = 0;

  private:
    std::vector<uint8_t> start;
    uint64_t nSize;
};

} // namespace

// The header is checked before anything else is read, and then only what
// it indexes, once: the revolutions' values are checked, not kept.
TEST(ScpParse, ReadsTheHeaderFirstThenOnlyWhatItIndexes) {
    constexpr uint64_t BIG = uint64_t{2} << 30;
    scp::Index index;
    std::string strReason;
    CountedFile none(std::vector<uint8_t>(16, 0), BIG);
    EXPECT_FALSE(scp::IndexFile(none, &index, &strReason));
    EXPECT_NE(strReason.find("not an SCP"), std::string::npos) << strReason;
    EXPECT_EQ(none.nBytesRead, 16u);

    std::vector<uint8_t> bytes = HandMadeFile();
    PutLe32(bytes, 0x0C, 0); // a checksum would read the whole file
    CountedFile tail(bytes, BIG);
    ASSERT_TRUE(scp::IndexFile(tail, &index, &strReason)) << strReason;
    ASSERT_EQ(index.tracks[3].size(), 2u);
    EXPECT_EQ(index.tracks[3][1].nValues, 1u);
    EXPECT_EQ(index.tracks[3][1].nAt, 0x2B0u + 36);
    EXPECT_EQ(tail.nBytesRead, bytes.size());

    // Every revolution of the file is read, however many it holds.
    scp::Image many;
    for (uint32_t nRev = 0; nRev < 20; ++nRev) {
        many.tracks[0].revolutions.push_back({.nIndexTicks = 8'000'000, .flux = {100 + nRev}});
    }
    scp::Image back = ParseOrFail(scp::Serialise(many));
    ASSERT_EQ(back.tracks[0].revolutions.size(), 20u);
    EXPECT_EQ(back.tracks[0].revolutions.back().flux, (std::vector<uint32_t>{119}));
}
