// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The sector map and the key prompts on a real terminal, as a user sees them,
// through the map driver.
#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "harness/pty.h"

using harness::Key;
using harness::Pty;

namespace {

constexpr char32_t NOT_REACHED = U'┼';
constexpr char32_t DONE = U'■';

struct MapCase {
    int nStartRow;                 // the cursor's row when the map is drawn
    int nTop;                      // where the map stands
    int nColumns = 80, nRows = 25; // the terminal's size
};

// The row of the terminal that shows a row of the screen, when the lowest
// row the cursor has reached is nLowest: a terminal with fewer rows shows a
// window that has followed the cursor down.
int Shown(const MapCase& c, int nRow, int nLowest) {
    return c.nRows >= 25 || nLowest <= c.nRows ? nRow : nRow - (nLowest - c.nRows);
}

class MapOnTheTerminal : public testing::TestWithParam<MapCase> {};

// Draws the map with the cursor on a row, marks its four corners, and checks
// every cell, the status line, the closing line and what is left of the text
// above, on the terminal.
TEST_P(MapOnTheTerminal, StandsWholeWithItsMarksOnTheirCells) {
    const MapCase c = GetParam();
    Pty p({MAP_DRIVER_PATH, "map", std::to_string(c.nStartRow)},
          {.columns = c.nColumns, .rows = c.nRows});
    std::string strTop = "top " + std::to_string(c.nTop);
    int nLowest = c.nTop + 20; // the cursor after the map
    ASSERT_TRUE(p.WaitForTextOnRow(Shown(c, c.nTop - 1, nLowest), strTop));
    p.WaitForQuiet(100);
    for (int y = c.nTop; y < c.nTop + 20; ++y) {
        for (int x = 1; x <= 80; ++x) {
            char32_t expected = NOT_REACHED;
            if (y == c.nTop && x == 1) {
                expected = DONE; // track 0, head 0, sector 1
            } else if (y == c.nTop && x == 80) {
                expected = U'X'; // track 7, head 0, sector 10
            } else if (y == c.nTop + 19 && x == 1) {
                expected = DONE; // track 72, head 1, sector 1
            } else if (y == c.nTop + 19 && x == 80) {
                expected = U'+'; // track 79, head 1, sector 10
            }
            ASSERT_EQ(p.Cell(x, Shown(c, y, nLowest)), expected) << "cell " << x << "," << y << "\n"
                                                                 << p.Dump();
        }
    }
    EXPECT_EQ(p.Row(Shown(c, c.nTop - 1, nLowest)), strTop);
    // The lines above the status line, as many as still fit.
    for (int y = 1; y < c.nTop - 1; ++y) {
        int nLine = y + (c.nStartRow - c.nTop);
        if (Shown(c, y, nLowest) >= 1) {
            EXPECT_EQ(p.Row(Shown(c, y, nLowest)), "line " + std::to_string(nLine)) << p.Dump();
        }
    }
    // Nothing beyond the screen's 80x25.
    for (int y = 26; y <= c.nRows; ++y) {
        EXPECT_EQ(p.Row(y), "") << p.Dump();
    }
    p.AnswerKey(Key::Enter);
    EXPECT_EQ(p.Wait().code, 0);
    // "\n\nfinished" and its line end from the closing line: one blank row
    // below the map, the cursor under the text, scrolling the screen as needed.
    nLowest = std::min(25, c.nTop + 22);
    int nScrolled = std::max(0, c.nTop + 22 - 25);
    int nFinished = Shown(c, c.nTop + 21 - nScrolled, nLowest);
    EXPECT_EQ(p.Row(nFinished), "finished") << p.Dump();
    EXPECT_EQ(p.Row(nFinished - 1), "") << p.Dump();
    EXPECT_EQ(p.Cell(80, nFinished - 2), U'+') << p.Dump();
    if (nFinished - 21 >= 1) { // else the map's top row has scrolled out of a small terminal
        EXPECT_EQ(p.Cell(1, nFinished - 21), DONE) << p.Dump();
    }
    EXPECT_EQ(p.Cursor(), std::make_pair(1, nFinished + 1));
}

INSTANTIATE_TEST_SUITE_P(CursorRows, MapOnTheTerminal,
                         testing::Values(MapCase{3, 3}, MapCase{5, 5}, MapCase{12, 5},
                                         MapCase{1, 2}, MapCase{12, 5, 100, 30},
                                         MapCase{3, 3, 80, 24}, MapCase{12, 5, 80, 24},
                                         MapCase{12, 5, 80, 22}),
                         [](const testing::TestParamInfo<MapCase>& info) {
                             return "Row" + std::to_string(info.param.nStartRow) + "On" +
                                    std::to_string(info.param.nColumns) + "x" +
                                    std::to_string(info.param.nRows);
                         });

// The map on a terminal that is resized, and on one that a shell has used
// while the program was stopped: drawn again whole, the modes taken again.
TEST(MapOnTheTerminal, IsDrawnAgainWhenResizedAndWhenResumed) {
    Pty p({MAP_DRIVER_PATH, "map", "12"});
    ASSERT_TRUE(p.WaitForTextOnRow(4, "top 5"));
    auto expectMap = [&p](int nShift) {
        EXPECT_EQ(p.Row(4 - nShift), "top 5") << p.Dump();
        EXPECT_EQ(p.Cell(1, 5 - nShift), DONE) << p.Dump();
        EXPECT_EQ(p.Cell(80, 5 - nShift), U'X') << p.Dump();
        EXPECT_EQ(p.Cell(2, 24 - nShift), NOT_REACHED) << p.Dump();
        EXPECT_EQ(p.Cell(80, 24 - nShift), U'+') << p.Dump();
    };

    p.Resize(80, 24);
    p.WaitForQuiet(200);
    expectMap(0); // the cursor is on the status line: the window shows rows 1 to 24
    p.Resize(100, 30);
    p.WaitForQuiet(200);
    expectMap(0);
    EXPECT_EQ(p.Row(1), "line 8");
    EXPECT_EQ(p.Row(3), "line 10");

    p.Signal(SIGSTOP);
    p.WaitForQuiet(100);
    termios shell = p.Modes();
    shell.c_lflag |= ECHO | ICANON;
    p.SetModes(shell);
    p.WriteToTerminal("\x1b[2J\x1b[H[1]+  Stopped   map_driver\r\n$ fg\r\n");
    p.Signal(SIGCONT);
    ASSERT_TRUE(p.WaitForTextOnRow(4, "top 5"));
    p.WaitForQuiet(100);
    expectMap(0);
    EXPECT_EQ(p.Screen().find("Stopped"), std::string::npos) << p.Dump();
    EXPECT_FALSE(p.Modes().c_lflag & ECHO);
    p.AnswerKey(Key::Enter);
    EXPECT_EQ(p.Wait().code, 0);
}

} // namespace
