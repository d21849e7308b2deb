// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Whole runs of tolvex between a simulated drive and image files in the
// formats it reads and makes: every format's sectors reach the disk exactly,
// whatever the file's name; a read into each format writes back the same
// disk; a bad sector of an image is written and named; an image of another
// geometry is refused before the drive is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness/image_files.h"
#include "harness/pty.h"

using harness::Pty;
using harness::TempDir;
using harness::WriteFile;

namespace {

// A directory with a simulated drive that logs its requests and saves its
// disk into disk.dsk.
struct Scene {
    TempDir dir;
    explicit Scene(const std::string& strSetUp = "") {
        WriteFile(dir / "drive.conf", "log requests.log\nsave disk.dsk\n" + strSetUp);
    }
    harness::PtyOptions Options() {
        return {.cwd = dir.Path(), .env = harness::SimulatedDrives(dir / "drive.conf")};
    }
    std::string Disk() { return harness::ReadFile(dir / "disk.dsk"); }
    std::string Requests() { return harness::ReadFile(dir / "requests.log"); }
};

// The screen's text, without the row breaks a long line may have.
bool ShowsLine(Pty& p, const std::string& strLine) {
    return p.Screen().find(strLine) != std::string::npos;
}

} // namespace

// The disk gets exactly the image's sectors, in whichever format the file
// is and whatever its name says: an Extended DSK file of 860,416 bytes named
// .dsk is never written as raw bytes.
TEST(ImageFormatsRun, EachFormatWritesExactlyItsSectors) {
    const std::string strDisk = harness::PatternDisk(7);
    auto interleaved = [](int, int) {
        std::vector<harness::DskSector> sectors;
        for (int n : {1, 3, 5, 7, 9, 2, 4, 6, 8, 10}) {
            sectors.push_back({.nId = n});
        }
        return sectors;
    };
    const std::string strExtended = harness::DskImage(strDisk);
    ASSERT_EQ(strExtended.size(), 860416u);
    struct {
        const char* strName;
        std::string strFile;
        std::string strDisk; // what the disk gets
    } const cases[] = {
        {"game.dsk", strExtended, strDisk},
        {"game.edsk", harness::DskImage(strDisk, interleaved), strDisk},
        {"old.dsk", harness::DskImage(strDisk, interleaved, true), strDisk},
        {"game.mgt", harness::SadImage(strDisk), strDisk},
        {"game.dsk.gz", harness::Gzip(strDisk), strDisk},
        {"game.sad", harness::Gzip(harness::SadImage(strDisk)), strDisk},
        {"game.img", harness::Gzip(strExtended), strDisk},
        // Raw images whose first bytes are merely like a header.
        {"raw.dsk", "\x1f\x8b" + strDisk.substr(2), "\x1f\x8b" + strDisk.substr(2)},
        {"raw.dsk", "EXTENDED" + strDisk.substr(8), "EXTENDED" + strDisk.substr(8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName + std::string(", ") + std::to_string(c.strFile.size()) + " bytes");
        Scene scene;
        WriteFile(scene.dir / c.strName, c.strFile);
        Pty p({TOLVEX_PATH, c.strName, "a:"}, scene.Options());
        EXPECT_EQ(p.Wait(60000).code, 0) << p.Dump();
        EXPECT_TRUE(ShowsLine(p, "F I N I S H E D")) << p.Dump();
        EXPECT_TRUE(scene.Disk() == c.strDisk) << "the disk is not the image's";
    }
}

// A sector the image marks bad is written as its data (zeros where it has
// none), named below the finishing line, and the copy ends with status 2.
TEST(ImageFormatsRun, BadSectorsOfTheImageAreWrittenAndNamed) {
    const std::string strDisk = harness::PatternDisk(8);
    auto withBad = [](int nTrack, int nHead) {
        std::vector<harness::DskSector> sectors = harness::PlainSectors(nTrack, nHead);
        if (nTrack == 3 && nHead == 0) {
            sectors[0] = {.nId = 1, .nSt1 = 0x20, .nSt2 = 0x20, .nStoredCopies = 2};
            sectors[1] = {.nId = 2, .nSt1 = 0x01, .nSt2 = 0x01, .nStoredCopies = 0};
        }
        return sectors;
    };
    Scene scene;
    WriteFile(scene.dir / "bad.edsk", harness::DskImage(strDisk, withBad));
    Pty p({TOLVEX_PATH, "bad.edsk", "a:"}, scene.Options());
    EXPECT_EQ(p.Wait(60000).code, 2) << p.Dump();
    EXPECT_TRUE(ShowsLine(p, "F I N I S H E D")) << p.Dump();
    EXPECT_TRUE(ShowsLine(p, "2 sectors bad in the image (track/side/sector): 3/0/1, 3/0/2"))
        << p.Dump();
    std::string strExpected = strDisk;
    strExpected.replace((3 * 2 * 10 + 1) * 512, 512, std::string(512, '\0'));
    EXPECT_TRUE(scene.Disk() == strExpected);
}

// A read into each format, with a CRC error and a missing data mark, writes
// back the same disk from each; the Extended DSK image keeps the two bad
// sectors' status bits and names them when written.
TEST(ImageFormatsRun, ReadIntoEachFormatWritesBackTheSameDisk) {
    Scene reader("fault 3 0 1 0x1000 ...\nfault 3 0 2 0x0200 ...\n");
    for (const char* strName : {"game.dsk", "game.edsk", "game.sad"}) {
        Pty p({TOLVEX_PATH, "a:", strName}, reader.Options());
        EXPECT_EQ(p.Wait(60000).code, 2) << strName << p.Dump();
    }
    const std::string strRaw = harness::ReadFile(reader.dir / "game.dsk");
    ASSERT_EQ(strRaw.size(), 819200u);
    const std::string strExtended = harness::ReadFile(reader.dir / "game.edsk");
    ASSERT_EQ(strExtended.size(), 860416u);
    EXPECT_EQ(harness::ReadFile(reader.dir / "game.sad").size(), 819222u);
    // Track 3 side 0 is block 6; the status bits of its sectors 1 to 3.
    const std::size_t nInfo = 256 + 6 * 5376 + 0x18;
    EXPECT_EQ(strExtended.substr(nInfo + 4, 2), "\x20\x20");
    EXPECT_EQ(strExtended.substr(nInfo + 8 + 4, 2), "\x01\x01");
    EXPECT_EQ(strExtended.substr(nInfo + 16 + 4, 2), std::string("\0\0", 2));

    for (const char* strName : {"game.dsk", "game.edsk", "game.sad"}) {
        SCOPED_TRACE(strName);
        Scene writer;
        std::filesystem::copy_file(reader.dir / strName, writer.dir / strName);
        Pty p({TOLVEX_PATH, strName, "a:"}, writer.Options());
        const bool bMarks = std::string(strName) == "game.edsk";
        EXPECT_EQ(p.Wait(60000).code, bMarks ? 2 : 0) << p.Dump();
        EXPECT_EQ(ShowsLine(p, "2 sectors bad in the image (track/side/sector): 3/0/1, 3/0/2"),
                  bMarks)
            << p.Dump();
        EXPECT_TRUE(writer.Disk() == strRaw) << "not the disk that was read";
    }
}

// An image this disk cannot take is refused before the drive is touched,
// with the file's name and what it has against what the disk has.
TEST(ImageFormatsRun, OtherGeometryIsRefusedBeforeTheDrive) {
    const std::string strDisk = harness::PatternDisk(9);
    std::string strNarrow = harness::DskImage(strDisk);
    strNarrow[0x30] = 40;
    std::string strUnformatted = harness::DskImage(strDisk);
    strUnformatted[0x34 + 11] = 0;
    std::string strNine = harness::SadImage(strDisk);
    strNine[20] = 9;
    struct {
        const char* strName;
        std::string strFile;
        std::string strReason;
    } const cases[] = {
        {"narrow.dsk", strNarrow, "narrow.dsk: 40 tracks, 2 sides; a SAM Coupe disk has 80, 2"},
        {"holed.edsk", strUnformatted,
         "holed.edsk: unformatted track 5 side 1; a SAM Coupe disk has 10 sectors there"},
        {"nine.sad", strNine,
         "nine.sad: 9 sectors of 512 bytes a track; a SAM Coupe disk has 10 of 512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        Scene scene;
        WriteFile(scene.dir / c.strName, c.strFile);
        Pty p({TOLVEX_PATH, c.strName, "a:"}, scene.Options());
        EXPECT_EQ(p.Wait().code, 1) << p.Dump();
        EXPECT_EQ(p.Row(2), "Attempting to copy from " + std::string(c.strName) + " to A:...");
        EXPECT_EQ(p.Row(3), "The source image cannot be written onto a SAM Coupe disk.");
        EXPECT_EQ(p.Row(4), c.strReason) << p.Dump();
        EXPECT_EQ(scene.Requests(), "") << "the drive was touched";
        EXPECT_FALSE(std::filesystem::exists(scene.dir / "disk.dsk")) << "the disk was written";
    }
}
