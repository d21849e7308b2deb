// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The sector map file's text: what is written is read back as it was, a map
// of any other form is refused with where it goes wrong, and a map belongs
// only to the image whose good sectors it describes.
#include "image/mapfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/geometry.h"

namespace {

// An image in which every sector's bytes differ from every other's.
std::vector<unsigned char> Pattern() {
    std::vector<unsigned char> image(disk::SAM_IMAGE_BYTES);
    // Over one sector i * 7 grows by 3584, which is 14 * 256, so by itself it would give each
    // sector the same bytes. The i / 512 term moves the bytes up by one from a sector to the next:
    // sector 0 begins with 0, sector 1 with 1, sector 2 with 2.
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<unsigned char>((i * 7 + i / 512) & 0xFF);
    }
    return image;
}

// A map of two runs: most sectors good by the first, one by the second and
// how, two failed, one never tried.
image::SectorMapFile SomeMap(const std::vector<unsigned char>& image) {
    image::SectorMapFile map;
    map.strProgram = "tolvex 0.1";
    // Run numbers count from 1, so runs[0] is the run that a record names with nRun = 1. The
    // second name has a blank in it, which a reader that splits the whole line at blanks would
    // lose.
    map.runs = {{1, "2027-01-03T05:40:12Z", 'A', "floppy", "/dev/fd0"},
                {2, "2027-01-04T10:00:00Z", 'B', "scp", "second read.scp"}};
    // This gives every sector the same record first; the assignments below then replace four of
    // them, so they have to come after the loop. The exceptions break the disk into several ranges
    // of sectors, which the edits in the refusal test rely on.
    for (image::SectorRecord& record : map.records) {
        record = {.fState = image::SectorState::Good, .nTries = 1, .nRun = 1};
    }
    // A failed sector carries a status and a count of tries, while nRun and strHow keep their
    // defaults.
    map.records[image::SectorIndex(3, 0, 6)] = {.fState = image::SectorState::Failed,
                                                .fLastStatus = disk::Status::SectorNotFound,
                                                .nTries = 9};
    map.records[image::SectorIndex(9, 1, 2)] = {
        .fState = image::SectorState::Failed, .fLastStatus = disk::Status::Crc, .nTries = 200};
    // An empty record is the untried state, and comes out as "untried" in the text.
    map.records[image::SectorIndex(79, 1, 10)] = {};
    // nTries is left at its default, since the text of a good sector gives its run and how it was
    // read, but no tries.
    map.records[image::SectorIndex(40, 1, 1)] = {
        .fState = image::SectorState::Good, .nRun = 2, .strHow = "revolutions"};
    // The checksum and the check sectors are worked out from the records, so both must come after
    // the last change to them. A record changed below here would leave a map that no longer
    // describes its own image.
    map.nGoodCrc = image::GoodSectorsCrc(image.data(), map.records);
    map.checks = image::ChooseCheckSectors(image.data(), map.records);
    return map;
}

// What the text of a map keeps: the sectors' states as the map says them.
std::string StateOf(const image::SectorRecord& record) {
    // Tries are compared for failed sectors only. SomeMap gives most good sectors nTries = 1, the
    // text has no place for it, and a plain comparison of the records would therefore fail on a
    // number that was never written.
    std::string strHow = record.strHow;
    return std::to_string(static_cast<int>(record.fState)) + " " +
           std::to_string(static_cast<int>(record.fLastStatus)) + " " +
           (record.fState == image::SectorState::Failed ? std::to_string(record.nTries) : "") +
           " " + std::to_string(record.nRun) + " " + strHow;
}

TEST(SectorMapFile, WhatIsWrittenIsReadBackAsItWas) {
    const std::vector<unsigned char> image = Pattern();
    const image::SectorMapFile map = SomeMap(image);
    const std::string strText = image::FormatSectorMap(map);
    // A range of one sector is still written with both its ends, here 3/0/6 twice. The line ends
    // on both sides of the pattern make it match a whole line, so that nothing more can stand
    // before or after it.
    EXPECT_NE(strText.find("\nsectors 3/0/6 3/0/6 failed status=0x04 tries=9\n"), std::string::npos)
        << strText;
    EXPECT_NE(strText.find("\nsectors 40/1/1 40/1/1 good run=2 how=revolutions\n"),
              std::string::npos)
        << strText;
    // The name is the last thing on the line, so it can hold blanks without quotes.
    EXPECT_NE(strText.find("\nrun 2 2027-01-04T10:00:00Z B: scp second read.scp\n"),
              std::string::npos)
        << strText;

    image::SectorMapFile read;
    std::string strReason;
    ASSERT_TRUE(image::ParseSectorMap(strText, &read, &strReason)) << strReason << "\n" << strText;
    for (int i = 0; i < disk::SAM_DISK_SECTORS; ++i) {
        ASSERT_EQ(StateOf(read.records[i]), StateOf(map.records[i])) << image::PlaceOf(i);
    }
    // The sizes of runs and checks are asserted, not just expected, because the lines after them
    // index into the vectors.
    ASSERT_EQ(read.runs.size(), 2u);
    EXPECT_EQ(read.runs[1].strNamed, "second read.scp");
    EXPECT_EQ(read.runs[1].cDrive, 'B');
    EXPECT_EQ(read.strProgram, "tolvex 0.1");
    EXPECT_EQ(read.nGoodCrc, map.nGoodCrc);
    ASSERT_EQ(read.checks.size(), image::MAP_CHECK_SECTORS);
    for (std::size_t i = 0; i < read.checks.size(); ++i) {
        EXPECT_EQ(read.checks[i].nIndex, map.checks[i].nIndex);
        EXPECT_EQ(read.checks[i].nCrc, map.checks[i].nCrc);
    }
    // The map as read must also pass against the image itself, which shows that the checksum and
    // the check sectors still work after the way through text.
    EXPECT_TRUE(image::IsMapOfImage(read, image.data(), image.size(), &strReason)) << strReason;
    // Written again, the same text.
    EXPECT_EQ(image::FormatSectorMap(read), strText);
}

// A name with a line end in it cannot make a line of its own.
TEST(SectorMapFile, ANameCannotBreakTheLines) {
    const std::vector<unsigned char> image = Pattern();
    image::SectorMapFile map = SomeMap(image);
    // If the line end were kept, the rest of the name would stand as a line of its own that calls
    // the whole disk good by run 1.
    map.runs[0].strNamed = "evil\nsectors 0/0/1 79/1/10 good run=1";
    image::SectorMapFile read;
    std::string strReason;
    ASSERT_TRUE(image::ParseSectorMap(image::FormatSectorMap(map), &read, &strReason)) << strReason;
    // The line end is written as "?", and the rest of the name is kept.
    EXPECT_EQ(read.runs[0].strNamed, "evil?sectors 0/0/1 79/1/10 good run=1");
    EXPECT_EQ(read.records[image::SectorIndex(3, 0, 6)].fState, image::SectorState::Failed);
}

// Apart from the empty text, each case is a sound map with one edit, so the reason can only come
// from that edit. For example, the range after the failed 3/0/6 is 3/0/7 to 9/1/1: begun at 3/0/8
// it leaves 3/0/7 out, begun at 3/0/6 it describes that sector twice, and both are refused as not
// in order.
TEST(SectorMapFile, AMapOfAnyOtherFormIsRefusedWithWhereItGoesWrong) {
    const std::string strSound = image::FormatSectorMap(SomeMap(Pattern()));
    auto replaced = [&strSound](const std::string& strFrom, const std::string& strTo) {
        // Only the first match is replaced, so "good run=1" changes the first range of run 1 and
        // leaves the later ones. A pattern that is not in the text fails here by name; otherwise a
        // change of the map's wording would quietly leave a case without its edit.
        std::size_t n = strSound.find(strFrom);
        EXPECT_NE(n, std::string::npos) << strFrom;
        std::string strText = strSound;
        return n == std::string::npos ? strText : strText.replace(n, strFrom.size(), strTo);
    };
    struct Case {
        const char* name;
        std::string strText;
        const char* strWhy; // a part of the reason
    } cases[] = {
        {"empty", "", "empty"},
        {"another version", replaced("sector map 1", "sector map 2"), "line 1"},
        {"cut short without a line end", strSound.substr(0, strSound.size() - 1), "line end"},
        {"cut short at a line end", strSound.substr(0, strSound.find("sectors 9/1/3")),
         "stop at 9/1/3"},
        {"a gap", replaced("sectors 3/0/7 9/1/1", "sectors 3/0/8 9/1/1"), "in order"},
        {"an overlap", replaced("sectors 3/0/7 9/1/1", "sectors 3/0/6 9/1/1"), "in order"},
        {"last before first", replaced("sectors 3/0/7 9/1/1", "sectors 3/0/7 3/0/6"), "in order"},
        {"off the disk", replaced("79/1/10 untried", "80/1/10 untried"), "two places"},
        {"an unknown field", replaced("program", "author"), "no field"},
        {"a field twice", replaced("image-bytes", "good-crc32 00000000\nimage-bytes"),
         "second good-crc32"},
        {"no checksum", replaced("good-crc32", "# good-crc32"), "no good-crc32"},
        {"a checksum of other digits", replaced("good-crc32 ", "good-crc32 X"), "8 hex"},
        {"a status no drive gives", replaced("status=0x04", "status=0x05"), "no status"},
        {"no tries", replaced("tries=9", "tries=0"), "tries=N"},
        {"too many tries", replaced("tries=200", "tries=256"), "tries=N"},
        {"a good sector of no run", replaced("good run=2", "good run=3"), "no run line"},
        {"run 0", replaced("good run=1", "good run=0"), "run=N"},
        {"a leading zero", replaced("good run=1", "good run=01"), "run=N"},
        {"runs out of order", replaced("run 2 ", "run 3 "), "next run"},
        {"a date of another form", replaced("2027-01-03T05:40:12Z", "2027-01-03 05:40"), "date"},
        {"two spaces", replaced("sectors 3/0/6 3/0/6", "sectors  3/0/6 3/0/6"), "two places"},
        {"a space at the end", replaced("tries=9\n", "tries=9 \n"), "state"},
        {"a tab", replaced("sectors 3/0/6", "sectors\t3/0/6"), "printable"},
        {"a control character", replaced("/dev/fd0", "/dev/\x1b[2Jfd0"), "printable"},
        {"a character past ASCII", replaced("/dev/fd0", "/dev/f\xc3\xa9"), "printable"},
        {"a check sector not good", replaced("check 0/0/1", "check 3/0/6"), "not good"},
        {"a line far too long", replaced("program tolvex 0.1", "program " + std::string(5000, 'x')),
         "too long"},
        {"a how of other characters", replaced("how=revolutions", "how=re/vol"), "how=WORD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image::SectorMapFile map;
        // The map starts with a run in it, so the last check of the loop shows that a refused
        // parse clears what was there before, and not merely that it adds nothing.
        map.runs.push_back({});
        std::string strReason;
        EXPECT_FALSE(image::ParseSectorMap(c.strText, &map, &strReason));
        EXPECT_NE(strReason.find(c.strWhy), std::string::npos) << strReason;
        EXPECT_TRUE(map.runs.empty()) << "a refused map leaves nothing of itself";
    }
}

// The checksum covers the sectors the map calls good, and only those: a
// failed sector's bytes may be anything.
TEST(SectorMapFile, AMapBelongsOnlyToTheImageOfItsGoodSectors) {
    const std::vector<unsigned char> image = Pattern();
    const image::SectorMapFile map = SomeMap(image);
    struct Case {
        const char* name;
        std::size_t nOffset; // of a byte changed
        std::size_t nBytes;  // of the image
        bool bBelongs;
        const char* strWhy;
    } cases[] = {
        {"a byte of a failed sector", disk::SectorOffset(3, 0, 6) + 100, image.size(), true, ""},
        {"a byte of an untried sector", disk::SectorOffset(79, 1, 10), image.size(), true, ""},
        {"a byte of a good sector", disk::SectorOffset(20, 1, 4) + 7, image.size(), false,
         "checksum"},
        {"a byte of a check sector", disk::SectorOffset(0, 0, 1), image.size(), false, "checksum"},
        {"a shorter image", 0, image.size() - 512, false, "bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so no changed byte carries over to the next.
        std::vector<unsigned char> changed = image;
        // An exclusive or with a value other than 0 changes the byte whatever it held.
        changed[c.nOffset] ^= 0x40;
        std::string strReason;
        // The size is passed apart from the data, so the shorter image is the full buffer with 512
        // bytes fewer declared. Its byte 0 is changed as well, yet the reason expected is the size
        // and not the checksum.
        EXPECT_EQ(image::IsMapOfImage(map, changed.data(), c.nBytes, &strReason), c.bBelongs);
        EXPECT_NE(strReason.find(c.strWhy), std::string::npos) << strReason;
    }
}

// The check reads good sectors spread over the disk, and not blank ones
// where there are others: a blank sector is alike on every disk.
TEST(SectorMapFile, TheCheckSectorsAreGoodSpreadAndNotBlank) {
    // The disk is filled with one value, which counts as blank here just as the zeros of the
    // second image below do.
    std::vector<unsigned char> image(disk::SAM_IMAGE_BYTES, 0xE5);
    image::SectorRecords records{};
    for (image::SectorRecord& record : records) {
        record.fState = image::SectorState::Good;
    }
    // Written: the directory's first sector and a few further on.
    const int nWritten[] = {image::SectorIndex(0, 0, 1),  image::SectorIndex(4, 0, 1),
                            image::SectorIndex(30, 1, 5), image::SectorIndex(60, 0, 9),
                            image::SectorIndex(70, 1, 2), image::SectorIndex(75, 0, 3)};
    for (int nIndex : nWritten) {
        // One byte that differs from the rest is enough for a sector not to be blank. The index
        // times 512 is the sector's place in the image.
        image[static_cast<std::size_t>(nIndex) * 512 + 3] = 0x12;
    }
    // This sector is written but failed, so it must be missing from the places expected below: six
    // sectors are written and five are chosen.
    records[image::SectorIndex(70, 1, 2)].fState = image::SectorState::Failed;
    std::vector<image::CheckSector> checks = image::ChooseCheckSectors(image.data(), records);
    std::vector<std::string> places;
    for (const image::CheckSector& check : checks) {
        places.push_back(image::PlaceOf(check.nIndex));
        // Each check carries the checksum of its own sector in the image it was chosen from.
        EXPECT_EQ(check.nCrc, image::SectorCrc(image.data(), check.nIndex));
    }
    EXPECT_EQ(places, (std::vector<std::string>{"0/0/1", "4/0/1", "30/1/5", "60/0/9", "75/0/3"}));

    // A blank disk: blank sectors, still spread.
    std::vector<unsigned char> blank(disk::SAM_IMAGE_BYTES, 0);
    // The records are used again, so 70/1/2 is still failed and the choice is among the other
    // sectors.
    checks = image::ChooseCheckSectors(blank.data(), records);
    ASSERT_EQ(checks.size(), image::MAP_CHECK_SECTORS);
    // The indexes run from 0 to 1599 (80 tracks, 2 sides, 10 sectors), so a distance above 1000
    // rules out a choice that just takes the first good sectors.
    EXPECT_GT(checks.back().nIndex - checks.front().nIndex, 1000);

    // No good sector: nothing to check.
    EXPECT_TRUE(image::ChooseCheckSectors(blank.data(), image::SectorRecords{}).empty());
}

} // namespace
