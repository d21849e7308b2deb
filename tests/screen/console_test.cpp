// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The console's screen model: cursor, wrap, scroll, blanking and glyphs;
// standard output and keys on a console with stand-ins. The console on a
// real terminal is the end-to-end tests' part.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "screen/console.h"
#include "screen/standins.h"

namespace {

// The unit tests must not draw on the terminal they were started from: the
// process gives up its controlling terminal before any test runs, so the
// console sees none, as under a script.
const bool DETACHED = [] {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ioctl(fd, TIOCNOTTY);
        close(fd);
    }
    return true;
}();

std::u32string Row(int y) {
    std::u32string s;
    for (int x = 1; x <= conio::SCREEN_COLUMNS; ++x) {
        s += conio::ScreenGlyph(x, y);
    }
    s.erase(s.find_last_not_of(U' ') + 1);
    return s;
}

// Fills every row with its own letter, so that a scroll shows.
void FillRows() {
    conio::clrscr();
    for (int y = 1; y <= conio::SCREEN_ROWS; ++y) {
        conio::gotoxy(1, y);
        std::string s(conio::SCREEN_COLUMNS - 1, static_cast<char>('A' + y - 1));
        conio::cputs(s.c_str());
    }
}

struct ModelCase {
    const char* strName;
    std::function<void()> pfnSteps;
    int nX, nY;                     // the cursor afterwards
    std::function<void()> pfnCheck; // further checks of the cells
};

// The case's name stands for it in test listings.
void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.strName;
}

class ScreenModel : public testing::TestWithParam<ModelCase> {};

TEST_P(ScreenModel, LeavesTheCursorAndCellsAsTheScreenWould) {
    ASSERT_TRUE(DETACHED);
    conio::clrscr();
    GetParam().pfnSteps();
    EXPECT_EQ(conio::wherex(), GetParam().nX);
    EXPECT_EQ(conio::wherey(), GetParam().nY);
    if (GetParam().pfnCheck) {
        GetParam().pfnCheck();
    }
}

const std::string strEquals80(80, '=');
// The cell after a character two columns wide.
constexpr char32_t HALF = conio::WIDE_RIGHT_HALF;

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenModel,
    testing::Values(
        ModelCase{"ClearHomesTheCursor", [] { conio::gotoxy(40, 12), conio::clrscr(); }, 1, 1,
                  [] { EXPECT_EQ(Row(12), U""); }},
        ModelCase{"EightyGlyphsWrapToTheNextRow",
                  [] { conio::gotoxy(1, 7), conio::cputs(strEquals80.c_str()); }, 1, 8,
                  [] { EXPECT_EQ(Row(8), U""); }},
        ModelCase{"EightyGlyphsOnRow25Scroll",
                  [] {
                      FillRows();
                      conio::gotoxy(1, 25);
                      conio::cputs(strEquals80.c_str());
                  },
                  1, 25,
                  [] {
                      EXPECT_EQ(Row(1), std::u32string(79, U'B'));
                      EXPECT_EQ(Row(24), std::u32string(80, U'='));
                      EXPECT_EQ(Row(25), U"");
                  }},
        ModelCase{"MarkInColumn80GoesOnToColumn1", [] { conio::gotoxy(80, 3), conio::putch(0xFE); },
                  1, 4, [] { EXPECT_EQ(conio::ScreenGlyph(80, 3), U'■'); }},
        ModelCase{"ClearToEndOfRowFromColumn1BlanksTheRow",
                  [] {
                      FillRows();
                      conio::gotoxy(1, 9);
                      conio::clreol();
                  },
                  1, 9, [] { EXPECT_EQ(Row(9), U"") << "the row is blank"; }},
        ModelCase{"ClearToEndOfRowKeepsWhatIsLeftOfTheCursor",
                  [] {
                      FillRows();
                      conio::gotoxy(4, 2);
                      conio::clreol();
                  },
                  4, 2, [] { EXPECT_EQ(Row(2), U"BBB"); }},
        ModelCase{"BellTakesNoCell", [] { conio::cputs("a\ab"), conio::printf("\a"); }, 3, 1,
                  [] { EXPECT_EQ(Row(1), U"ab"); }},
        ModelCase{"ProgramGlyphs", [] { conio::cputs("\xC5\xFE\xDB\xAB"); }, 5, 1,
                  [] { EXPECT_EQ(Row(1), U"┼■█½"); }},
        ModelCase{"ControlBytesAndBrokenUtf8ShowAsGlyphs",
                  [] { conio::cputs("\x1b[2J\xC3(\xE2\x82\t\xC2\x85"); }, 12, 1,
                  [] { EXPECT_EQ(Row(1), U"←[2J├(Γé○┬à"); }},
        ModelCase{"PositionOffTheScreenLeavesTheCursor",
                  [] {
                      conio::gotoxy(10, 10);
                      conio::gotoxy(81, 1);
                      conio::gotoxy(1, 26);
                      conio::gotoxy(0, 5);
                  },
                  10, 10, nullptr},
        // Characters two columns wide (a file name's) take two cells, as
        // on a terminal; whatever writes over one half blanks the other.
        ModelCase{"WideCharactersTakeTwoCells",
                  [] { conio::cputs("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.dsk"); }, 11, 1,
                  [] {
                      EXPECT_EQ(Row(1),
                                (std::u32string{U'日', HALF, U'本', HALF, U'語', HALF} + U".dsk"));
                  }},
        ModelCase{"WideCharacterInColumn80GoesWholeToTheNextRow",
                  [] {
                      conio::gotoxy(79, 5);
                      conio::cputs("a\xE6\x97\xA5"
                                   "b");
                  },
                  4, 6,
                  [] {
                      EXPECT_EQ(Row(5), std::u32string(78, U' ') + U"a");
                      EXPECT_EQ(Row(6), (std::u32string{U'日', HALF, U'b'}));
                  }},
        ModelCase{"WideCharacterInColumn80OfRow25Scrolls",
                  [] {
                      FillRows();
                      conio::gotoxy(80, 25);
                      conio::cputs("\xE6\x97\xA5");
                  },
                  3, 25,
                  [] {
                      EXPECT_EQ(Row(24), std::u32string(79, U'Y'));
                      EXPECT_EQ(Row(25), (std::u32string{U'日', HALF}));
                  }},
        ModelCase{
            "WritingOverEitherHalfBlanksTheWholeCharacter",
            [] {
                conio::cputs("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
                conio::gotoxy(2, 1), conio::putch('a');            // 日's right half
                conio::gotoxy(3, 1), conio::putch('b');            // 本's left half
                conio::gotoxy(6, 1), conio::cputs("\xE6\x97\xA5"); // over 語's right
            },
            8, 1,
            [] {
                EXPECT_EQ(Row(1), (std::u32string{U' ', U'a', U'b', U' ', U' ', U'日', HALF}));
            }},
        ModelCase{"ClearToEndOfRowFromARightHalfBlanksTheCharacter",
                  [] {
                      conio::cputs("x\xE6\x97\xA5y");
                      conio::gotoxy(3, 1);
                      conio::clreol();
                  },
                  3, 1, [] { EXPECT_EQ(Row(1), U"x"); }}),
    [](const testing::TestParamInfo<ModelCase>& info) { return info.param.strName; });

// A keyboard whose input has ended already, as a closed terminal's is found
// by a look.
struct Closed final : conio::StandIns {
    int ReadByte(int) override { return NO_BYTE; }
    const char* EndOfInput() const override { return "the terminal has closed"; }
    bool IsStdoutScreen() const override { return false; }
    void WriteStdout(const char*, std::size_t) override {}
};

TEST(StandInConsole, TakesKeysAsTheTerminalsBytesAndSaysWhenTheyHaveEnded) {
    conio::ScriptedStandIns script(std::string("a\x1b[A\x1b", 5));
    conio::StandInConsole console(script);
    EXPECT_FALSE(conio::_conio_kbhit()) << "a look takes no byte";
    EXPECT_EQ(conio::getch(), 'a');
    EXPECT_EQ(conio::getch(), 0);
    EXPECT_EQ(conio::getch(), 0x48); // Up
    EXPECT_EQ(conio::EndOfKeys(), nullptr);
    // An Escape cut off by the end of input is no key: the wait ends there.
    EXPECT_EQ(conio::getch(), -1);
    ASSERT_NE(conio::EndOfKeys(), nullptr);
    EXPECT_STREQ(conio::EndOfKeys(), "standard input has ended");
    conio::IdleWait(); // returns at once from now on
    EXPECT_FALSE(conio::_conio_kbhit());
}

TEST(StandInConsole, OnlyAWaitSaysThatTheKeysHaveEnded) {
    Closed closed;
    conio::StandInConsole console(closed);
    EXPECT_FALSE(conio::_conio_kbhit());
    EXPECT_EQ(conio::EndOfKeys(), nullptr) << "a look leaves it to the wait that follows";
    conio::IdleWait();
    EXPECT_STREQ(conio::EndOfKeys(), "the terminal has closed");
}

TEST(StandInConsole, StandardOutputGoesThroughTheScreenOnceItIsCleared) {
    conio::ScriptedStandIns script("", true);
    {
        conio::StandInConsole console(script);
        conio::puts("before");
        EXPECT_EQ(Row(1), U"") << "the screen is not known before it is cleared";
        conio::clrscr();
        conio::printf("x\n\xDB M\xC3\xBCller\a");
        EXPECT_EQ(Row(1), U"x");
        EXPECT_EQ(Row(2), U"█ Müller");
        EXPECT_EQ(conio::wherex(), 9);
        EXPECT_EQ(conio::wherey(), 2);
    }
    EXPECT_EQ(script.Stdout(), "before\n");

    // Standard output elsewhere: the text as it was written, the screen
    // untouched; each console starts with a screen of its own.
    conio::ScriptedStandIns file;
    conio::StandInConsole console(file);
    conio::clrscr();
    conio::puts("a\xDB");
    EXPECT_EQ(file.Stdout(), "a\xDB\n");
    EXPECT_EQ(Row(1), U"");
    EXPECT_EQ(conio::wherey(), 1);
}

} // namespace
