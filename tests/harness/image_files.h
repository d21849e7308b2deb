// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Image files in the formats that tolvex reads, built by the tests from the
// formats' public descriptions (not by the program's own code), so that a
// fault of the program's reader and writer cannot cancel out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace harness {

// One sector of a DSK fixture's track block, in the block's order.
struct DskSector {
    int nId;          // R of its ID field
    uint8_t nSt1 = 0; // the controller's status registers after reading it
    uint8_t nSt2 = 0;
    int nStoredCopies = 1; // copies of its 512 bytes stored (0: none); the copies
                           // after the first have every byte inverted
};
// The sectors of track side (nTrack, nHead), in the block's order.
using DskSectorsOf = std::function<std::vector<DskSector>(int nTrack, int nHead)>;

// The sectors 1 to 10 in order, good.
std::vector<DskSector> PlainSectors(int nTrack, int nHead);

// An Extended DSK image (an old CPC DSK image with bOld, whose blocks are
// all as long as the longest) of the raw 819,200-byte disk strDisk.
std::string DskImage(const std::string& strDisk, const DskSectorsOf& sectorsOf = PlainSectors,
                     bool bOld = false);
// A SAD image of the raw disk.
std::string SadImage(const std::string& strDisk);
// The bytes compressed as a gzip file.
std::string Gzip(const std::string& strBytes);

// A raw disk whose every byte depends on its place and on nSeed.
std::string PatternDisk(unsigned nSeed);

} // namespace harness
