// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The two transfer passes: the whole disk between the drive opened for the
// run and the image buffer, one sector per request, in the visiting order,
// with retries, status-line messages and prompts. A pass that goes through
// the whole disk returns the map's top row and the sectors that failed; a
// pass that cannot go on raises a Failure with its stop message two rows
// below the map.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "image/mapfile.h"
#include "image/records.h"
#include "transfer/order.h"

namespace transfer {

// A sector's place on the disk: track 0-79, head (side) 0-1, sector 1-10.
struct SectorPlace {
    int nTrack;
    int nHead;
    int nSector;
};

// What a whole pass leaves: where its map stands, and the sectors marked
// failed (they used up their retries), in the order track, side, sector.
struct PassResult {
    int nTopRow = 0;
    std::vector<SectorPlace> failedSectors;
    // What became of each sector the pass visited (Untried: not visited).
    image::SectorRecords records{};
};

PassResult ReadSAMDisk(const SkipSettings& settings, disk::Drive& drive, unsigned char* pImage);
PassResult WriteSAMDisk(const SkipSettings& settings, disk::Drive& drive, unsigned char* pImage);

// A read that fills the holes of an earlier one: the image holds the
// sectors that the earlier runs read good, which the pass shows done and
// never asks for. First it reads the check sectors (the same-disk check):
// one whose bytes differ ends the run, before anything is stored, as does a
// check in which none of them could be read; then it visits only the
// sectors not good, each with the whole retry budget.
struct FillPlan {
    image::SectorRecords records{};         // the earlier runs'
    std::vector<image::CheckSector> checks; // read before anything else
    uint16_t nRun = 2;                      // this run's number, for the sectors it reads good
    // Called after each sector newly read good, with the records as they
    // stand: the image is saved there.
    std::function<void(const image::SectorRecords& records)> onNewlyGood;
};

PassResult FillSAMDisk(const SkipSettings& settings, disk::Drive& drive, unsigned char* pImage,
                       const FillPlan& plan);

// The line that tells of the failed sectors, for the row below the finishing
// line: "3 sectors failed (track/side/sector): 10/1/1, 10/1/2, 42/1/5". It
// fits a screen row: when the places do not, it names the first ones and
// "and N more"; with bWhole it names every one, however long. Empty when none
// failed.
std::string FailedSectorsLine(const std::vector<SectorPlace>& failedSectors, bool bWhole = false);

// The line that tells of the sectors a write pass wrote from sectors that
// the image marks bad, in the same form: "2 sectors bad in the image
// (track/side/sector): 3/0/1, 3/0/2". Empty for none.
std::string BadSourceSectorsLine(const std::vector<SectorPlace>& badSectors, bool bWhole = false);

} // namespace transfer
