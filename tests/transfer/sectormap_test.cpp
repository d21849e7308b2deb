// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include <gtest/gtest.h>

#include <string>

#include "screen/console.h"
#include "transfer/sectormap.h"

namespace {

constexpr char32_t EMPTY = U'\u253C'; // ┼
constexpr char32_t DONE = U'\u25A0';  // ■

std::string Row(int y) {
    std::string s;
    for (int x = 1; x <= conio::SCREEN_COLUMNS; ++x) {
        char32_t c = conio::ScreenGlyph(x, y);
        s += c == EMPTY ? '.' : c == DONE ? '#' : c < 128 ? static_cast<char>(c) : '?';
    }
    return s;
}

// Clears the screen, writes a line of text just above nStartRow (when there is
// a row above it) and draws the map from column 1 of nStartRow.
int DrawFrom(transfer::SectorMap& map, int nStartRow) {
    conio::clrscr();
    if (nStartRow > 1) {
        conio::gotoxy(1, nStartRow - 1);
        conio::cputs("text above");
    }
    conio::gotoxy(1, nStartRow);
    return map.DrawSectorMap();
}

} // namespace

// Wherever the map is drawn from, the returned top row is the row its first
// line really stands on after any scrolling, the text written before it
// stands on the status line, and the map fits on the screen.
TEST(SectorMap, TopRowIsWhereTheMapStands) {
    for (int start : {1, 2, 3, 5, 6, 12, 24, 25}) {
        SCOPED_TRACE("drawn from row " + std::to_string(start));
        transfer::SectorMap map;
        int top = DrawFrom(map, start);
        ASSERT_GE(top, 2);
        ASSERT_LE(transfer::StatusLineRow(top), start);
        ASSERT_LE(transfer::ClosingLineRow(top), conio::SCREEN_ROWS);
        EXPECT_EQ(transfer::ClosingLineRow(top), top + 19);
        const std::string empty(80, '.');
        for (int y = top; y <= transfer::ClosingLineRow(top); ++y) {
            EXPECT_EQ(Row(y), empty) << "row " << y;
        }
        if (start > 1) {
            EXPECT_EQ(Row(transfer::StatusLineRow(top)).substr(0, 11), "text above ");
        } else {
            EXPECT_EQ(Row(transfer::StatusLineRow(top)), std::string(80, ' '));
        }
        for (int y = transfer::ClosingLineRow(top) + 1; y <= conio::SCREEN_ROWS; ++y) {
            EXPECT_EQ(Row(y), std::string(80, ' ')) << "row " << y;
        }
    }
}

TEST(SectorMap, MarksLandOnTheirCells) {
    struct {
        int track, head, sector, x, dy;
    } const cells[] = {
        {0, 0, 1, 1, 0},     {7, 0, 10, 80, 0}, {8, 0, 1, 1, 1},  {42, 1, 5, 25, 15},
        {79, 1, 10, 80, 19}, {79, 0, 1, 71, 9}, {0, 1, 1, 1, 10}, {13, 0, 7, 57, 1},
    };
    for (int start : {3, 5, 12}) {
        transfer::SectorMap map;
        int top = DrawFrom(map, start);
        for (const auto& c : cells) {
            SCOPED_TRACE("from row " + std::to_string(start) + ", sector " +
                         std::to_string(c.track) + "/" + std::to_string(c.head) + "/" +
                         std::to_string(c.sector));
            int y = top + c.dy;
            map.MarkSectorBusy(c.track, c.head, c.sector);
            EXPECT_EQ(conio::ScreenGlyph(c.x, y), U'+');
            map.MarkSectorResult(c.track, c.head, c.sector, true);
            EXPECT_EQ(conio::ScreenGlyph(c.x, y), DONE);
            map.MarkSectorResult(c.track, c.head, c.sector, false);
            EXPECT_EQ(conio::ScreenGlyph(c.x, y), U'X');
        }
        // Nothing but the marked cells changed.
        int marked = 0;
        for (int y = top; y <= transfer::ClosingLineRow(top); ++y) {
            for (char ch : Row(y)) {
                marked += ch == 'X';
                EXPECT_TRUE(ch == 'X' || ch == '.');
            }
        }
        EXPECT_EQ(marked, 8);
    }
}

// A position off the disk has no cell: the mark writes nothing.
TEST(SectorMap, PositionsOffTheDiskAreNotMarked) {
    transfer::SectorMap map;
    int top = DrawFrom(map, 3);
    const int bad[][3] = {{80, 0, 1}, {-1, 0, 1}, {0, 2, 1}, {0, 0, 0}, {0, 0, 11}};
    for (const auto& b : bad) {
        conio::gotoxy(1, 24);
        map.MarkSectorBusy(b[0], b[1], b[2]);
        map.MarkSectorResult(b[0], b[1], b[2], true);
    }
    for (int y = 1; y <= conio::SCREEN_ROWS; ++y) {
        std::string r = Row(y);
        if (y >= top && y <= transfer::ClosingLineRow(top)) {
            EXPECT_EQ(r, std::string(80, '.'));
        } else if (y != transfer::StatusLineRow(top)) {
            EXPECT_EQ(r, std::string(80, ' '));
        }
    }
}
