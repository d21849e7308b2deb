// The sector map: one cell for each of the 1,600 sectors, 20 rows of 80
// columns below the text on the screen, with the status line just above it
// and the closing line at its foot.
#pragma once

// Cell glyphs (code page 437).
constexpr int MAP_CELL_EMPTY = 0xC5; // not yet reached
constexpr int MAP_CELL_BUSY = '+';   // being transferred
constexpr int MAP_CELL_DONE = 0xFE;  // transferred
constexpr int MAP_CELL_FAILED = 'X'; // failed

// Draws the empty map from the cursor's row and returns the map's top row.
int DrawSectorMap();
void MarkSectorBusy(int track, int head, int sector);
void MarkSectorResult(int track, int head, int sector, int ok);

// The rows a pass writes its messages on, from the map's top row.
inline int StatusLineRow(int nTopRow) {
    return nTopRow - 1;
}
inline int ClosingLineRow(int nTopRow) {
    return nTopRow + 19;
}
