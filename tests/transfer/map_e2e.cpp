// The sector map and the key prompts on a real terminal, as a user sees them,
// through the map driver.
#include <gtest/gtest.h>

#include <string>

#include "harness/pty.h"

using harness::Key;
using harness::Pty;

namespace {

constexpr char32_t NOT_REACHED = U'┼';
constexpr char32_t DONE = U'■';

struct MapCase {
    int nStartRow; // the cursor's row when the map is drawn
    int nTop;      // where the map stands
};

class MapOnTheTerminal : public testing::TestWithParam<MapCase> {};

// Draws the map with the cursor on a row, marks its four corners, and checks
// every cell, the status line, the closing line and what is left of the text
// above, on the terminal.
TEST_P(MapOnTheTerminal, StandsWholeWithItsMarksOnTheirCells) {
    const MapCase c = GetParam();
    Pty p({MAP_DRIVER_PATH, "map", std::to_string(c.nStartRow)});
    std::string strTop = "top " + std::to_string(c.nTop);
    ASSERT_TRUE(p.WaitForTextOnRow(c.nTop - 1, strTop));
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
            ASSERT_EQ(p.Cell(x, y), expected) << "cell " << x << "," << y << "\n" << p.Dump();
        }
    }
    EXPECT_EQ(p.Row(c.nTop - 1), strTop);
    // The lines above the status line, as many as still fit.
    for (int y = 1; y < c.nTop - 1; ++y) {
        int nLine = y + (c.nStartRow - c.nTop);
        EXPECT_EQ(p.Row(y), "line " + std::to_string(nLine)) << p.Dump();
    }
    p.SendKey(Key::Enter);
    EXPECT_EQ(p.Wait().code, 0);
    // "\n\nfinished" and its line end from the closing line: one blank row
    // below the map, the cursor under the text, scrolling the screen as needed.
    int nFinished = c.nTop + 21;
    int nScrolled = nFinished + 1 > 25 ? nFinished + 1 - 25 : 0;
    EXPECT_EQ(p.Row(nFinished - nScrolled), "finished") << p.Dump();
    EXPECT_EQ(p.Row(nFinished - nScrolled - 1), "") << p.Dump();
    EXPECT_EQ(p.Cell(80, c.nTop + 19 - nScrolled), U'+') << p.Dump();
}

INSTANTIATE_TEST_SUITE_P(CursorRows, MapOnTheTerminal,
                         testing::Values(MapCase{3, 3}, MapCase{5, 5}, MapCase{12, 5},
                                         MapCase{1, 2}),
                         [](const testing::TestParamInfo<MapCase>& info) {
                             return "Row" + std::to_string(info.param.nStartRow);
                         });

} // namespace
