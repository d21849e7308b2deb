// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The image file formats: what tolvex makes reads back as it was, the files
// of other tools (built here from the formats' descriptions) read as their
// sectors, and a damaged file or another geometry is refused with the reason.
#include "image/formats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/geometry.h"
#include "harness/image_files.h"

namespace {

using image::ImageFormat;
using image::SectorIndex;
using image::SectorRecords;
using image::SectorState;

// The range constructor takes the string's full length, so zero bytes inside a binary image
// survive the conversion.
std::vector<unsigned char> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// What one decoding gave. strImage is filled even after a refusal, so it tells something about the
// file only when bOk is true; strReason is compared only for refused files.
struct Decoded {
    bool bOk = false;
    std::string strImage;
    SectorRecords records{};
    std::string strReason;
};

// The buffer starts as 0xAA, not zero, so a sector the decoder leaves unwritten shows up as a
// difference. This matters for sectors stored without data, which are expected to read as zeros.
Decoded Decode(const std::vector<unsigned char>& bytes) {
    Decoded d;
    std::vector<unsigned char> image(disk::SAM_IMAGE_BYTES, 0xAA);
    d.bOk = image::DecodeImage(bytes.data(), bytes.size(), image.data(), &d.records, &d.strReason);
    d.strImage.assign(image.begin(), image.end());
    return d;
}

Decoded Decode(const std::string& s) {
    return Decode(Bytes(s));
}

// A read's records: every sector good but these, failed with these statuses.
SectorRecords ReadRecords() {
    // The four failures differ in what an Extended DSK image can say of them: the CRC, address
    // mark and not-found statuses have status bits of their own, while the timeout shares the bits
    // of not found.
    SectorRecords records{};
    for (auto& r : records) {
        r.fState = SectorState::Good;
        r.nRun = 1;
    }
    auto fail = [&](int t, int h, int s, disk::Status f) {
        auto& r = records[SectorIndex(t, h, s)];
        // The whole record is replaced, so nRun goes back to its default instead of keeping the 1
        // given to good sectors.
        r = {.fState = SectorState::Failed, .fLastStatus = f, .nTries = 7};
    };
    fail(3, 0, 1, disk::Status::Crc);
    fail(3, 0, 2, disk::Status::AddressMark);
    fail(40, 1, 10, disk::Status::SectorNotFound);
    fail(79, 1, 5, disk::Status::Timeout);
    return records;
}

// The sectors not Good, and their statuses, as "t/h/s:status" words.
std::string BadMarks(const SectorRecords& records) {
    std::string strMarks;
    // Undoes the order of SectorIndex: ten sectors a side, two sides a track. Index 116 gives 116
    // / 20 = track 5, 116 / 10 % 2 = side 1 and 116 % 10 + 1 = sector 7, so the word starts
    // "5/1/7:". Every word ends in a space, which the expected strings must have too.
    for (int i = 0; i < disk::SAM_DISK_SECTORS; ++i) {
        if (records[i].fState != SectorState::Good) {
            strMarks += std::to_string(i / 20) + "/" + std::to_string(i / 10 % 2) + "/" +
                        std::to_string(i % 10 + 1) + ":" +
                        std::to_string(static_cast<int>(records[i].fLastStatus)) + " ";
        }
    }
    return strMarks;
}

} // namespace

TEST(ImageFormats, FormatFollowsTheNameOfANewFile) {
    // Only a last extension of .edsk or .sad, in either case for .edsk, leaves the raw format; a
    // bare "edsk" has no extension, and .gz hides the one before it. The sizes are 80 * 2 * 10 *
    // 512 = 819200 for raw, 22 header bytes more for SAD, and 256 + 160 * (256 + 5120) = 860416
    // for Extended DSK.
    struct {
        const char* strName;
        ImageFormat fFormat;
        std::size_t nBytes;
    } const cases[] = {
        {"game.edsk", ImageFormat::ExtendedDsk, 860416},
        {"dir.sad/GAME.EDSK", ImageFormat::ExtendedDsk, 860416},
        {"game.sad", ImageFormat::Sad, 819222},
        {"game.dsk", ImageFormat::Raw, 819200},
        {"game.mgt", ImageFormat::Raw, 819200},
        {"game.img", ImageFormat::Raw, 819200},
        {"edsk", ImageFormat::Raw, 819200},
        {"game.edsk.gz", ImageFormat::Raw, 819200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image::FormatOfName(c.strName), c.fFormat) << c.strName;
        EXPECT_EQ(image::EncodedSize(image::FormatOfName(c.strName)), c.nBytes) << c.strName;
    }
}

// Every format read back, also compressed, gives the same sectors; an
// Extended DSK image gives the same bad sectors too (a failure that says
// nothing of the marks comes back as not found).
TEST(ImageFormats, WhatTolvexMakesReadsBackTheSame) {
    const std::string strDisk = harness::PatternDisk(1);
    const auto* pDisk = reinterpret_cast<const unsigned char*>(strDisk.data());
    const SectorRecords records = ReadRecords();
    for (ImageFormat fFormat : {ImageFormat::Raw, ImageFormat::ExtendedDsk, ImageFormat::Sad}) {
        const std::vector<unsigned char> bytes = image::EncodeImage(fFormat, pDisk, records);
        EXPECT_EQ(bytes.size(), image::EncodedSize(fFormat));
        const std::string strFile(bytes.begin(), bytes.end());
        // Decode is given neither a name nor a format, so both the compression and the format have
        // to be recognised from the bytes themselves.
        for (const std::string& strRead : {strFile, harness::Gzip(strFile)}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(fFormat)) +
                         (strRead.size() < strFile.size() ? " gzip" : ""));
            Decoded d = Decode(strRead);
            ASSERT_TRUE(d.bOk) << d.strReason;
            // Compared inside EXPECT_TRUE so that a mismatch does not print two images of 819200
            // bytes.
            EXPECT_TRUE(d.strImage == strDisk);
            // Raw and SAD images have no place for a sector's status, so their sectors all come
            // back Good. In the Extended DSK image the timeout on 79/1/5 returns as 4, the same as
            // the sector not found on 40/1/10.
            EXPECT_EQ(BadMarks(d.records), fFormat == ImageFormat::ExtendedDsk
                                               ? "3/0/1:16 3/0/2:2 40/1/10:4 79/1/5:4 "
                                               : "");
        }
    }
}

// The bytes of an Extended DSK image made by tolvex, where emulators read
// them: its header, its blocks' fields, each bad sector's status bits.
TEST(ImageFormats, ExtendedDskAsTolvexMakesIt) {
    const std::string strDisk = harness::PatternDisk(2);
    const std::vector<unsigned char> b =
        image::EncodeImage(ImageFormat::ExtendedDsk,
                           reinterpret_cast<const unsigned char*>(strDisk.data()), ReadRecords());
    ASSERT_EQ(b.size(), 860416u);
    const std::string strFile(b.begin(), b.end());
    // The explicit length 0x30 is needed: without it the expected string would end at the first
    // zero byte, after the creator's name.
    EXPECT_EQ(strFile.substr(0, 0x30),
              std::string("EXTENDED CPC DSK File\r\nDisk-Info\r\ntolvex\0\0\0\0\0\0\0\0", 0x30));
    EXPECT_EQ(b[0x30], 80);
    EXPECT_EQ(b[0x31], 2);
    // These two bytes hold the single block size of the older CPC DSK form; the extended form
    // leaves them zero and has a table of sizes from 0x34, one byte a block.
    EXPECT_EQ(b[0x32] | b[0x33], 0);
    for (int i = 0; i < 160; ++i) {
        // Block sizes count in units of 256 bytes: 21 * 256 = 5376, which is 256 bytes of track
        // information and ten sectors of 512.
        EXPECT_EQ(b[0x34 + i], 21) << "block " << i;
    }
    // Track 3 side 0: block 6.
    const std::size_t nBlock = 256 + 6 * 5376;
    EXPECT_EQ(strFile.substr(nBlock, 16), std::string("Track-Info\r\n\0\0\0\0", 16));
    // Track 3, side 0, and at the end the size code 2 (128 << 2 = 512 bytes) and the count of ten
    // sectors.
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + nBlock + 0x10, b.begin() + nBlock + 0x16),
              (std::vector<unsigned char>{3, 0, 1, 2, 2, 10}));
    // Blocks are numbered track * 2 + side, so 81 is track 40 side 1 and 159 is track 79 side 1.
    // The rows with zero bits are good sectors beside bad ones, which shows that a failure marks
    // its own entry only.
    struct {
        int nBlock, nSector, nSt1, nSt2;
    } const marks[] = {{6, 1, 0x20, 0x20}, {6, 2, 0x01, 0x01}, {6, 3, 0, 0},
                       {81, 10, 0x04, 0},  {159, 5, 0x04, 0},  {159, 4, 0, 0}};
    for (const auto& m : marks) {
        // Sector entries start at 0x18 in the block and take eight bytes each. Sector 2 of block 6
        // has its entry at 256 + 6 * 5376 + 24 + 8 = 32544.
        const std::size_t nInfo = 256 + m.nBlock * 5376 + 0x18 + (m.nSector - 1) * 8;
        SCOPED_TRACE("block " + std::to_string(m.nBlock) + " sector " + std::to_string(m.nSector));
        EXPECT_EQ(b[nInfo + 2], m.nSector);
        EXPECT_EQ(b[nInfo + 3], 2);
        EXPECT_EQ(b[nInfo + 4], m.nSt1);
        EXPECT_EQ(b[nInfo + 5], m.nSt2);
        // The stored length, low byte first. It is 512 for the bad sectors as well, since their
        // data is in the file.
        EXPECT_EQ(b[nInfo + 6] | b[nInfo + 7] << 8, 512);
    }
    // A bad sector keeps what the drive gave of it.
    EXPECT_EQ(strFile.substr(nBlock + 256, 5120), strDisk.substr(6 * 5120, 5120));
}

// Other tools' files: any sector order, weak sectors' several copies (the
// first counts), a bad sector stored without data, the older CPC DSK form,
// SAD; compressed too.
TEST(ImageFormats, OtherToolsImagesReadAsTheirSectors) {
    const std::string strDisk = harness::PatternDisk(3);
    auto shuffled = [](int nTrack, int nHead) {
        std::vector<harness::DskSector> sectors;
        for (int n : {1, 6, 2, 7, 3, 8, 4, 9, 5, 10}) {
            sectors.push_back({.nId = n});
        }
        // The replacements keep the number that already stood at each position, so the track still
        // has sectors 1 to 10 once. Sector 2 has two copies but no error bits and must stay Good;
        // sector 8 has the CRC bit in the first status byte alone and must still read as a CRC
        // failure.
        if (nTrack == 5 && nHead == 1) {
            sectors[1] = {.nId = 6, .nSt1 = 0x20, .nSt2 = 0x20, .nStoredCopies = 3};
            sectors[2] = {.nId = 2, .nStoredCopies = 2};
            sectors[3] = {.nId = 7, .nSt1 = 0x00, .nSt2 = 0x01, .nStoredCopies = 0};
            sectors[4] = {.nId = 3, .nSt1 = 0x04};
            sectors[5] = {.nId = 8, .nSt1 = 0x20};
        }
        return sectors;
    };
    std::string strWithHole = strDisk;
    // (5 * 2 + 1) * 5120 + 6 * 512 = 59392. Only the extended case expects this hole: the older
    // form has one block size for all tracks, and there the sector's data is expected as on the
    // disk.
    const std::size_t nMissing = (5 * 2 + 1) * 5120 + 6 * 512; // 5/1/7, stored without data
    strWithHole.replace(nMissing, 512, std::string(512, '\0'));
    struct {
        const char* strWhat;
        std::string strFile;
        // A reference, so the table does not copy the expected image for each row; strDisk and
        // strWithHole outlive it.
        const std::string& strImage;
        const char* strMarks;
    } const cases[] = {
        {"extended", harness::DskImage(strDisk, shuffled), strWithHole,
         "5/1/3:4 5/1/6:16 5/1/7:2 5/1/8:16 "},
        {"cpc", harness::DskImage(strDisk, shuffled, true), strDisk,
         "5/1/3:4 5/1/6:16 5/1/7:2 5/1/8:16 "},
        {"sad", harness::SadImage(strDisk), strDisk, ""},
        {"raw, longer", strDisk + "trailing", strDisk, ""},
    };
    for (const auto& c : cases) {
        for (bool bGzip : {false, true}) {
            SCOPED_TRACE(std::string(c.strWhat) + (bGzip ? " gzip" : ""));
            Decoded d = Decode(bGzip ? harness::Gzip(c.strFile) : c.strFile);
            ASSERT_TRUE(d.bOk) << d.strReason;
            EXPECT_TRUE(d.strImage == c.strImage);
            EXPECT_EQ(BadMarks(d.records), c.strMarks);
        }
    }
}

// A file that is damaged or of another geometry is refused, its reason the
// words after its name.
TEST(ImageFormats, DamagedOrOtherGeometryIsRefusedWithTheReason) {
    const std::string strDisk = harness::PatternDisk(4);
    const std::string strTolvex = [&] {
        auto b = image::EncodeImage(ImageFormat::ExtendedDsk,
                                    reinterpret_cast<const unsigned char*>(strDisk.data()),
                                    ReadRecords());
        return std::string(b.begin(), b.end());
    }();
    // Each call patches a fresh copy, so a case has one damaged byte and its reason can come from
    // nothing else.
    auto patched = [&](std::size_t nAt, unsigned char nByte) {
        std::string s = strTolvex;
        s[nAt] = static_cast<char>(nByte);
        return s;
    };
    // 256 + 7 * 5376 = 37888, the byte that the "no track block" reason names.
    const std::size_t nBlock7 = 256 + 7 * 5376; // track 3 side 1
    auto withSectors = [&](std::vector<int> ids) {
        // The inner function takes ids by value and swaps the sectors of track 3 side 1 only; the
        // other tracks stay plain, so the reason must name that track.
        return harness::DskImage(strDisk, [ids](int t, int h) {
            std::vector<harness::DskSector> sectors = harness::PlainSectors(t, h);
            if (t == 3 && h == 1) {
                sectors.clear();
                for (int n : ids) {
                    sectors.push_back({.nId = n});
                }
            }
            return sectors;
        });
    };
    std::string strOneSide = strTolvex;
    // Only the header changes; the file keeps its full length, so the refusal comes from the
    // geometry and not from a size.
    strOneSide[0x30] = 40;
    strOneSide[0x31] = 1;
    const std::string strSad = harness::SadImage(strDisk);
    std::string strSadNine = strSad;
    // In the SAD header byte 18 is the number of sides and byte 20 the sectors a track.
    strSadNine[20] = 9;
    std::string strSadOneSide = strSad;
    strSadOneSide[18] = 1;
    // The patched values, worked out: size code 3 is 128 << 3 = 1024 bytes. The high length byte
    // turns 0x0200 into 0 or into 0x2000 = 8192, more than the block's 5120. A last table entry of
    // 0xFF claims 255 * 256 = 65280 bytes, past the file's end. Sector 1 without data is refused
    // because it is marked good; a bad sector without data is accepted in the test above.
    struct {
        const char* strWhat;
        std::string strFile;
        std::string strReason;
    } const cases[] = {
        {"other geometry", strOneSide, "40 tracks, 1 side; a SAM Coupe disk has 80, 2"},
        {"unformatted track", patched(0x34 + 7, 0),
         "unformatted track 3 side 1; a SAM Coupe disk has 10 sectors there"},
        {"nine sectors", withSectors({1, 2, 3, 4, 5, 6, 7, 8, 9}),
         "9 sectors on track 3 side 1; a SAM Coupe disk has 10"},
        {"sector 11", withSectors({1, 2, 3, 4, 5, 6, 7, 8, 9, 11}),
         "sector 3/1/11 on track 3 side 1; a SAM Coupe disk has 1-10 once"},
        {"sector twice", withSectors({1, 2, 3, 4, 5, 6, 7, 8, 9, 9}),
         "sector 3/1/9 on track 3 side 1; a SAM Coupe disk has 1-10 once"},
        {"1024 bytes", patched(nBlock7 + 0x18 + 3, 3),
         "1024-byte sector on track 3 side 1; a SAM Coupe disk has 512"},
        {"block elsewhere", patched(nBlock7 + 0x10, 4),
         "track 4 side 1 where track 3 side 1 belongs"},
        {"no track block", patched(nBlock7, 'X'), "no track block for track 3 side 1 (byte 37888)"},
        {"good sector short", patched(nBlock7 + 0x18 + 7, 0),
         "0 bytes of sector 1 on track 3 side 1; a SAM Coupe disk has 512"},
        {"data past its block", patched(nBlock7 + 0x18 + 7, 0x20),
         "more sector data than its block on track 3 side 1"},
        {"header cut", strTolvex.substr(0, 100), "cut short in its header (100 bytes)"},
        {"track cut", strTolvex.substr(0, nBlock7 + 300),
         "cut short in track 3 side 1 (38188 bytes)"},
        {"sizes past the end", patched(0x34 + 159, 0xFF),
         "cut short in track 79 side 1 (860416 bytes)"},
        {"sad nine sectors", strSadNine,
         "9 sectors of 512 bytes a track; a SAM Coupe disk has 10 of 512"},
        {"sad one side", strSadOneSide, "80 tracks, 1 side; a SAM Coupe disk has 80, 2"},
        {"sad cut", strSad.substr(0, 819221), "819221 bytes; a SAD image of this disk has 819222"},
        {"raw gzip short", harness::Gzip(strDisk.substr(0, 1000)),
         "inflated, 1000 bytes; a SAM Coupe disk image has 819200"},
        {"gzip bomb", harness::Gzip(std::string(image::MAX_IMAGE_FILE_BYTES + 1, '\0')),
         "over 4194304 bytes inflated; no image of this disk is as large"},
        {"gzip cut", harness::Gzip(strDisk).substr(0, 5000), "damaged gzip data: it ends too soon"},
        {"gzip twice", harness::Gzip(harness::Gzip(strDisk)),
         "inflated, gzip data inside gzip data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strWhat);
        Decoded d = Decode(c.strFile);
        EXPECT_FALSE(d.bOk);
        // The whole text is compared, so a change in a message's wording or in the order of the
        // decoder's checks can fail here.
        EXPECT_EQ(d.strReason, c.strReason);
    }
    // The old form's one block size, too short for the sectors.
    std::string strCpc = harness::DskImage(strDisk, harness::PlainSectors, true);
    // The size is stored low byte first, so this makes it 0x1000 = 4096: after 256 bytes of track
    // information 3840 are left, room for seven sectors of ten.
    strCpc[0x33] = 0x10;
    Decoded d = Decode(strCpc);
    EXPECT_FALSE(d.bOk);
    EXPECT_EQ(d.strReason, "more sector data than its block on track 0 side 0");
    // Both bytes change, since the string still has the earlier patch: the size is now 0x0010 =
    // 16, less than the track information itself.
    strCpc[0x32] = 0x10;
    strCpc[0x33] = 0;
    d = Decode(strCpc);
    EXPECT_FALSE(d.bOk);
    EXPECT_EQ(d.strReason, "16 bytes for track 0 side 0; its track information alone has 256");
}
