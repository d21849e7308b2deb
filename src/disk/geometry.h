// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The SAM Coupe disk and its image: 80 tracks, 2 heads, 10 sectors of 512
// bytes. The image is the 1,600 sectors in the order track, head, sector,
// with no header; the .dsk file is the image stored byte for byte.
#pragma once

#include <cstddef>

namespace disk {

constexpr int SAM_TRACKS = 80;
constexpr int SAM_HEADS = 2;
constexpr int SAM_SECTORS = 10;
constexpr int SAM_SECTOR_BYTES = 512;
constexpr int SAM_TRACK_SIDE_BYTES = SAM_SECTORS * SAM_SECTOR_BYTES;   // 5,120
constexpr int SAM_DISK_SECTORS = SAM_TRACKS * SAM_HEADS * SAM_SECTORS; // 1,600
constexpr std::size_t SAM_IMAGE_BYTES =
    static_cast<std::size_t>(SAM_DISK_SECTORS) * SAM_SECTOR_BYTES; // 819,200

// The byte offset of a sector's slot in the image; sector is 1-based.
unsigned SectorOffset(unsigned track, unsigned head, unsigned sector);

} // namespace disk
