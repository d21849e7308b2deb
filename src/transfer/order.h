// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The order in which a pass visits the sectors: track 0 to 79, head 0 then
// head 1, ten sectors per head pass, with the interleave (sector skip), the
// head-change skew and the track skew of the three settings.
#pragma once

#include <cstdint>

#include "disk/disk.h"
#include "disk/geometry.h"

namespace transfer {

// The three sector-skip settings, as the command line gives them.
struct SkipSettings {
    int32_t nSectorSkip = 2;
    int32_t nTrackInSectorSkip = 2;
    int32_t nHeadChangeSectorSkip = 1;
};

// One walk over the disk: the settings it follows and where it stands.
class VisitingOrder {
  public:
    explicit VisitingOrder(const SkipSettings& settings) : settings(settings) {}

    // The steps of the order, over the request's track, head and sector.
    void BeginHeadPass(disk::SectorRequest* pRequest);
    void AdvanceSector(disk::SectorRequest* pRequest, int nTransfer);
    void AdvanceTrack(disk::SectorRequest* pRequest);

    // The whole walk of 1,600 visits, as the passes make it:
    //     order.BeginWalk(&r); do { guard; transfer; } while (order.AdvanceWalk(&r));
    // BeginWalk sets track 0, head 0, sector 1 and begins the first head pass.
    // AdvanceWalk, called after each transfer, moves to the next visit and
    // returns false after the last one.
    void BeginWalk(disk::SectorRequest* pRequest);
    bool AdvanceWalk(disk::SectorRequest* pRequest);

    // The first sector of the current head pass.
    int FirstSectorOnTrack() const { return nFirstSectorOnTrack; }

  private:
    uint32_t NextSectorInPass(uint32_t nSector) const;

    SkipSettings settings;
    int nFirstSectorOnTrack = 1;
    // One flag per sector number 1 to 10 (index 0 unused) for the current
    // head pass: set once the sector has had its transfer, good or bad.
    bool bVisited[disk::SAM_SECTORS + 1] = {};
    // Transfers made so far in the walk's current head pass.
    int nWalkTransfer = 0;
};

// The guard: true when the request's track and sector are on the disk.
bool IsPositionValid(const disk::SectorRequest* pRequest);

} // namespace transfer
