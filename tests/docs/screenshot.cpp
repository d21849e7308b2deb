// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Prints the screen of a real tolvex run on a simulated drive, as an 80x25
// terminal shows it, for the picture in README.md: a read of a disk with a
// few bad sectors, caught when the drive stops answering halfway through and
// the program asks for the disk. Done, failed, busy and untouched cells all show.
//
//     screenshot TOLVEX                the screen as UTF-8 text, one line a row
//
// The run is the same every time (the simulated drive has no randomness), so
// README.md's text block is checked against this output by the tests, and
// scripts/screen_png.py turns the same text into docs/screen.png.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "harness/pty.h"

namespace {

// The simulated drive: sectors that never read (address mark, CRC and
// sector-not-found errors), one that reads on its third try, and one the
// drive times out on for good.
const char strFaultPlan[] = "fault 3 0 6 0x0400 ...\n"
                            "fault 9 1 2 0x1000 ...\n"
                            "fault 14 0 9 0x0200 ...\n"
                            "fault 22 1 5 0x0400 ...\n"
                            "fault 30 0 3 0x1000 ...\n"
                            "fault 8 0 1 0x1000 0x1000 ok\n"
                            "fault 37 0 4 0x8000 ...\n";

const char strPrompt[] = "\u2588 timeout error. check disk in drive and press any key \u2588";

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TOLVEX\n", argv[0]);
        return 2;
    }
    // The program runs in a scratch directory: name it from anywhere.
    std::string strTolvex = std::filesystem::absolute(argv[1]).string();
    harness::TempDir dir;
    harness::WriteFile(dir / "drive.conf", strFaultPlan);
    harness::Pty pty({strTolvex, "a:", "game.dsk"},
                     {.cwd = dir.Path(), .env = harness::SimulatedDrives(dir / "drive.conf")});
    if (!pty.WaitForText(strPrompt) || !pty.WaitUntilReading()) {
        std::fprintf(stderr, "tolvex did not come to the timeout prompt:\n%s\n",
                     pty.Dump().c_str());
        return 1;
    }
    pty.WaitForQuiet();
    std::string strScreen = pty.Screen();
    // The rows below the map are empty: leave them out.
    while (!strScreen.empty() && strScreen.back() == '\n') {
        strScreen.pop_back();
    }
    std::printf("%s\n", strScreen.c_str());
    pty.Signal(SIGINT);
    pty.Wait();
    return 0;
}
