// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A flux file made side by side: the file made holds every side's last
// write, laid out as a whole image serialises when the sides come in order,
// its checksum right; a side written again after the file was made makes
// it again; a run that stops before the last side leaves nothing.
#include "disk/scp/maker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/mfm/mfm.h"
#include "disk/scp/scp.h"
#include "harness/files.h"

namespace {

constexpr int SIDES = 160;

// A side's cells, different for each salt.
std::vector<uint8_t> SideCells(int nTrack, uint8_t nSalt) {
    std::vector<uint8_t> data(5120);
    for (std::size_t n = 0; n < data.size(); ++n) {
        data[n] = static_cast<uint8_t>(n * 7 + static_cast<std::size_t>(nTrack) * 13 + nSalt);
    }
    return mfm::EncodeTrack(mfm::SamLayout(static_cast<uint8_t>(nTrack / 2),
                                           static_cast<uint8_t>(nTrack % 2), data))
        .cells;
}

// What the file must hold for each side written with a salt.
scp::Image Expected(const std::vector<uint8_t>& salts) {
    scp::Image image;
    mfm::FluxTiming timing;
    timing.dSampleHz = image.SampleHz();
    for (int nTrack = 0; nTrack < static_cast<int>(salts.size()); ++nTrack) {
        image.tracks[static_cast<std::size_t>(nTrack)].revolutions.push_back(
            scp::RevolutionAt300Rpm(
                image, mfm::FluxFromCells(
                           SideCells(nTrack, salts[static_cast<std::size_t>(nTrack)]), timing)));
    }
    return image;
}

struct Maker {
    std::unique_ptr<flux::FluxSource> pSource;
    explicit Maker(const std::string& strPath) {
        auto pFile = std::make_unique<sys::AtomicFile>();
        std::string strReason;
        EXPECT_TRUE(pFile->Resolve(strPath, &strReason)) << strReason;
        pSource = scp::OpenMakingSource(strPath, std::move(pFile));
    }
    void Write(int nTrack, uint8_t nSalt) {
        EXPECT_EQ(pSource->WriteTrack(static_cast<unsigned>(nTrack / 2),
                                      static_cast<unsigned>(nTrack % 2), SideCells(nTrack, nSalt)),
                  flux::Outcome::Done);
        EXPECT_EQ(pSource->Breakdown(), nullptr) << pSource->Breakdown();
    }
};

void ExpectFileHolds(const std::string& strPath, const scp::Image& expected) {
    std::string bytes = harness::ReadFile(strPath);
    scp::Image image;
    std::string strReason;
    ASSERT_TRUE(scp::Parse(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                           &image, &strReason))
        << strReason;
    EXPECT_NE(bytes.substr(0x0C, 4), std::string(4, '\0')) << "the checksum is written";
    for (std::size_t n = 0; n < image.tracks.size(); ++n) {
        const auto& got = image.tracks[n].revolutions;
        const auto& want = expected.tracks[n].revolutions;
        ASSERT_EQ(got.size(), want.size()) << "track " << n;
        for (std::size_t r = 0; r < got.size(); ++r) {
            EXPECT_EQ(got[r].nIndexTicks, want[r].nIndexTicks) << "track " << n;
            EXPECT_EQ(got[r].flux, want[r].flux) << "track " << n;
        }
    }
}

} // namespace

TEST(ScpMaker, TheFileHoldsEachSidesLastWriteLaidOutAsAWholeImage) {
    harness::TempDir dir;
    Maker maker(dir / "new.scp");
    std::vector<uint8_t> salts(SIDES, 1);
    for (int nTrack = 0; nTrack < SIDES - 1; ++nTrack) {
        maker.Write(nTrack, 1);
    }
    // The last side written so far, written again twice: over its copy.
    maker.Write(SIDES - 2, 2);
    maker.Write(SIDES - 2, 3);
    salts[SIDES - 2] = 3;
    // Not made before the last side: only the temporary file beside it.
    ASSERT_EQ(dir.Names().size(), 1u);
    EXPECT_NE(dir.Names()[0], "new.scp");
    // The side just written reads back from what is held.
    mfm::Flux flux;
    ASSERT_EQ(maker.pSource->ReadTrack(79, 0, 1, false, &flux), flux::Outcome::Done);
    EXPECT_EQ(flux.intervals, Expected(salts).tracks[SIDES - 2].revolutions[0].flux);
    maker.Write(SIDES - 1, 1);
    ExpectFileHolds(dir / "new.scp", Expected(salts));
    std::vector<uint8_t> whole = scp::Serialise(Expected(salts));
    EXPECT_EQ(harness::ReadFile(dir / "new.scp"), std::string(whole.begin(), whole.end()));
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"new.scp"}));

    // A side written again once the file is made: made again, the new copy
    // after the others, the old one left unnamed. A side before is read
    // back from the file made.
    maker.Write(7, 9);
    salts[7] = 9;
    ExpectFileHolds(dir / "new.scp", Expected(salts));
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"new.scp"}));
    ASSERT_EQ(maker.pSource->ReadTrack(10, 1, 1, false, &flux), flux::Outcome::Done);
    EXPECT_EQ(flux.intervals, Expected(salts).tracks[21].revolutions[0].flux);
}

TEST(ScpMaker, ARunThatStopsBeforeTheLastSideLeavesThePathAsItWas) {
    harness::TempDir dir;
    harness::WriteFile(dir / "old.scp", "an older capture");
    {
        Maker maker(dir / "old.scp");
        for (int nTrack = 0; nTrack < 20; ++nTrack) {
            maker.Write(nTrack, 1);
        }
    }
    EXPECT_EQ(harness::ReadFile(dir / "old.scp"), "an older capture");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"old.scp"}));
}
