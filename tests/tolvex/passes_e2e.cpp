// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Whole runs of tolvex on a simulated drive in a terminal, as a user sees
// them: the sector map, the status line at each prompt, the keys the user
// presses, the stop messages and the finishing line at their rows, the exit
// status and the bytes that result.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "harness/pty.h"

namespace {

using harness::WriteFile;

constexpr size_t IMAGE_BYTES = 819200;

const std::string TIMEOUT_PROMPT =
    "\u2588 timeout error. check disk in drive and press any key \u2588";
const std::string PROTECT_PROMPT =
    "\u2588 please write-enable the floppy disk and press any key \u2588";
const std::string NOT_READY =
    "\u2588 Disk Drive / Controller not ready or Seriously Flawed Disk (tm) \u2588";
const std::string FINISHED = "\u2588  F I N I S H E D  \u2588";

constexpr char32_t DONE = U'\u25A0';
constexpr char32_t FAILED = U'X';
constexpr char32_t BUSY = U'+';

std::string SomeImage() {
    std::string image(IMAGE_BYTES, '\0');
    for (size_t i = 0; i < IMAGE_BYTES; ++i) {
        image[i] = static_cast<char>((i * 131 + i / 512 * 7) & 0xFF);
    }
    return image;
}

// Waits until the drive's request log has at least n lines.
bool WaitForRequests(const std::string& log, size_t n) {
    for (int i = 0; i < 6000; ++i) { // 60 s
        std::string text = harness::ReadFile(log);
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) {
            return true;
        }
        usleep(10000);
    }
    ADD_FAILURE() << "the drive did not get " << n << " requests";
    return false;
}

// Answers a prompt: checks it stands on the status line while the program
// waits, presses a key, and waits for the request that follows (the
// drive's nth), and for the screen to settle.
void AnswerPrompt(harness::Pty& p, int row, const std::string& prompt, const std::string& log,
                  size_t n) {
    ASSERT_TRUE(p.WaitForTextOnRow(row, prompt));
    p.WaitForQuiet(100);
    EXPECT_EQ(p.Row(row), prompt) << p.Dump();
    EXPECT_TRUE(p.Running());
    p.AnswerKey(" ");
    WaitForRequests(log, n);
    p.WaitForQuiet(100);
}

struct Mark {
    int track, head, sector;
    char32_t glyph;
};

struct Case {
    const char* name;
    bool write = false;               // image file to floppy; else floppy to image file
    std::string setUp;                // the simulated drive
    std::vector<std::string> prompts; // each shown on the status line, then a key is pressed
    std::vector<Mark> marks;          // cells after the run (every other cell done, unless stopped)
    int exitCode = 0;
    std::string last = FINISHED; // the message two rows below the map
    std::string failedLine;      // the row below it: the sectors that failed
    std::string statusLine;      // the status line at the end
    int bells = 0;               // how often the bell rang
};

std::vector<std::string> Times(int n, const std::string& s) {
    return std::vector<std::string>(static_cast<size_t>(n), s);
}

const Case CASES[] = {
    {.name = "a clean read", .statusLine = "Attempting to copy from A: to copy.dsk..."},
    {.name = "a clean write",
     .write = true,
     .statusLine = "Attempting to copy from image.dsk to A:..."},
    // Read errors are shown while they are retried and cleared after.
    {.name = "two read errors then success",
     .setUp = "fault 3 0 7 0x0400 0x0400\n",
     .marks = {{3, 0, 7, DONE}}},
    {.name = "two write errors then success",
     .write = true,
     .setUp = "fault 3 0 7 0x0400 0x0400\n",
     .marks = {{3, 0, 7, DONE}},
     .bells = 2},
    {.name = "nine read errors",
     .setUp = "fault 42 1 5 0x0400 ...\n",
     .marks = {{42, 1, 5, FAILED}},
     .exitCode = 2,
     .failedLine = "1 sector failed (track/side/sector): 42/1/5"},
    {.name = "eight read errors then success",
     .setUp = "fault 42 1 5 0x0400 0x0400 0x0400 0x0400 0x0400 0x0400 0x0400 0x0400\n",
     .marks = {{42, 1, 5, DONE}}},
    {.name = "nine write errors",
     .write = true,
     .setUp = "fault 0 0 1 0xCC00 ...\nfault 79 0 3 0x0400 ...\n",
     .marks = {{0, 0, 1, FAILED}, {79, 0, 3, FAILED}},
     .exitCode = 2,
     .failedLine = "2 sectors failed (track/side/sector): 0/0/1, 79/0/3",
     .bells = 16},
    // Codes the read pass retries without a word: the first failure still
    // blanks the status line.
    {.name = "silent codes in the read pass",
     .setUp = "fault 1 0 1 0x0100\nfault 1 0 2 0x0300\nfault 1 0 3 0x0500\nfault 1 0 4 0x2000\n",
     .marks = {{1, 0, 1, DONE}, {1, 0, 2, DONE}, {1, 0, 3, DONE}, {1, 0, 4, DONE}}},
    // The write pass shows the whole status word, and it stays.
    {.name = "CRC error in the write pass",
     .write = true,
     .setUp = "fault 79 1 10 0x1000\n",
     .marks = {{79, 1, 10, DONE}},
     .statusLine = "ERROR 0x1000",
     .bells = 1},
    {.name = "ECC-corrected in the write pass",
     .write = true,
     .setUp = "fault 79 1 10 0x1100\n",
     .marks = {{79, 1, 10, DONE}},
     .statusLine = "ERROR 0x1100",
     .bells = 1},
    {.name = "CRC error in the read pass",
     .setUp = "fault 79 1 10 0x1000\n",
     .marks = {{79, 1, 10, DONE}}},
    // The drive times out: a prompt and a key for each timeout.
    {.name = "two timeouts then the disk is in",
     .setUp = "nodisk 2\n",
     .prompts = Times(2, TIMEOUT_PROMPT),
     .marks = {{0, 0, 1, DONE}}},
    {.name = "a drive with no disk",
     .setUp = "nodisk\n",
     .prompts = Times(8, TIMEOUT_PROMPT),
     .marks = {{0, 0, 1, BUSY}},
     .exitCode = 1,
     .last = NOT_READY},
    {.name = "a drive with no disk, writing",
     .write = true,
     .setUp = "nodisk\n",
     .prompts = Times(8, TIMEOUT_PROMPT),
     .marks = {{0, 0, 1, BUSY}},
     .exitCode = 1,
     .last = NOT_READY},
    // Write-protected until the user slides the tab.
    {.name = "write-protected for three tries",
     .write = true,
     .setUp = "protected 3\n",
     .prompts = Times(3, PROTECT_PROMPT),
     .marks = {{0, 0, 1, DONE}}},
};

// The map top row: below the banner and the announcement.
constexpr int TOP_ROW = 3;

TEST(PassesOnScreen, EachCaseShowsWhatItMust) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        harness::TempDir dir;
        const std::string image = SomeImage();
        WriteFile(dir / "image.dsk", image);
        const std::string log = dir / "requests.log";
        WriteFile(dir / "drive.conf",
                  c.setUp + "save " + (dir / "disk.dsk") + "\nlog " + log + "\n");
        std::vector<std::string> argv = {TOLVEX_PATH};
        if (c.write) {
            argv.insert(argv.end(), {"image.dsk", "a:"});
        } else {
            argv.insert(argv.end(), {"a:", "copy.dsk"});
        }
        harness::Pty p(argv,
                       {.cwd = dir.Path(), .env = harness::SimulatedDrives(dir / "drive.conf")});
        // The prompts come at the first sector: the reset and a request each.
        for (size_t i = 0; i < c.prompts.size(); ++i) {
            SCOPED_TRACE("prompt " + std::to_string(i + 1));
            AnswerPrompt(p, TOP_ROW - 1, c.prompts[i], log, i + 3);
        }
        harness::ExitStatus status = p.Wait(30000);
        EXPECT_TRUE(status.exited) << status;
        EXPECT_EQ(status.code, c.exitCode) << p.Dump();
        // The message two rows below the map's last row, a blank row between;
        // the line of failed sectors below it has scrolled the screen by one.
        const int top = c.failedLine.empty() ? TOP_ROW : TOP_ROW - 1;
        EXPECT_EQ(p.Row(top + 20), "") << p.Dump();
        EXPECT_EQ(p.Row(top + 21), c.last) << p.Dump();
        if (!c.failedLine.empty()) {
            EXPECT_EQ(p.Row(top + 22), c.failedLine) << p.Dump();
            EXPECT_EQ(p.Cursor(), std::make_pair(1, top + 23)) << p.Dump();
        }
        EXPECT_EQ(p.Row(top - 1), c.statusLine) << p.Dump();
        // Bells rung while the terminal is behind the drive come as one when
        // it catches up, so a loaded machine may hear fewer, never more, and
        // never none where a message rang.
        if (c.bells == 0) {
            EXPECT_EQ(p.Bells(), 0);
        } else {
            EXPECT_GE(p.Bells(), 1);
            EXPECT_LE(p.Bells(), c.bells);
        }
        bool stopped = c.exitCode == 1;
        for (int t = 0; t < 80; ++t) {
            for (int h = 0; h < 2; ++h) {
                for (int s = 1; s <= 10; ++s) {
                    char32_t expected = stopped ? U'\u253C' : DONE;
                    for (const Mark& m : c.marks) {
                        if (m.track == t && m.head == h && m.sector == s) {
                            expected = m.glyph;
                        }
                    }
                    char32_t cell = p.Cell(s + (t % 8) * 10, top + t / 8 + h * 10);
                    if (cell != expected) {
                        ADD_FAILURE()
                            << "cell of track " << t << " head " << h << " sector " << s << "\n"
                            << p.Dump();
                        t = 80, h = 2, s = 11;
                    }
                }
            }
        }
        bool failed = false;
        for (const Mark& m : c.marks) {
            failed = failed || m.glyph == FAILED;
        }
        if (c.write && !stopped && !failed) {
            EXPECT_TRUE(harness::ReadFile(dir / "disk.dsk") == image);
        }
        if (!c.write) {
            // A read leaves the image only after a whole pass.
            EXPECT_EQ(harness::ReadFile(dir / "copy.dsk").size(), stopped ? 0u : IMAGE_BYTES);
        }
    }
}

// Keys typed while the pass runs are no answer: the next prompt throws them
// away and waits for a key pressed after it.
TEST(PassesOnScreen, KeysTypedDuringThePassDoNotAnswerAPrompt) {
    harness::TempDir dir;
    // The pass takes a couple of seconds on the wall clock (a disk at
    // 6000 rpm), so that the keys come before its prompt however slowly
    // this test runs.
    WriteFile(dir / "drive.conf", "fault 79 1 10 0x8000\nrpm 6000\ngap-ms 0.1\nreal-time\n");
    harness::Pty p({TOLVEX_PATH, "a:", "copy.dsk"},
                   {.cwd = dir.Path(), .env = harness::SimulatedDrives(dir / "drive.conf")});
    p.Send("yyy  \r");
    ASSERT_TRUE(p.WaitForTextOnRow(TOP_ROW - 1, TIMEOUT_PROMPT));
    p.WaitForQuiet(300);
    EXPECT_TRUE(p.Running());
    EXPECT_EQ(p.Row(TOP_ROW - 1), TIMEOUT_PROMPT);
    p.Send("k");
    EXPECT_EQ(p.Wait().code, 0) << p.Dump();
    EXPECT_EQ(p.Row(TOP_ROW + 21), FINISHED);
}

// A stop mid-pass leaves an existing destination as it was, and no new
// file beside it.
TEST(PassesOnScreen, AStopLeavesTheExistingImageUntouched) {
    harness::TempDir dir;
    const std::string old = SomeImage();
    WriteFile(dir / "copy.dsk", old);
    WriteFile(dir / "drive.conf", "fault 40 * * 0x8000 ...\nlog " + (dir / "requests.log") + "\n");
    harness::Pty p({TOLVEX_PATH, "a:", "copy.dsk"},
                   {.cwd = dir.Path(), .env = harness::SimulatedDrives(dir / "drive.conf")});
    ASSERT_TRUE(p.WaitForText("Overwrite? (Y/N)"));
    p.AnswerKey("y");
    // The question and the answer push the map down two rows.
    const int top = TOP_ROW + 2;
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE("prompt " + std::to_string(i + 1));
        AnswerPrompt(p, top - 1, TIMEOUT_PROMPT, dir / "requests.log", 1 + 800 + i + 2);
    }
    EXPECT_EQ(p.Wait().code, 1);
    // The message needs the rows below the map: the screen scrolled by two.
    EXPECT_EQ(p.Row(24), NOT_READY) << p.Dump();
    EXPECT_EQ(p.Cell(1, top - 2 + 40 / 8), BUSY) << p.Dump();
    EXPECT_TRUE(harness::ReadFile(dir / "copy.dsk") == old);
    EXPECT_EQ(dir.Names().size(), 3u); // copy.dsk, drive.conf and requests.log
}

// A drive that is not there is reported before a map is drawn.
TEST(PassesOnScreen, AMissingDriveIsReportedWithoutAMap) {
    harness::TempDir dir;
    WriteFile(dir / "drive.conf", "absent\n");
    harness::Pty p({TOLVEX_PATH, "a:", "copy.dsk"},
                   {.cwd = dir.Path(), .env = harness::SimulatedDrives(dir / "drive.conf")});
    EXPECT_EQ(p.Wait().code, 1);
    std::string screen = p.Screen();
    EXPECT_NE(screen.find(". There is no floppy drive A:"), std::string::npos) << p.Dump();
    EXPECT_EQ(screen.find("\u253C"), std::string::npos) << p.Dump();
}

} // namespace
