// The order in which a pass visits the sectors: track 0 to 79, head 0 then
// head 1, ten sectors per head pass, with the interleave (sector skip), the
// head-change skew and the track skew of the three settings.
#pragma once

#include <cstdint>

#include "disk/disk.h"

// The three sector-skip settings, as the command line gives them.
struct SkipSettings {
    int32_t nSectorSkip = 2;
    int32_t nTrackInSectorSkip = 2;
    int32_t nHeadChangeSectorSkip = 1;
};

// The first sector of the current head pass.
extern int nFirstSectorOnTrack;

// The steps of the order, over the request's track, head and sector.
void BeginHeadPass(bios::SectorRequest* pRequest);
void AdvanceSector(bios::SectorRequest* pRequest, int nTransfer);
void AdvanceTrack(bios::SectorRequest* pRequest);

// The guard: non-zero when the request's track and sector are on the disk.
int bPositionValid(const bios::SectorRequest* pRequest);

// The whole walk of 1,600 visits, as the passes make it:
//     BeginWalk(&r); do { guard; transfer; } while (AdvanceWalk(&r));
// BeginWalk sets track 0, head 0, sector 1 and begins the first head pass.
// AdvanceWalk, called after each transfer, moves to the next visit and
// returns 0 after the last one.
void BeginWalk(bios::SectorRequest* pRequest);
int AdvanceWalk(bios::SectorRequest* pRequest);
