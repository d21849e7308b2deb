// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The sector map file beside an image that is not whole (game.dsk.map beside
// game.dsk): a text of lines that a person and a script can read, which says
// for every sector of the image whether it was read good (by which run, and
// how), failed (with its last status and its tries) or was never tried; which
// runs made the image, from which drive; a checksum of the good sectors'
// bytes, so that a map never passes for another image's; and a few sectors
// of the disk by their checksums, so that a later run can tell that the
// drive holds the same disk.
//
//     tolvex sector map 1
//     # comments from "#" at a line's start
//     program tolvex 0.1
//     run 1 2027-01-03T05:40:12Z A: floppy /dev/fd0
//     image-bytes 819200
//     good-crc32 5d2f0a11
//     check 0/0/1 8c1e77a0
//     sectors 0/0/1 3/0/5 good run=1
//     sectors 3/0/6 3/0/6 failed status=0x04 tries=9
//     sectors 3/0/7 79/1/10 good run=1
//
// A place is track/side/sector; the sector lines cover the disk in the
// image's order (track, side, sector), each run of sectors of one state once.
// The reader takes nothing it does not know: a line, a field or a number out
// of its form makes the whole map untrusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/records.h"

namespace image {

// The map's first line, with the version of its form.
extern const char strMapVersionLine[];

// How many sectors the same-disk check reads, at most.
constexpr std::size_t MAP_CHECK_SECTORS = 5;

// One run that put sectors into the image: its number (from 1), when it
// saved last (UTC, as 2027-01-03T05:40:12Z) and the drive it read: its
// letter, its kind ("floppy", "sim", "scp", "greaseweazle") and what it
// named (a device, a set-up file, a flux file).
struct MapRun {
    int nRun = 0;
    std::string strDate;
    char cDrive = 'A';
    std::string strKind;
    std::string strNamed;
};

// A sector read for the same-disk check, by its index and its bytes' CRC-32.
struct CheckSector {
    int nIndex = 0;
    uint32_t nCrc = 0;
};

struct SectorMapFile {
    std::string strProgram; // the program that wrote it: "tolvex 0.1"
    std::vector<MapRun> runs;
    std::size_t nImageBytes = disk::SAM_IMAGE_BYTES;
    uint32_t nGoodCrc = 0; // of the good sectors' bytes, in the image's order
    std::vector<CheckSector> checks;
    SectorRecords records{};
    // The words the records' strHow point to, when read from a file.
    std::shared_ptr<std::deque<std::string>> pHows = std::make_shared<std::deque<std::string>>();
};

// The map's file for the image file at strImagePath: the same path with
// ".map" behind it.
std::string MapPathOf(const std::string& strImagePath);

// The CRC-32 of the good sectors' bytes, one after another in the image's
// order.
uint32_t GoodSectorsCrc(const unsigned char* pImage, const SectorRecords& records);
// The CRC-32 of one sector of the image.
uint32_t SectorCrc(const unsigned char* pImage, int nIndex);
// The sectors the same-disk check reads: up to MAP_CHECK_SECTORS good ones,
// spread over the disk, preferring those whose bytes are not all alike (a
// blank sector is the same on every disk).
std::vector<CheckSector> ChooseCheckSectors(const unsigned char* pImage,
                                            const SectorRecords& records);

// How many sectors are not good.
int MissingSectors(const SectorRecords& records);

// The text of the map.
std::string FormatSectorMap(const SectorMapFile& map);
// Reads a map's text. False, with what is wrong ("line 7: ..."), for any
// text not of the form above.
bool ParseSectorMap(std::string_view strText, SectorMapFile* pMap, std::string* pstrReason);
// Whether the map belongs to this image: its size, the checksum of the
// sectors the map calls good, the check sectors' bytes. False with the
// reason.
bool IsMapOfImage(const SectorMapFile& map, const unsigned char* pImage, std::size_t nBytes,
                  std::string* pstrReason);

// The place text of a sector: "3/0/6".
std::string PlaceOf(int nIndex);

} // namespace image
