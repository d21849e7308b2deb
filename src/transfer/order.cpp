// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "transfer/order.h"

#include <cstdint>

#include "disk/geometry.h"

namespace transfer {

namespace {

// A sector number plus a setting, brought back once into 1 to 10. Settings in
// their accepted ranges always give 1 to 10; others may give a number off the
// track, which stays off the track (no wrap of the 32-bit field brings it
// back), so that the guard catches it.
uint32_t SkipSector(int64_t nSector, int32_t nSkip) {
    int64_t nNext = nSector + nSkip;
    if (nNext > disk::SAM_SECTORS) {
        nNext -= disk::SAM_SECTORS;
    }
    if (nNext < 0 || nNext > INT32_MAX) {
        return 0;
    }
    return static_cast<uint32_t>(nNext);
}

bool IsOnTrack(int64_t nSector) {
    return nSector >= 1 && nSector <= disk::SAM_SECTORS;
}

} // namespace

void VisitingOrder::BeginHeadPass(disk::SectorRequest* pRequest) {
    nFirstSectorOnTrack = static_cast<int>(pRequest->sector);
    for (bool& bSeen : bVisited) {
        bSeen = false;
    }
}

// The next sector of the head pass: S sectors on; when S shares a factor with
// 10 the steps alone would come back to sectors already visited, so the next
// unvisited one after it is taken.
uint32_t VisitingOrder::NextSectorInPass(uint32_t nSector) const {
    int32_t nSkip = settings.nSectorSkip;
    uint32_t nNext = SkipSector(nSector, nSkip);
    if (nSkip % 2 == 0 || nSkip == 5) {
        // At most nine sectors are visited when this runs, so one of ten
        // looks finds a free one; the bound only matters when a caller makes
        // more than ten transfers in a head pass.
        for (int n = 0; n < disk::SAM_SECTORS && IsOnTrack(nNext) && bVisited[nNext]; ++n) {
            nNext = nNext % disk::SAM_SECTORS + 1;
        }
    }
    return nNext;
}

void VisitingOrder::AdvanceSector(disk::SectorRequest* pRequest, int nTransfer) {
    if (IsOnTrack(pRequest->sector)) {
        bVisited[pRequest->sector] = true;
    }
    if (nTransfer < disk::SAM_SECTORS - 1) {
        pRequest->sector = NextSectorInPass(pRequest->sector);
    } else if (pRequest->head == 0) {
        // Head 1 starts from head 0's first sector, H sectors on.
        pRequest->sector = SkipSector(nFirstSectorOnTrack, settings.nHeadChangeSectorSkip);
    }
    // After head 1's last transfer the track step sets the sector.
}

void VisitingOrder::AdvanceTrack(disk::SectorRequest* pRequest) {
    // nFirstSectorOnTrack is head 1's first sector here.
    ++pRequest->track;
    pRequest->sector = SkipSector(nFirstSectorOnTrack, settings.nTrackInSectorSkip);
}

bool IsPositionValid(const disk::SectorRequest* pRequest) {
    return pRequest->track < disk::SAM_TRACKS && IsOnTrack(pRequest->sector);
}

void VisitingOrder::BeginWalk(disk::SectorRequest* pRequest) {
    pRequest->track = 0;
    pRequest->head = 0;
    pRequest->sector = 1;
    nWalkTransfer = 0;
    BeginHeadPass(pRequest);
}

bool VisitingOrder::AdvanceWalk(disk::SectorRequest* pRequest) {
    AdvanceSector(pRequest, nWalkTransfer);
    if (++nWalkTransfer < disk::SAM_SECTORS) {
        return true;
    }
    nWalkTransfer = 0;
    if (pRequest->head == 0) {
        pRequest->head = 1;
    } else {
        AdvanceTrack(pRequest);
        if (pRequest->track >= disk::SAM_TRACKS) {
            return false;
        }
        pRequest->head = 0;
    }
    BeginHeadPass(pRequest);
    return true;
}

} // namespace transfer
