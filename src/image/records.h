// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// What a run knows of each sector of the disk, beside the image's bytes:
// whether it was read good, how it failed, and which run read it. The read
// pass fills it; the image formats that record a bad sector and the sector
// map beside an image are made from it.
#pragma once

#include <array>
#include <cstdint>

#include "disk/disk.h"
#include "disk/geometry.h"

namespace image {

enum class SectorState : uint8_t {
    Untried, // no request of it has been made
    Good,    // read good: its slot holds the disk's bytes
    Failed,  // used up its retries: its slot holds the drive's best guess or zeros
};

struct SectorRecord {
    SectorState fState = SectorState::Untried;
    // The status of its last failed request (Ok when none failed).
    disk::Status fLastStatus = disk::Status::Ok;
    // Requests made of it in the run that last visited it.
    uint8_t nTries = 0;
    // The run that read it good (1 for the first run of a rescue), 0 while
    // it is not good.
    uint16_t nRun = 0;
    // How a flux drive got it good when a plain decode did not ("" for a
    // plain read): the drive's own word for it, as Drive::LastReadHow says.
    const char* strHow = "";
};

// The index of a sector in the image: the order of its slots (track, head,
// sector), 0 to 1,599. The sector is 1-based.
constexpr int SectorIndex(int nTrack, int nHead, int nSector) {
    return (nTrack * disk::SAM_HEADS + nHead) * disk::SAM_SECTORS + nSector - 1;
}

// One record per sector, by SectorIndex.
using SectorRecords = std::array<SectorRecord, disk::SAM_DISK_SECTORS>;

} // namespace image
