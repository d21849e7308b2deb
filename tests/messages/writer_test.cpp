// The paged writer: where texts are cut into lines, the line count that runs
// on across messages, and the pause after 23 lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cmdline/child.h"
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

// Text of n lines "line 1" to "line n", without a final line end.
std::string NumberedLines(int nFrom, int nTo) {
    std::string s;
    for (int i = nFrom; i <= nTo; ++i) {
        s += "line " + std::to_string(i) + (i < nTo ? "\n" : "");
    }
    return s;
}

// Writes with the line counter at nRowBefore and reports the counter after
// on standard error.
child::Result Write(const std::string& strText, int nRowBefore = 0) {
    return child::Run([&] {
        row = nRowBefore;
        putslj(strText.c_str());
        fprintf(stderr, "%d", row);
    });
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strWhat);
        child::Result r = Write(c.strText);
        EXPECT_EQ(r.ending.code, 0) << r.err;
        EXPECT_EQ(Lines(r.out), c.lines);
        EXPECT_EQ(r.err, std::to_string(c.lines.size()));
    }
}

TEST(PagedWriter, EmptyTextWritesNothingAndLeavesTheCount) {
    // With the count at 23, any line would first wait for a key, and there
    // are none.
    child::Result r = Write("", 23);
    EXPECT_EQ(r.ending.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "23");
}

TEST(PagedWriter, ParagraphIsCutAtBlanks) {
    std::string strText;
    while (strText.size() < 600) {
        strText +=
            "word" + std::to_string(strText.size() % 7) + std::string(1 + strText.size() % 3, ' ');
    }
    strText += "end";
    child::Result r = Write(strText);
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 8u);
    std::string strJoined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), i + 1 < lines.size() ? 79u : 80u) << lines[i];
        strJoined += lines[i] + (i + 1 < lines.size() ? " " : "");
    }
    EXPECT_EQ(strJoined, strText) << "only the blank at each cut is dropped";
}

TEST(ErrorLine, MessageAndArgumentBetweenEmptyLines) {
    child::Result r = child::Run([] {
        error("Unknown command", "xy");
        error("Sector Skip must be between 1 and 9 inclusive", nullptr);
        fprintf(stderr, "%d", row);
    });
    EXPECT_EQ(r.out, "\n. Unknown command : xy\n\n"
                     "\n. Sector Skip must be between 1 and 9 inclusive\n\n");
    EXPECT_EQ(r.err, "6");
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
            child::Result r =
                child::RunPressingKeys([&] { error("Unknown command", strArgument.c_str()); });
            EXPECT_EQ(r.ending.code, 0);
            std::vector<std::string> lines = Lines(r.out);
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

TEST(ErrorLine, ArgumentThatFitsIsWhole) {
    // 2,022 characters: the message form then fills the buffer exactly.
    std::string strArgument(2022, 'x');
    child::Result r =
        child::RunPressingKeys([&] { error("Unknown command", strArgument.c_str()); });
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 4u);
    std::string strShown = lines[1] + " ";
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        strShown += lines[i];
    }
    EXPECT_EQ(strShown, ". Unknown command : " + strArgument);
}

namespace {

// Starts writing the texts one after the other from the count nRowBefore,
// and checks that the writer stops after nLinesBeforePause lines of output,
// goes on after a key, and ends with nRowAfter.
void ExpectPause(const std::vector<std::string>& texts, int nRowBefore,
                 std::size_t nLinesBeforePause, std::size_t nLinesInAll, int nRowAfter) {
    child::Child c([&] {
        conio::clrscr();
        row = nRowBefore;
        for (const std::string& s : texts) {
            putslj(s.c_str());
        }
        // The pause left the cursor at column 1 of the row where "[more]"
        // stood, and that row blank.
        std::string strRow;
        for (int x = 1; x <= conio::SCREEN_COLUMNS; ++x) {
            strRow += static_cast<char>(conio::ScreenGlyph(x, conio::wherey()));
        }
        fprintf(stderr, "%d|%d|%s", row, conio::wherex(), strRow.c_str());
    });
    // Wait for the lines before the pause, then give the writer time to show
    // that it does not go on by itself.
    for (int i = 0; i < 200 && Lines(c.Out()).size() < nLinesBeforePause; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Lines(c.Out()).size(), nLinesBeforePause) << c.Out();
    c.Type("k");
    child::Ending e = c.Wait();
    EXPECT_EQ(e.code, 0) << c.Err();
    EXPECT_EQ(Lines(c.Out()).size(), nLinesInAll);
    EXPECT_EQ(c.Err(), std::to_string(nRowAfter) + "|1|" + std::string(80, ' '));
}

} // namespace

TEST(PagedWriter, TwentyThreeLinesNeedNoKey) {
    child::Result r = Write(NumberedLines(1, 23));
    EXPECT_EQ(r.ending.code, 0) << "it waited for a key: " << r.err;
    EXPECT_EQ(Lines(r.out).size(), 23u);
    EXPECT_EQ(r.err, "23");
}

TEST(PagedWriter, PausesBeforeTheTwentyFourthLine) {
    ExpectPause({NumberedLines(1, 24)}, 0, 23, 24, 1);
}

TEST(PagedWriter, CountRunsOnAcrossTexts) {
    // Two texts of 12 lines: the pause comes before the 12th line of the
    // second.
    ExpectPause({NumberedLines(1, 12), NumberedLines(1, 12)}, 0, 23, 24, 1);
}

TEST(PagedWriter, CountAtTwentyThreePausesBeforeTheFirstLine) {
    ExpectPause({"abc"}, 23, 0, 1, 1);
}

TEST(PagedWriter, PauseEndsWithStandardInput) {
    // Without a key to come, the pause does not wait for ever.
    child::Result r = Write(NumberedLines(1, 30));
    EXPECT_EQ(r.ending.code, 1);
    EXPECT_EQ(Lines(r.out).size(), 23u);
}
