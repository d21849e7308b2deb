// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Runs as people start them, on a simulated drive: standard output to a file
// or through tee while the terminal is the keyboard (the terminal's screen
// and the log), and scripts without a terminal (the log's lines, in order,
// with the status-line messages that say why the run waits).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/pty.h"

namespace {

using harness::Key;
using harness::Pty;
using harness::WriteFile;

const std::string BANNER = "Tol-Vex 0.1 - SAM Coupe disk <-> .dsk image transfer";
const std::string TIMEOUT_PROMPT =
    "\u2588 timeout error. check disk in drive and press any key \u2588";
const std::string PROTECT_PROMPT =
    "\u2588 please write-enable the floppy disk and press any key \u2588";
const std::string READ_ERROR = "\u2588 sector read error: retrying \u2588";
const std::string WRITE_ERROR = "\u2588 sector write error: retrying  \u2588"; // the bell: no cell
const std::string FINISHED = "\u2588  F I N I S H E D  \u2588";

std::string Lines(const std::vector<std::string>& lines) {
    std::string strText;
    for (const std::string& strLine : lines) {
        strText += strLine + "\n";
    }
    return strText;
}

// A read with one prompt for the disk and one sector that never reads.
const std::string READ_SET_UP = "nodisk 1\nfault 3 0 6 0x0400 ...\n";
// What its log holds, line by line.
const std::string READ_LOG =
    Lines({BANNER, "Attempting to copy from A: to game.dsk...", TIMEOUT_PROMPT, READ_ERROR, "", "",
           FINISHED, "1 sector failed (track/side/sector): 3/0/6"});

// Runs the read in a terminal, answers its prompt and waits for its end.
harness::ExitStatus RunTheRead(Pty& p) {
    if (!p.WaitForText("timeout error")) {
        return {};
    }
    p.AnswerKey(Key::Enter);
    return p.Wait();
}

// The screen of the read with standard output on the terminal: what every
// run of it must leave on the terminal's top 25 rows.
std::vector<std::string> ScreenOfTheRead(int nRows) {
    harness::TempDir dir;
    WriteFile(dir / "drive.conf", READ_SET_UP);
    Pty p({TOLVEX_PATH, "a:", "game.dsk"},
          {.rows = nRows, .cwd = dir.Path(), .env = harness::SimulatedDrives(dir / "drive.conf")});
    EXPECT_EQ(RunTheRead(p).code, 2);
    std::vector<std::string> rows;
    for (int y = 1; y <= 25; ++y) {
        rows.push_back(p.Row(y));
    }
    return rows;
}

// The map whole (twenty rows of marks, one X) from row 2, the finishing line
// two rows below it and the failed sector's line below that; the line end
// after it has scrolled the screen up one row, and its last row is blank.
void ExpectTheFinishedRead(const std::vector<std::string>& rows) {
    const std::size_t nMap = 2;
    std::string strMap;
    for (std::size_t y = nMap; y < nMap + 20; ++y) {
        strMap += rows[y - 1];
    }
    EXPECT_EQ(strMap.size(), 1599 * std::string("\u25A0").size() + 1) << strMap;
    EXPECT_EQ(std::count(strMap.begin(), strMap.end(), 'X'), 1) << strMap;
    EXPECT_EQ(rows[nMap + 19], "");
    EXPECT_EQ(rows[nMap + 20], FINISHED);
    EXPECT_EQ(rows[nMap + 21], "1 sector failed (track/side/sector): 3/0/6");
    EXPECT_EQ(rows[nMap + 22], "");
}

// The terminal's top nRows rows are those of the run with standard output
// on the terminal: nothing is written over them.
void ExpectTheSameScreen(Pty& p, const std::vector<std::string>& expected, int nRows) {
    for (int y = 1; y <= nRows; ++y) {
        EXPECT_EQ(p.Row(y), expected[static_cast<std::size_t>(y - 1)]) << "row " << y << "\n"
                                                                       << p.Dump();
    }
}

// Standard output to a file: the terminal shows the same screen as without
// it, and the file gets the run's lines once the terminal is given back.
TEST(HalfRedirected, StandardOutputToAFileKeepsTheScreenWhole) {
    std::vector<std::string> expected = ScreenOfTheRead(25);
    ExpectTheFinishedRead(expected);

    harness::TempDir dir;
    WriteFile(dir / "drive.conf", READ_SET_UP);
    Pty p({TOLVEX_PATH, "a:", "game.dsk"}, {.cwd = dir.Path(),
                                            .env = harness::SimulatedDrives(dir / "drive.conf"),
                                            .stdoutFile = dir / "log"});
    ASSERT_TRUE(p.WaitForTextOnRow(2, TIMEOUT_PROMPT));
    EXPECT_EQ(p.Row(1), BANNER);
    p.WaitUntilReading();
    EXPECT_EQ(harness::ReadFile(dir / "log"), "");
    p.AnswerKey(Key::Enter);
    EXPECT_EQ(p.Wait().code, 2);
    ExpectTheSameScreen(p, expected, 25);
    EXPECT_EQ(harness::ReadFile(dir / "log"), READ_LOG);
}

// A signal that ends the run while the lines are held: the exit guard
// gives the terminal back, then writes them, and the line that says what
// became of the image file after them.
TEST(HalfRedirected, ASignalStillWritesTheHeldLines) {
    harness::TempDir dir;
    WriteFile(dir / "drive.conf", READ_SET_UP);
    Pty p({TOLVEX_PATH, "a:", "game.dsk"}, {.cwd = dir.Path(),
                                            .env = harness::SimulatedDrives(dir / "drive.conf"),
                                            .stdoutFile = dir / "log"});
    ASSERT_TRUE(p.WaitForTextOnRow(2, TIMEOUT_PROMPT));
    p.WaitUntilReading();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait().signal, SIGTERM);
    EXPECT_EQ(harness::ReadFile(dir / "log"),
              Lines({BANNER, "Attempting to copy from A: to game.dsk...", TIMEOUT_PROMPT,
                     "No file game.dsk has been made."}));
    EXPECT_EQ(p.Row(2), TIMEOUT_PROMPT) << p.Dump();
}

// Standard output through tee, which shows it on the same terminal: the
// screen stays whole, and tee's copy of the lines comes below it.
TEST(HalfRedirected, StandardOutputThroughTeeComesBelowTheScreen) {
    constexpr int ROWS = 40; // room below the screen for tee's copy
    std::vector<std::string> expected = ScreenOfTheRead(ROWS);
    ExpectTheFinishedRead(expected);

    harness::TempDir dir;
    WriteFile(dir / "drive.conf", READ_SET_UP);
    Pty p({TOLVEX_PATH, "a:", "game.dsk"}, {.rows = ROWS,
                                            .cwd = dir.Path(),
                                            .env = harness::SimulatedDrives(dir / "drive.conf"),
                                            .stdoutTee = true});
    EXPECT_EQ(RunTheRead(p).code, 2);
    // Row 25, blank, is where the shell's prompt would come.
    ExpectTheSameScreen(p, expected, 24);
    std::string strBelow;
    for (int y = 25; y <= ROWS; ++y) {
        strBelow += p.Row(y) + "\n";
    }
    EXPECT_EQ(strBelow, READ_LOG + std::string(ROWS - 24 - 8, '\n')) << p.Dump();
    EXPECT_EQ(p.Stdout(), READ_LOG);
}

// Without a terminal, each status-line message is a line of standard output
// when it comes (not at each retry that keeps it): a log says why the run
// waited, and what it waited for when standard input ended.
TEST(Scripted, TheLogSaysWhyTheRunWaits) {
    struct Case {
        const char* strName;
        std::string strSetUp;
        bool bWrite;
        std::string strInput; // one key for each prompt, as a script gives them
        std::vector<std::string> lines;
        int nExitStatus;
    } cases[] = {
        {"no disk, twice",
         "nodisk 2\n",
         false,
         "xy",
         {TIMEOUT_PROMPT, TIMEOUT_PROMPT, "", "", FINISHED},
         0},
        {"a protected disk, twice",
         "protected 2\n",
         true,
         "xy",
         {PROTECT_PROMPT, PROTECT_PROMPT, "", "", FINISHED},
         0},
        {"no disk, and the input ends",
         "nodisk 2\n",
         false,
         "x",
         {TIMEOUT_PROMPT, TIMEOUT_PROMPT},
         1},
        {"a sector that never reads",
         "fault 3 0 6 0x0400 ...\n",
         false,
         "",
         {READ_ERROR, "", "", FINISHED, "1 sector failed (track/side/sector): 3/0/6"},
         2},
        {"a sector that never writes",
         "fault 3 0 6 0x0400 ...\n",
         true,
         "",
         {WRITE_ERROR, "", "", FINISHED, "1 sector failed (track/side/sector): 3/0/6"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName);
        harness::TempDir dir;
        WriteFile(dir / "drive.conf", c.strSetUp);
        std::vector<std::string> argv = {TOLVEX_PATH, "a:", "game.dsk"};
        std::string strAttempt = "Attempting to copy from A: to game.dsk...";
        if (c.bWrite) {
            WriteFile(dir / "game.dsk", std::string(819200, 'x'));
            argv = {TOLVEX_PATH, "game.dsk", "a:"};
            strAttempt = "Attempting to copy from game.dsk to A:...";
        }
        harness::RunResult r =
            harness::Run(argv, c.strInput,
                         {.cwd = dir.Path(), .env = harness::SimulatedDrives(dir / "drive.conf")});
        EXPECT_EQ(r.status.code, c.nExitStatus) << r.status << "\n" << r.out << r.err;
        std::vector<std::string> lines = {BANNER, strAttempt};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(r.out, Lines(lines));
        if (c.nExitStatus == 1) {
            EXPECT_EQ(r.err, "\ntolvex: standard input has ended while a key was awaited\n");
        }
    }
}

} // namespace
