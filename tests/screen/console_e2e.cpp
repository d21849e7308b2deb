// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The console on a real terminal: glyphs, file names, standard output on the
// same screen or elsewhere, what one change costs, a terminal that stops
// taking output, and runs without any terminal.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness/pty.h"

using harness::Key;
using harness::Pty;

namespace {

std::size_t Count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) {
        ++n;
    }
    return n;
}

TEST(Console, ShowsGlyphsAndNamesAsTheyAreMeantAndNoControlSequence) {
    Pty p({MAP_DRIVER_PATH, "text"});
    ASSERT_TRUE(p.WaitForText("x=1 y=4"));
    EXPECT_EQ(p.Row(1), "┼■█½");
    EXPECT_EQ(p.Row(2), "█ Müller.dsk █");
    EXPECT_EQ(p.Row(3), "esc←[2Jbellend"); // the escape byte is its glyph
    EXPECT_EQ(p.Cursor(), std::make_pair(1, 5));
    EXPECT_EQ(p.Bells(), 1);
    // The only screen clearing is the program's own.
    EXPECT_EQ(Count(p.Output(), "\x1b[2J"), 1u);

    // One mark is one cursor move and one glyph, not a new screen.
    std::size_t nBefore = p.Output().size();
    p.AnswerKey(Key::Enter);
    ASSERT_TRUE(p.WaitForTextOnRow(10, "■"));
    p.WaitForQuiet(100);
    EXPECT_EQ(p.Cell(40, 10), U'■');
    EXPECT_LE(p.Output().size() - nBefore, 20u)
        << testing::PrintToString(p.Output().substr(nBefore));
    p.AnswerKey(Key::Enter);
    EXPECT_EQ(p.Wait().code, 0);
}

// Standard output to a file: the terminal shows the same screen as with
// standard output on it, the bell rung once; the file gets the text in
// UTF-8, and only once the terminal has been given back.
TEST(Console, StandardOutputToAFileGetsTheTextAndTheScreenStaysWhole) {
    harness::TempDir dir;
    Pty p({MAP_DRIVER_PATH, "text"}, {.stdoutFile = dir / "out.txt"});
    ASSERT_TRUE(p.WaitForText("x=1 y=4"));
    p.WaitUntilReading();
    EXPECT_EQ(harness::ReadFile(dir / "out.txt"), "");
    p.AnswerKey(Key::Enter);
    ASSERT_TRUE(p.WaitForTextOnRow(10, "■"));
    p.AnswerKey(Key::Enter);
    EXPECT_EQ(p.Wait().code, 0);
    EXPECT_EQ(p.Row(1), "┼■█½");
    EXPECT_EQ(p.Row(2), "█ Müller.dsk █");
    EXPECT_EQ(p.Row(3), "esc←[2Jbellend");
    EXPECT_EQ(p.Row(4), "x=1 y=4");
    EXPECT_EQ(p.Cell(40, 10), U'■');
    EXPECT_EQ(p.Bells(), 1);
    EXPECT_EQ(harness::ReadFile(dir / "out.txt"), "█ Müller.dsk █\nesc←[2Jbellend\nx=1 y=4\n");
}

// A terminal whose locale is not UTF-8 gets ASCII stand-ins.
TEST(Console, UsesAsciiStandInsWhenTheLocaleIsNotUtf8) {
    Pty p({MAP_DRIVER_PATH, "text"}, {.env = {"LC_ALL=C"}});
    ASSERT_TRUE(p.WaitForText("x=1 y=4"));
    EXPECT_EQ(p.Row(1), ".##?");
    EXPECT_EQ(p.Row(2), "# M?ller.dsk #");
    p.AnswerKey(Key::Enter);
    p.AnswerKey(Key::Enter);
    EXPECT_EQ(p.Wait().code, 0);
}

// A file name with characters two columns wide (CJK) shows whole, each in
// its two columns, and one that would be cut at column 80 goes whole to the
// next row; a terminal that does not take UTF-8 shows a "?" for each.
TEST(Console, ShowsCharactersTwoColumnsWideWhole) {
    struct NameCase {
        std::string strName;
        std::vector<std::string> env;
        std::vector<std::string> rows; // rows 2 and on
    };
    const std::string strAnnounce = "Attempting to copy from A: to ";
    const std::string strAs(49, 'a'); // to column 79
    const NameCase cases[] = {
        {"\u65E5\u672C\u8A9E.dsk", {}, {strAnnounce + "\u65E5\u672C\u8A9E.dsk..."}},
        {strAs + "\u65E5.dsk", {}, {strAnnounce + strAs, "\u65E5.dsk..."}},
        {"\u65E5\u672C\u8A9E.dsk", {"LC_ALL=C"}, {strAnnounce + "???.dsk..."}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.strName);
        harness::TempDir dir;
        harness::WriteFile(dir / "drive.conf", "absent\n");
        std::vector<std::string> env = harness::SimulatedDrives(dir / "drive.conf");
        env.insert(env.end(), c.env.begin(), c.env.end());
        Pty p({TOLVEX_PATH, "a:", c.strName}, {.cwd = dir.Path(), .env = env});
        EXPECT_EQ(p.Wait().code, 1);
        for (size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(p.Row(2 + static_cast<int>(i)), c.rows[i]) << p.Dump();
        }
        EXPECT_NE(p.Screen().find("There is no floppy drive A:"), std::string::npos) << p.Dump();
    }
}

// Where each character of such a name stands on the terminal: every one
// in its own two columns, none written over half of the one before.
TEST(Console, PutsEachCharacterTwoColumnsWideInItsOwnColumns) {
    harness::TempDir dir;
    harness::WriteFile(dir / "drive.conf", "absent\n");
    Pty p({TOLVEX_PATH, "a:", "\u65E5\u672C\u8A9E.dsk"},
          {.cwd = dir.Path(), .env = harness::SimulatedDrives(dir / "drive.conf")});
    EXPECT_EQ(p.Wait().code, 1);
    EXPECT_EQ(p.Cell(31, 2), U'\u65E5') << p.Dump();
    EXPECT_EQ(p.Cell(33, 2), U'\u672C') << p.Dump();
    EXPECT_EQ(p.Cell(35, 2), U'\u8A9E') << p.Dump();
    EXPECT_EQ(p.Cell(37, 2), U'.') << p.Dump();
}

// A terminal that takes nothing for a while (its window's reader is busy, a
// link is slow) holds up no request: the whole pass runs while it takes
// nothing, and once it takes output again it gets the screen a terminal that
// took everything shows, on every size of terminal.
TEST(Console, AStalledTerminalHoldsUpNoRequestAndThenGetsTheWholeScreen) {
    struct Size {
        int columns, rows;
    };
    for (Size size : {Size{80, 25}, Size{80, 24}, Size{100, 30}}) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
        harness::TempDir dir;
        harness::WriteFile(dir / "steady.conf", "");
        harness::PtyOptions options{.columns = size.columns,
                                    .rows = size.rows,
                                    .cwd = dir.Path(),
                                    .env = harness::SimulatedDrives(dir / "steady.conf")};
        Pty steady({TOLVEX_PATH, "a:", "read.dsk"}, options);
        ASSERT_EQ(steady.Wait().code, 0);
        std::string strImage = harness::ReadFile(dir / "read.dsk");
        ASSERT_EQ(unlink((dir / "read.dsk").c_str()), 0);

        // The drive says how far the pass has come.
        harness::WriteFile(dir / "drive.conf", "result " + (dir / "result") + "\n");
        options.env = harness::SimulatedDrives(dir / "drive.conf");
        options.readingPaused = true;
        Pty stalled({TOLVEX_PATH, "a:", "read.dsk"}, options);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (harness::ReadFile(dir / "result").find("reads 1600\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(harness::ReadFile(dir / "result").find("reads 1600\n"), std::string::npos)
            << "the pass waited for the terminal: " << harness::ReadFile(dir / "result");
        EXPECT_LT(stalled.Output().size(), 100u);
        stalled.ResumeReading();
        ASSERT_EQ(stalled.Wait().code, 0);
        EXPECT_TRUE(stalled.Screen() == steady.Screen()) << "stalled:\n"
                                                         << stalled.Dump() << "steady:\n"
                                                         << steady.Dump();
        EXPECT_EQ(stalled.Cursor(), steady.Cursor());
        EXPECT_TRUE(harness::ReadFile(dir / "read.dsk") == strImage);
    }
}

// A key wait with output the stalled terminal has not taken yet sends it as
// soon as the terminal takes output again: the prompt shows, and its key is
// taken.
TEST(Console, AKeyWaitSendsWhatTheStalledTerminalMissed) {
    harness::TempDir dir;
    harness::WriteFile(dir / "drive.conf", "fault 79 1 10 0x8000\n"); // the last sector
    Pty p({TOLVEX_PATH, "a:", "read.dsk"}, {.cwd = dir.Path(),
                                            .env = harness::SimulatedDrives(dir / "drive.conf"),
                                            .readingPaused = true});
    ASSERT_TRUE(p.WaitUntilReading());
    p.ResumeReading();
    ASSERT_TRUE(p.WaitForText("timeout error. check disk in drive and press any key"));
    p.WaitForQuiet(); // the rest of what it missed, below the status line
    EXPECT_EQ(p.Cell(79, 22), U'■');
    EXPECT_EQ(p.Cell(80, 22), U'+');
    p.AnswerKey(Key::Enter);
    EXPECT_EQ(p.Wait().code, 0);
    EXPECT_EQ(p.Cell(80, 22), U'■');
    EXPECT_NE(p.Screen().find("F I N I S H E D"), std::string::npos);
}

// Without a terminal, a wait for a key at the end of standard input can never
// end: the program says so and stops with status 1.
TEST(Console, WithoutATerminalTheEndOfInputStopsAKeyWait) {
    struct InputCase {
        const char* strMode;
        const char* strInput;
        const char* strShown; // standard output before the stop
    };
    const InputCase cases[] = {
        {"wait", "", "wait 1\n"},
        {"wait", "x", "wait 1\nended 1\nwait 2\n"},
        {"yesno", "q\r", "question 1?\n"},
    };
    for (const InputCase& c : cases) {
        harness::RunResult r = harness::Run({MAP_DRIVER_PATH, c.strMode, "2"}, c.strInput);
        EXPECT_EQ(r.status.code, 1) << c.strMode << " " << r.status;
        EXPECT_EQ(r.out, c.strShown) << c.strMode;
        EXPECT_NE(r.err.find("standard input has ended while a key was awaited"), std::string::npos)
            << r.err;
    }
    // Answers from standard input are taken as keys.
    harness::RunResult r = harness::Run({MAP_DRIVER_PATH, "yesno", "2"}, "5yN");
    EXPECT_EQ(r.status.code, 0) << r.status << r.err;
    EXPECT_EQ(r.out, "question 1?\nYes\nanswer 1: 1\nquestion 2?\nNo\nanswer 2: 0\n");
}

} // namespace
