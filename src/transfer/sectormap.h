// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The sector map: one cell for each of the 1,600 sectors, 20 rows of 80
// columns below the text on the screen, with the status line just above it
// and the closing line at its foot.
#pragma once

namespace transfer {

// Cell glyphs (code page 437).
constexpr int MAP_CELL_EMPTY = 0xC5; // not yet reached
constexpr int MAP_CELL_BUSY = '+';   // being transferred
constexpr int MAP_CELL_DONE = 0xFE;  // transferred
constexpr int MAP_CELL_FAILED = 'X'; // failed

// The map of one pass on the screen.
class SectorMap {
  public:
    // Draws the empty map from the cursor's row and returns the map's top row.
    int DrawSectorMap();
    // The sector's cell shows it being transferred, then its result. A
    // position off the disk, or a map not yet drawn, has no cell: nothing is
    // written.
    void MarkSectorBusy(int nTrack, int nHead, int nSector);
    void MarkSectorResult(int nTrack, int nHead, int nSector, bool bOk);

  private:
    bool GotoSectorCell(int nTrack, int nHead, int nSector) const;

    int nMapTopRow = 0; // the map's first row on the screen; 0 before it is drawn
};

// The rows a pass writes its messages on, from the map's top row.
inline int StatusLineRow(int nTopRow) {
    return nTopRow - 1;
}
inline int ClosingLineRow(int nTopRow) {
    return nTopRow + 19;
}

} // namespace transfer
