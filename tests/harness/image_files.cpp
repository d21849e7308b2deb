// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "harness/image_files.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace harness {

namespace {

// Builds fixture images in memory from a raw disk of 80 tracks, two sides and ten 512-byte
// sectors, or makes such a raw disk from a seed. DskImage asks sectorsOf for the sectors of each
// side, has TrackBlock lay them out, and joins the blocks behind a header; SadImage reorders the
// same data. Gzip can wrap the finished bytes.
constexpr std::size_t SECTOR = 512;
constexpr std::size_t TRACK_SIDE = 10 * SECTOR;

void Put16(std::string* pBytes, std::size_t nAt, std::size_t nValue) {
    (*pBytes)[nAt] = static_cast<char>(nValue & 0xFF);
    (*pBytes)[nAt + 1] = static_cast<char>(nValue >> 8);
}

std::string TrackBlock(const std::string& strDisk, int nTrack, int nHead,
                       const std::vector<DskSector>& sectors, bool bOld) {
    std::string strBlock(256, '\0');
    memcpy(strBlock.data(), "Track-Info\r\n", 12);
    strBlock[0x10] = static_cast<char>(nTrack);
    strBlock[0x11] = static_cast<char>(nHead);
    strBlock[0x12] = 1;
    strBlock[0x13] = 2;
    strBlock[0x14] = 2;
    strBlock[0x15] = static_cast<char>(sectors.size());
    strBlock[0x16] = 0x2E;
    strBlock[0x17] = static_cast<char>(0xE5);
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        const DskSector& s = sectors[i];
        // Entries of 8 bytes start at 0x18, so the 256-byte header has room for 29 of them (24 +
        // 29 * 8 = 256).
        const std::size_t nInfo = 0x18 + i * 8;
        strBlock[nInfo] = static_cast<char>(nTrack);
        strBlock[nInfo + 1] = static_cast<char>(nHead);
        strBlock[nInfo + 2] = static_cast<char>(s.nId);
        strBlock[nInfo + 3] = 2;
        strBlock[nInfo + 4] = static_cast<char>(s.nSt1);
        strBlock[nInfo + 5] = static_cast<char>(s.nSt2);
        const int nCopies = bOld ? 1 : s.nStoredCopies;
        if (!bOld) {
            Put16(&strBlock, nInfo + 6, static_cast<std::size_t>(nCopies) * SECTOR);
        }
        // ID 0 on track 0, head 0 makes this wrap around, and adding SECTOR then gives 0, which
        // passes the size test; the check of nId catches it.
        const std::size_t nAt = (static_cast<std::size_t>(nTrack * 2 + nHead) * 10 +
                                 static_cast<std::size_t>(s.nId) - 1) *
                                SECTOR;
        // A sector off the disk (a wrong ID) stores filler.
        std::string strData = nAt + SECTOR <= strDisk.size() && s.nId >= 1
                                  ? strDisk.substr(nAt, SECTOR)
                                  : std::string(SECTOR, '\x42');
        for (int n = 0; n < nCopies; ++n) {
            strBlock += strData;
            // Inverting in place makes the stored copies alternate, the first plain and the second
            // inverted.
            for (char& c : strData) {
                c = static_cast<char>(~c);
            }
        }
    }
    // Rounds up to whole 256-byte units: ten sectors stored once give 256 + 5120 = 5376 bytes, 21
    // units.
    strBlock.resize((strBlock.size() + 255) / 256 * 256, '\0');
    return strBlock;
}

} // namespace

std::vector<DskSector> PlainSectors(int, int) {
    std::vector<DskSector> sectors;
    for (int n = 1; n <= 10; ++n) {
        sectors.push_back({.nId = n});
    }
    return sectors;
}

std::string DskImage(const std::string& strDisk, const DskSectorsOf& sectorsOf, bool bOld) {
    std::string strHeader(256, '\0');
    const char* strSignature =
        bOld ? "MV - CPCEMU Disk-File\r\nDisk-Info\r\n" : "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
    memcpy(strHeader.data(), strSignature, 34);
    memcpy(strHeader.data() + 0x22, "test fixture", 12);
    strHeader[0x30] = 80;
    strHeader[0x31] = 2;
    std::vector<std::string> blocks;
    std::size_t nLongest = 0;
    for (int nTrack = 0; nTrack < 80; ++nTrack) {
        for (int nHead = 0; nHead < 2; ++nHead) {
            blocks.push_back(TrackBlock(strDisk, nTrack, nHead, sectorsOf(nTrack, nHead), bOld));
            nLongest = std::max(nLongest, blocks.back().size());
        }
    }
    // This field and the padding need the longest block, so the blocks are all built before the
    // first is joined.
    if (bOld) {
        Put16(&strHeader, 0x32, nLongest);
    }
    std::string strFile = strHeader;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (bOld) {
            blocks[i].resize(nLongest, '\0');
        } else {
            // One byte per block holds its size in 256-byte units, so 5376 bytes are stored as 21.
            strFile[0x34 + i] = static_cast<char>(blocks[i].size() / 256);
        }
        strFile += blocks[i];
    }
    return strFile;
}

std::string SadImage(const std::string& strDisk) {
    std::string strFile("Aley's disk backup\x02\x50\x0a\x08", 22);
    for (std::size_t nHead = 0; nHead < 2; ++nHead) {
        for (std::size_t nTrack = 0; nTrack < 80; ++nTrack) {
            // The raw disk alternates the sides track by track, while here all of side 0 comes
            // before side 1: track 3, head 1 is taken from (3 * 2 + 1) * 5120 = 35840.
            strFile += strDisk.substr((nTrack * 2 + nHead) * TRACK_SIDE, TRACK_SIDE);
        }
    }
    return strFile;
}

std::string Gzip(const std::string& strBytes) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string strOut(deflateBound(&stream, strBytes.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(strBytes.data()));
    stream.avail_in = static_cast<uInt>(strBytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(strOut.data());
    stream.avail_out = static_cast<uInt>(strOut.size());
    // This single call has to finish the stream, so the output was sized with deflateBound for the
    // worst case.
    const int nResult = deflate(&stream, Z_FINISH);
    strOut.resize(stream.total_out);
    deflateEnd(&stream);
    if (nResult != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return strOut;
}

std::string PatternDisk(unsigned nSeed) {
    std::string strDisk(1600 * SECTOR, '\0');
    uint32_t n = nSeed * 2654435761u + 1;
    for (char& c : strDisk) {
        n = n * 1103515245u + 12345u;
        // Takes the top byte, because the low bits of such a generator repeat after a short
        // period.
        c = static_cast<char>(n >> 24);
    }
    return strDisk;
}

} // namespace harness
