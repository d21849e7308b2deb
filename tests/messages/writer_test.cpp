// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The paged writer: where texts are cut into lines, the line count that runs
// on across messages, and the pause after 23 lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "messages/console_io.h"
#include "messages/writer.h"
#include "screen/console.h"

namespace {

// The lines of the output. Standard output may show the code page glyphs
// of a tab and of byte 0xAB in UTF-8; they are turned back into the bytes
// the writer was given.
std::vector<std::string> Lines(std::string strOut) {
    for (const auto& [strGlyph, strByte] :
         {std::pair<std::string, std::string>{"\xC2\xBD", "\xAB"}, {"\xE2\x97\x8B", "\t"}}) {
        for (std::size_t n; (n = strOut.find(strGlyph)) != std::string::npos;) {
            strOut.replace(n, strGlyph.size(), strByte);
        }
    }
    std::vector<std::string> lines;
    std::size_t nStart = 0;
    for (std::size_t n; (n = strOut.find('\n', nStart)) != std::string::npos; nStart = n + 1) {
        lines.push_back(strOut.substr(nStart, n - nStart));
    }
    EXPECT_EQ(nStart, strOut.size()) << "output that does not end with a line end";
    return lines;
}

std::string Letters(std::size_t n, char c = 'a') {
    return std::string(n, c);
}

// n times a character of several bytes.
std::string Times(std::size_t n, const std::string& strCharacter) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += strCharacter;
    }
    return s;
}
const std::string U_UMLAUT = "\xC3\xBC"; // a file name's character, one column
const std::string WIDE = "\xE4\xB8\xAD"; // U+4E2D, two columns

// Text of n lines "line 1" to "line n", without a final line end.
std::string NumberedLines(int nFrom, int nTo) {
    std::string s;
    for (int i = nFrom; i <= nTo; ++i) {
        s += "line " + std::to_string(i) + (i < nTo ? "\n" : "");
    }
    return s;
}

// What a writer wrote and its line count after.
struct Written {
    consoleio::Outcome outcome;
    int nRowAfter;
};

// Writes with a writer whose count stands at nRowBefore, with the keys.
Written Write(const std::string& strText, int nRowBefore = 0, const std::string& strKeys = "") {
    msg::PagedWriter writer(nRowBefore);
    consoleio::Outcome o = consoleio::Run([&] { writer.putslj(strText.c_str()); }, strKeys);
    return {o, writer.Row()};
}

} // namespace

TEST(PagedWriter, CutsTextsIntoLines) {
    const std::string a79 = Letters(79), a80 = Letters(80);
    struct {
        const char* strWhat;
        std::string strText;
        std::vector<std::string> lines;
    } const cases[] = {
        {"three letters", "abc", {"abc"}},
        {"a final newline ends with an empty line", "abc\n", {"abc", ""}},
        {"a leading newline", "\nabc", {"", "abc"}},
        {"only newlines", "\n\n", {"", "", ""}},
        {"80 letters fit a line", a80, {a80}},
        {"81 letters: 79 and 2", a80 + "a", {a79, "aa"}},
        {"the blank in the 80th place is dropped", a79 + " b", {a79, "b"}},
        {"a blank in the 81st place is not seen before the cut", a80 + " ", {a79, "a "}},
        {"the only blank is the first character",
         " " + Letters(85, 'b'),
         {"", Letters(79, 'b'), Letters(6, 'b')}},
        {"two blanks at the cut: only the second is dropped",
         Letters(78) + "  bb",
         {Letters(78) + " ", "bb"}},
        {"a newline in the 81st place comes after the cut", a80 + "\nb", {a79, "a", "b"}},
        {"a newline in the 80th place", a79 + "\nb", {a79, "b"}},
        {"the last blank among the first 80 is taken",
         "ab cd " + Letters(70) + " ef gh",
         {"ab cd " + Letters(70) + " ef", "gh"}},
        {"tabs and code page glyphs take one column each",
         std::string(81, '\t') + "\xAB",
         {std::string(79, '\t'), "\t\t\xAB"}},
        {"after any cut the rules start again", Letters(200), {a79, a79, Letters(42)}},
        // A file name's characters: counted by the columns they take, never
        // cut in two.
        {"a character of two bytes takes one column",
         Times(81, U_UMLAUT),
         {Times(79, U_UMLAUT), Times(2, U_UMLAUT)}},
        {"forty wide characters fill a line", Times(40, WIDE), {Times(40, WIDE)}},
        {"a forty-first wide character: 39 and 2",
         Times(41, WIDE),
         {Times(39, WIDE), Times(2, WIDE)}},
        {"a wide character that would end in the 81st column goes to the next line",
         a79 + WIDE + "b",
         {a79, WIDE + "b"}},
        {"the blank before a wide character that does not fit",
         Letters(78) + " " + WIDE,
         {Letters(78), WIDE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strWhat);
        Written w = Write(c.strText);
        EXPECT_EQ(Lines(w.outcome.strOut), c.lines);
        EXPECT_EQ(w.nRowAfter, static_cast<int>(c.lines.size()));
    }
}

// A bell takes no column, so a line of 80 columns can hold any number of
// bytes: every line still comes out whole, whichever rule cuts it, and the
// lines after it too. Standard output in a file gets no bell bytes.
TEST(PagedWriter, LinesOfBellsComeOutWhole) {
    const std::string bells = Letters(400, '\a'), huge = Letters(3000, '\a');
    struct {
        const char* strWhat;
        std::string strText;
        std::vector<std::string> lines;
    } const cases[] = {
        {"cut at a newline", "ab" + bells + "cd\nef", {"abcd", "ef"}},
        {"cut at the last blank",
         "ab" + bells + "cd " + Letters(80, 'e'),
         {"abcd", Letters(80, 'e')}},
        {"cut after 79 columns", "ab" + bells + Letters(79), {"ab" + Letters(77), "aa"}},
        {"a line longer than the writer", "ab" + huge + "cd\nef\ngh", {"abcd", "ef", "gh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strWhat);
        Written w = Write(c.strText);
        EXPECT_EQ(Lines(w.outcome.strOut), c.lines);
        EXPECT_EQ(w.nRowAfter, static_cast<int>(c.lines.size()));
    }
}

TEST(PagedWriter, EmptyTextWritesNothingAndLeavesTheCount) {
    // With the count at 23, any line would first wait for a key and take it.
    Written w = Write("", 23, "k");
    EXPECT_EQ(w.outcome.strOut, "");
    EXPECT_EQ(w.outcome.strKeysLeft, "k");
    EXPECT_EQ(w.nRowAfter, 23);
}

TEST(PagedWriter, ParagraphIsCutAtBlanks) {
    std::string strText;
    while (strText.size() < 600) {
        strText +=
            "word" + std::to_string(strText.size() % 7) + std::string(1 + strText.size() % 3, ' ');
    }
    strText += "end";
    std::vector<std::string> lines = Lines(Write(strText).outcome.strOut);
    ASSERT_GE(lines.size(), 8u);
    std::string strJoined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), i + 1 < lines.size() ? 79u : 80u) << lines[i];
        strJoined += lines[i] + (i + 1 < lines.size() ? " " : "");
    }
    EXPECT_EQ(strJoined, strText) << "only the blank at each cut is dropped";
}

TEST(ErrorLine, MessageAndArgumentBetweenEmptyLines) {
    msg::PagedWriter writer;
    consoleio::Outcome o = consoleio::Run([&] {
        writer.error("Unknown command", "xy");
        writer.error("Sector Skip must be between 1 and 9 inclusive", nullptr);
    });
    EXPECT_EQ(o.strOut, "\n. Unknown command : xy\n\n"
                        "\n. Sector Skip must be between 1 and 9 inclusive\n\n");
    EXPECT_EQ(writer.Row(), 6);
}

// The program's own writer: one count for the whole run, as error lines of
// the parser and a Failure shown by main follow one another.
TEST(ErrorLine, ProgramWriterCountsAcrossMessages) {
    consoleio::Outcome o = consoleio::Run([] {
        msg::error("Unknown command", "xy");
        msg::putslj("one line");
        msg::ShowFailure(msg::Failure::ErrorLine("Sector Skip must be between 1 and 9 inclusive"));
    });
    EXPECT_EQ(o.strOut, "\n. Unknown command : xy\n\none line\n"
                        "\n. Sector Skip must be between 1 and 9 inclusive\n\n");
    EXPECT_EQ(msg::TheWriter().Row(), 7);
}

// An argument too long for the message buffer is shortened and marked with
// "...", never in the middle of a UTF-8 character; the message and its line
// ends stay whole, and nothing goes beyond the buffer. The argument is made
// of words of é, so that the writer's cuts fall on blanks and the cut of
// the argument falls, for some of the lengths, inside a character.
TEST(ErrorLine, LongArgumentIsShortenedWithinTheBuffer) {
    std::string strWord;
    for (int i = 0; i < 30; ++i) {
        strWord += "\xC3\xA9"; // é
    }
    for (const char* strLead : {"", "x", "xy"}) {
        for (std::size_t nWords : {35u, 100u}) {
            SCOPED_TRACE(std::string("lead ") + strLead + ", words " + std::to_string(nWords));
            std::string strArgument = strLead;
            for (std::size_t i = 0; i < nWords; ++i) {
                strArgument += strWord + " ";
            }
            msg::PagedWriter writer;
            consoleio::Outcome o = consoleio::Run(
                [&] { writer.error("Unknown command", strArgument.c_str()); }, "    ");
            std::vector<std::string> lines = Lines(o.strOut);
            ASSERT_GE(lines.size(), 4u);
            EXPECT_EQ(lines.front(), "");
            EXPECT_EQ(lines.back(), "");
            // Each cut of the writer dropped one blank.
            std::string strShown = lines[1];
            for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
                strShown += " " + lines[i];
            }
            ASSERT_EQ(strShown.substr(0, 20), ". Unknown command : ");
            ASSERT_EQ(strShown.substr(strShown.size() - 3), "...");
            // With its three line ends the formatted text fills the 2,047
            // characters that the buffer holds, less at most one character.
            EXPECT_LE(strShown.size() + 2, 2047u);
            EXPECT_GE(strShown.size() + 2, 2046u);
            std::string strKept = strShown.substr(20, strShown.size() - 20 - 3);
            EXPECT_EQ(strKept, strArgument.substr(0, strKept.size()));
            EXPECT_NE(static_cast<unsigned char>(strKept.back()), 0xC3u) << "a character was cut";
        }
    }
}

// The error line is cut from the writer's own message buffer: an argument
// of bells makes a line of 323 bytes in 80 columns, the shortest that used
// to run over the line buffer into the text it was copied from.
TEST(ErrorLine, ArgumentOfBellsIsWhole) {
    const std::string bells = Letters(303, '\a');
    msg::PagedWriter writer;
    consoleio::Outcome o = consoleio::Run([&] { writer.error("Unknown command", bells.c_str()); });
    EXPECT_EQ(o.strOut, "\n. Unknown command : \n\n");
    EXPECT_EQ(writer.Row(), 3);
}

TEST(ErrorLine, ArgumentThatFitsIsWhole) {
    // 2,022 characters: the message form then fills the buffer exactly.
    std::string strArgument(2022, 'x');
    msg::PagedWriter writer;
    consoleio::Outcome o =
        consoleio::Run([&] { writer.error("Unknown command", strArgument.c_str()); }, "    ");
    std::vector<std::string> lines = Lines(o.strOut);
    ASSERT_GE(lines.size(), 4u);
    std::string strShown = lines[1] + " ";
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        strShown += lines[i];
    }
    EXPECT_EQ(strShown, ". Unknown command : " + strArgument);
}

namespace {

// Writes the texts one after the other from the count nRowBefore, with one
// key for one pause, and checks the lines in all and the count after. The
// key is taken, so the writer waited once; the count after it is that of the
// lines behind the pause, so it tells where the pause came (a second pause
// would wait for a key that never comes). The pause leaves the cursor at
// column 1 of the row where "[more]" stood, and that row blank.
void ExpectPause(const std::vector<std::string>& texts, int nRowBefore, std::size_t nLinesInAll,
                 int nRowAfter) {
    msg::PagedWriter writer(nRowBefore);
    std::string strRow;
    int nColumn = 0;
    consoleio::Outcome o = consoleio::Run(
        [&] {
            for (const std::string& s : texts) {
                writer.putslj(s.c_str());
            }
            for (int x = 1; x <= conio::SCREEN_COLUMNS; ++x) {
                strRow += static_cast<char>(conio::ScreenGlyph(x, conio::wherey()));
            }
            nColumn = conio::wherex();
        },
        "k");
    EXPECT_EQ(o.strKeysLeft, "") << "no pause";
    EXPECT_EQ(Lines(o.strOut).size(), nLinesInAll);
    EXPECT_EQ(writer.Row(), nRowAfter);
    EXPECT_EQ(nColumn, 1);
    EXPECT_EQ(strRow, std::string(80, ' '));
}

} // namespace

TEST(PagedWriter, TwentyThreeLinesNeedNoKey) {
    Written w = Write(NumberedLines(1, 23), 0, "k");
    EXPECT_EQ(w.outcome.strKeysLeft, "k") << "it waited for a key";
    EXPECT_EQ(Lines(w.outcome.strOut).size(), 23u);
    EXPECT_EQ(w.nRowAfter, 23);
}

TEST(PagedWriter, PausesBeforeTheTwentyFourthLine) {
    ExpectPause({NumberedLines(1, 24)}, 0, 24, 1);
}

TEST(PagedWriter, CountRunsOnAcrossTexts) {
    // Two texts of 12 lines: the pause comes before the 12th line of the
    // second.
    ExpectPause({NumberedLines(1, 12), NumberedLines(1, 12)}, 0, 24, 1);
}

TEST(PagedWriter, CountAtTwentyThreePausesBeforeTheFirstLine) {
    ExpectPause({"abc"}, 23, 1, 1);
}

// Without a key to come, the pause does not wait for ever: the run ends
// with status 1 after the 23 lines. An ended standard input stays ended for
// the process, so this runs in a death test.
TEST(PagedWriter, PauseEndsWithStandardInput) {
    harness::TempDir dir;
    harness::ChildrenTempDir childrenTmp;
    EXPECT_EXIT(
        {
            consoleio::Outcome o =
                consoleio::Run([] { msg::PagedWriter().putslj(NumberedLines(1, 30).c_str()); }, "",
                               true, dir / "out");
            exit(o.nStatus);
        },
        testing::ExitedWithCode(1), "standard input has ended while a key was awaited");
    EXPECT_EQ(Lines(harness::ReadFile(dir / "out")).size(), 23u);
}
