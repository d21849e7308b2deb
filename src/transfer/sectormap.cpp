// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "transfer/sectormap.h"

#include "disk/geometry.h"
#include "screen/console.h"

namespace transfer {

// Eight track sides of ten sectors fill one 80-column row; head 0's 80 track
// sides take the first ten rows, head 1's the next ten.
constexpr int MAP_TRACKS_PER_ROW = conio::SCREEN_COLUMNS / disk::SAM_SECTORS;
constexpr int MAP_ROWS_PER_HEAD = disk::SAM_TRACKS / MAP_TRACKS_PER_ROW;
constexpr int MAP_ROWS = MAP_ROWS_PER_HEAD * disk::SAM_HEADS;

// One row of empty cells, without a line end: the console's wrap at column 80
// starts the next row.
static const char strMapRow[] =
    "\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5"
    "\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5"
    "\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5"
    "\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5\xC5";
static_assert(sizeof strMapRow - 1 == conio::SCREEN_COLUMNS);

int SectorMap::DrawSectorMap() {
    if (conio::wherey() == 1) {
        // Nothing stands above the map (standard output does not reach the
        // screen): start one row lower, so that the status line is on it.
        conio::gotoxy(1, 2);
    }
    for (int n = 0; n < MAP_ROWS; ++n) {
        conio::cputs(strMapRow);
    }
    // A map drawn low on the screen has scrolled it up, so the top row is
    // taken from where the map ends: the cursor's row, or the row above it
    // when the console has already moved the cursor to the next row.
    int nLastRow = conio::wherey();
    if (conio::wherex() == 1) {
        --nLastRow;
    }
    nMapTopRow = nLastRow - (MAP_ROWS - 1);
    return nMapTopRow;
}

// Puts the cursor on a sector's cell. Returns false, leaving the cursor, when
// there is no map yet or no such sector.
bool SectorMap::GotoSectorCell(int nTrack, int nHead, int nSector) const {
    if (nMapTopRow < 1 || nTrack < 0 || nTrack >= disk::SAM_TRACKS || nHead < 0 ||
        nHead >= disk::SAM_HEADS || nSector < 1 || nSector > disk::SAM_SECTORS) {
        return false;
    }
    int x = nSector + (nTrack % MAP_TRACKS_PER_ROW) * disk::SAM_SECTORS;
    int y = nMapTopRow + nTrack / MAP_TRACKS_PER_ROW + nHead * MAP_ROWS_PER_HEAD;
    conio::gotoxy(x, y);
    return true;
}

void SectorMap::MarkSectorBusy(int nTrack, int nHead, int nSector) {
    if (GotoSectorCell(nTrack, nHead, nSector)) {
        conio::putch(MAP_CELL_BUSY);
    }
}

void SectorMap::MarkSectorResult(int nTrack, int nHead, int nSector, bool bOk) {
    if (GotoSectorCell(nTrack, nHead, nSector)) {
        // It goes to the terminal with the next sector's busy mark: one
        // write a sector.
        conio::HoldOutput();
        conio::putch(bOk ? MAP_CELL_DONE : MAP_CELL_FAILED);
    }
}

} // namespace transfer
