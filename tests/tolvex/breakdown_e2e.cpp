// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A drive that breaks down in the middle of a pass, end to end: a simulated
// drive whose request log can no longer be written, a Greaseweazle (its
// emulator) that goes while the map fills or while a prompt waits. The run
// ends with status 1 and the drive's reason where the passes' stops stand,
// two rows below the map's last row, with the map whole above it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "disk/greaseweazle/gw_harness.h"
#include "harness/pty.h"

namespace {

constexpr int TOP_ROW = 3; // the map's top row, below the banner and the announcement
constexpr int COLUMNS = 80;
constexpr int ROWS = 25;
const std::string TIMEOUT_PROMPT =
    "\u2588 timeout error. check disk in drive and press any key \u2588";

bool IsMapCell(char32_t c) {
    return c == U'\u253C' || c == U'+' || c == U'\u25A0' || c == U'X';
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The text of rows nFirst to nLast as one line: a message cut between words
// is joined again with a blank (the message is ASCII).
std::string RowsText(harness::Pty& p, int nFirst, int nLast) {
    std::string text;
    for (int r = nFirst; r <= nLast; ++r) {
        std::string row;
        for (int c = 1; c <= COLUMNS; ++c) {
            char32_t cell = p.Cell(c, r);
            row += cell < 0x80 ? static_cast<char>(cell) : '?';
        }
        row.erase(row.find_last_not_of(' ') + 1);
        if (!row.empty()) {
            text += (text.empty() ? "" : " ") + row;
        }
    }
    return text;
}

// The screen after the stop: the 20 rows of the map, each of its cells a
// map glyph and one the sector under way, a blank row, and the message
// (which starts with strStart and ends with strEnd) from column 1 of the
// next row. A message of more than one row has scrolled the screen up by
// the rows it takes beyond the first; its line end leaves the last row blank.
void ExpectStopBelowWholeMap(harness::Pty& p, const std::string& strStart,
                             const std::string& strEnd) {
    int nTop = 0;
    for (int r = 1; r <= ROWS && nTop == 0; ++r) {
        bool bMapRow = true;
        for (int c = 1; c <= COLUMNS; ++c) {
            bMapRow = bMapRow && IsMapCell(p.Cell(c, r));
        }
        nTop = bMapRow ? r : 0;
    }
    ASSERT_GT(nTop, 0) << "no map row\n" << p.Dump();
    ASSERT_LE(nTop + 21, ROWS - 1) << p.Dump();
    int nBusy = 0;
    for (int r = nTop; r < nTop + 20; ++r) {
        for (int c = 1; c <= COLUMNS; ++c) {
            ASSERT_TRUE(IsMapCell(p.Cell(c, r))) << "row " << r << " column " << c << "\n"
                                                 << p.Dump();
            nBusy += p.Cell(c, r) == U'+' ? 1 : 0;
        }
    }
    EXPECT_EQ(nBusy, 1) << p.Dump();
    EXPECT_EQ(p.Row(nTop + 20), "") << p.Dump();
    const std::string message = RowsText(p, nTop + 21, ROWS - 1);
    EXPECT_EQ(message.rfind(strStart, 0), 0u) << message << "\n" << p.Dump();
    EXPECT_TRUE(message.size() >= strEnd.size() &&
                message.compare(message.size() - strEnd.size(), strEnd.size(), strEnd) == 0)
        << message << "\n"
        << p.Dump();
    // A message of several rows is cut between words.
    int nMessageRows = 1;
    for (int r = nTop + 21; r < ROWS - 1 && p.Row(r + 1) != ""; ++r, ++nMessageRows) {
        EXPECT_FALSE(p.Cell(COLUMNS, r) != U' ' && p.Cell(1, r + 1) != U' ')
            << "a word cut at row " << r << "\n"
            << p.Dump();
    }
    EXPECT_EQ(nTop, TOP_ROW - (nMessageRows - 1)) << p.Dump();
    EXPECT_EQ(p.Row(ROWS), "") << p.Dump();
}

// A terminal for a simulated drive's request log, which the test hangs up:
// every write to it fails from then on.
class LogTerminal {
  public:
    LogTerminal() {
        fdMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fdMaster >= 0 && grantpt(fdMaster) == 0 && unlockpt(fdMaster) == 0) {
            strPath = ptsname(fdMaster);
        }
    }
    ~LogTerminal() { HangUp(); }
    LogTerminal(const LogTerminal&) = delete;
    LogTerminal& operator=(const LogTerminal&) = delete;

    const std::string& Path() const { return strPath; }
    void HangUp() {
        if (fdMaster >= 0) {
            close(fdMaster);
            fdMaster = -1;
        }
    }

  private:
    int fdMaster = -1;
    std::string strPath;
};

// A simulated drive whose request log can no longer be written: a log file
// that meets a file-size limit some way into a write pass (the cursor
// stands in the map then), and a log on a terminal that hangs up while a
// prompt waits, in a read pass.
TEST(Breakdown, ASimulatedDriveThatCannotWriteItsLogStopsBelowTheMap) {
    {
        SCOPED_TRACE("writing, the log at a file-size limit");
        harness::TempDir dir;
        // The log's folder is named so that the reason's 80th column falls
        // inside the log's name: the message is cut before the name.
        const std::string strPrefix = "tolvex: cannot write " + dir.Path() + "/";
        const std::string folder =
            std::string(strPrefix.size() < 70 ? 70 - strPrefix.size() : 1, 'f') + "-logs";
        ASSERT_EQ(mkdir((dir / folder).c_str(), 0700), 0);
        const std::string log = dir / folder + "/requests.log";
        harness::WriteFile(dir / "drive.conf", "log " + log + "\n");
        harness::WriteFile(dir / "image.dsk", std::string(819200, 'x'));
        // Some 400 lines of the log, of the 1,601 requests.
        harness::Pty p({TOLVEX_PATH, "image.dsk", "a:"},
                       {.cwd = dir.Path(),
                        .env = harness::SimulatedDrives(dir / "drive.conf"),
                        .fileSizeLimit = 30000});
        harness::ExitStatus status = p.Wait(60000);
        EXPECT_EQ(status.code, 1) << status << "\n" << p.Dump();
        ExpectStopBelowWholeMap(p, "tolvex: cannot write " + log + ": File too large",
                                ": File too large");
    }
    {
        SCOPED_TRACE("reading, the log on a terminal that hangs up at a prompt");
        harness::TempDir dir;
        LogTerminal terminal;
        ASSERT_FALSE(terminal.Path().empty());
        harness::WriteFile(dir / "drive.conf", "nodisk\nlog " + terminal.Path() + "\n");
        harness::Pty p({TOLVEX_PATH, "a:", "copy.dsk"},
                       {.cwd = dir.Path(), .env = harness::SimulatedDrives(dir / "drive.conf")});
        ASSERT_TRUE(p.WaitForTextOnRow(TOP_ROW - 1, TIMEOUT_PROMPT));
        terminal.HangUp();
        p.AnswerKey(harness::Key::Enter);
        harness::ExitStatus status = p.Wait(60000);
        EXPECT_EQ(status.code, 1) << status << "\n" << p.Dump();
        ExpectStopBelowWholeMap(p, "tolvex: cannot write " + terminal.Path() + ": ",
                                ": Input/output error");
        EXPECT_FALSE(Contains(p.Screen(), TIMEOUT_PROMPT)) << p.Dump();
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"drive.conf"}) << "no image file is left";
    }
    {
        // No map was seen: the reason goes to standard error as well.
        SCOPED_TRACE("in a script, the log on /dev/full");
        harness::TempDir dir;
        harness::WriteFile(dir / "drive.conf", "log /dev/full\n");
        harness::RunResult run =
            harness::Run({TOLVEX_PATH, "a:", "copy.dsk"}, "",
                         {.cwd = dir.Path(), .env = harness::SimulatedDrives(dir / "drive.conf")});
        const std::string reason = "tolvex: cannot write /dev/full: No space left on device\n";
        EXPECT_EQ(run.status.code, 1) << run.status;
        EXPECT_TRUE(Contains(run.out, "\n\n" + reason)) << run.out;
        EXPECT_EQ(run.err, "\n" + reason);
    }
}

// A Greaseweazle that goes (unplugged) while it reads, and while a prompt
// waits for the key after which it is asked again.
TEST(Breakdown, AGreaseweazleThatGoesMidPassStopsBelowTheMap) {
    for (bool bAtPrompt : {false, true}) {
        SCOPED_TRACE(bAtPrompt ? "at a prompt" : "while it reads");
        harness::TempDir dir;
        gwtest::Emulator emulator(bAtPrompt ? "nodisk\n" : "");
        ASSERT_TRUE(emulator.Started());
        harness::Pty p({TOLVEX_PATH, "a:", "out.dsk"},
                       {.cwd = dir.Path(), .env = {"TOLVEX_DRIVE_A=" + emulator.Path()}});
        if (bAtPrompt) {
            ASSERT_TRUE(p.WaitForTextOnRow(TOP_ROW - 1, TIMEOUT_PROMPT, 30000));
            ASSERT_TRUE(p.WaitUntilReading());
        } else {
            // Some way into the pass.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (emulator.Result()["reads"] < 20) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << p.Dump();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        emulator.Stop();
        if (bAtPrompt) {
            p.AnswerKey(harness::Key::Enter);
        }
        harness::ExitStatus status = p.Wait(60000);
        EXPECT_EQ(status.code, 1) << status << "\n" << p.Dump();
        ExpectStopBelowWholeMap(p, "tolvex: the Greaseweazle on " + emulator.Path() + " ",
                                " then run tolvex again.");
        EXPECT_FALSE(Contains(p.Screen(), TIMEOUT_PROMPT)) << p.Dump();
        EXPECT_TRUE(dir.Names().empty());
    }
}

} // namespace
