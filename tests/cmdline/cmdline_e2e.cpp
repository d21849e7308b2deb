// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The command line on a real terminal: what tolvex shows for its arguments,
// the questions it asks, the status it ends with and the files it leaves.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/pty.h"

using harness::Pty;
using harness::TempDir;

namespace {

using harness::WriteFile;

struct Case {
    std::vector<std::string> args;
    std::string strKey;            // typed once the screen shows "(Y/N)"
    std::vector<std::string> rows; // rows 2 and on, as the terminal shows them
    int nStatus;                   // -1: the run goes on to the drive
};

// Runs tolvex in a directory holding pop.dsk and checks the screen below the
// banner, the exit status, and that pop.dsk is as it was and nothing else
// is left behind. A run that goes on to the drive is checked up to the
// opening of the image file.
void Check(const Case& c) {
    std::string strArgs;
    for (const std::string& s : c.args) {
        strArgs += " " + s;
    }
    SCOPED_TRACE("tolvex" + strArgs);
    TempDir dir;
    WriteFile(dir / "pop.dsk", "old image");
    std::vector<std::string> argv = {TOLVEX_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Pty p(argv, {.cwd = dir.Path()});
    if (!c.strKey.empty()) {
        ASSERT_TRUE(p.WaitForText("(Y/N)"));
        p.WaitForQuiet(100);
        p.AnswerKey(c.strKey);
    }
    harness::ExitStatus status = p.Wait();
    if (c.nStatus >= 0) {
        EXPECT_EQ(status.code, c.nStatus) << status;
    }
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
        EXPECT_EQ(p.Row(static_cast<int>(i) + 2), c.rows[i]) << "row " << i + 2 << "\n" << p.Dump();
    }
    if (c.nStatus >= 0) {
        EXPECT_EQ(p.Row(static_cast<int>(c.rows.size()) + 2), "") << p.Dump();
    }
    EXPECT_EQ(harness::ReadFile(dir / "pop.dsk"), "old image");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"pop.dsk"}) << "files left behind";
}

} // namespace

TEST(CommandLine, RefusalsAndQuestionsOnTheScreen) {
    const std::string strDestinationExpected =
        ". Destination Filename expected but command found instead : ";
    const Case cases[] = {
        {{"a:", "-S", "3", "pop.dsk"}, "", {"", strDestinationExpected + "-S"}, 1},
        {{"a:", "-o", "pop.dsk"}, "", {"", strDestinationExpected + "-o"}, 1},
        {{"a:", "-h"}, "", {"", strDestinationExpected + "-h"}, 1},
        {{"-S"}, "", {"", ". Sector Skip parameter must have a value (1-9)"}, 1},
        {{"-i"},
         "",
         {"", ". Source File Name or Location parameter must have a value (a string)"},
         1},
        {{"-S", "0", "a:", "pop.dsk"},
         "",
         {"", ". Sector Skip must be between 1 and 9 inclusive"},
         1},
        {{"-S", "12345678901", "a:", "pop.dsk"},
         "",
         {"", ". Sector Skip must be between 1 and 9 inclusive"},
         1},
        {{"-i", "a:", "pop.dsk"},
         "",
         {"You must specify both a source and a destination filename or path!"},
         1},
        {{"a:", "b:"},
         "",
         {"", ". Copying from one sam disk to another has not been implemented yet (sorry)"},
         1},
        {{"a:x", "pop.dsk"},
         "",
         {"", ". Either the destination or source filename MUST be the floppy disk drive",
          "letter (example A:)"},
         1},
        {{"-s", "3", "a:", "pop.dsk"},
         "",
         {"", ". Unknown command : a:", "", "", ". Unknown command : pop.dsk", "", "",
          ". Either the destination or source filename MUST be the floppy disk drive",
          "letter (example A:)"},
         1},
        {{"1:", "new.dsk"},
         "",
         {"", ". The floppy disk drive must be named by a letter (example A:) : 1:"},
         1},
        {{"missing.dsk", "a:"},
         "",
         {"Attempting to copy from missing.dsk to A:...", "Could not open source .dsk file.",
          "missing.dsk: No such file or directory"},
         1},
        {{"a:", "nodir/new.dsk"},
         "",
         {"Attempting to copy from A: to nodir/new.dsk...", "Could not create/open .dsk file.",
          "nodir/new.dsk: No such file or directory"},
         1},
        {{"d:", "new.dsk"},
         "n",
         {"SAM-format disk path appears to be a non-floppy drive path",
          "Are you sure this is correct? (Y/N)", "", "No"},
         1},
        {{"a:", "pop.dsk"},
         "n",
         {"Attempting to copy from A: to pop.dsk...",
          "Destination .dsk file already exists. Overwrite? (Y/N)", "No"},
         1},
        // These go on to the drive.
        {{"a:", "pop.dsk"},
         "y",
         {"Attempting to copy from A: to pop.dsk...",
          "Destination .dsk file already exists. Overwrite? (Y/N)", "Yes"},
         -1},
        {{"-o", "x.dsk", "-T", "-H", "a:", "new.dsk", "extra"},
         "",
         {"", ". Unknown command : extra", "", "Attempting to copy from A: to new.dsk..."},
         -1},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(CommandLine, ShortHelp) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"-h"}, {"/?"}, {"a:", "pop.dsk", "-help"}}) {
        std::vector<std::string> argv = {TOLVEX_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        Pty p(argv);
        EXPECT_EQ(p.Wait().code, 0);
        EXPECT_EQ(p.Row(2), "Usage: tolvex [commands] [SOURCE DESTINATION] [commands]") << p.Dump();
        EXPECT_EQ(p.Row(3),
                  "Commands: -i, -infile, -o, -outfile, -S, -skip, -T, -trackskip, -H, -headskip");
        EXPECT_EQ(p.Row(4), "For more help, use --help");
        EXPECT_EQ(p.Row(5), "");
    }
}

// The long help fills the screen: "[more]" stands below the 23rd line
// until a key comes, and is gone after it.
TEST(CommandLine, LongHelpPausesWithMore) {
    Pty p({TOLVEX_PATH, "--help"});
    ASSERT_TRUE(p.WaitForText("[more]"));
    p.WaitForQuiet(200);
    EXPECT_EQ(p.Row(1).rfind("Tol-Vex", 0), 0u) << p.Dump();
    EXPECT_EQ(p.Row(2), "Usage: tolvex [commands] [SOURCE DESTINATION] [commands]");
    EXPECT_EQ(p.Row(11),
              "For example, to copy from 3\u00bd floppy to .dsk file, the source should be the");
    EXPECT_EQ(p.Row(24),
              "ARE using -i -o commands, then other commands ARE allowed between the -i -o");
    EXPECT_EQ(p.Row(25), "[more]") << p.Dump();
    EXPECT_TRUE(p.Running()) << "it waits for a key";
    p.AnswerKey("x");
    EXPECT_EQ(p.Wait().code, 0);
    // The nine lines after the pause, each with its line end, scrolled the
    // screen up by nine rows.
    EXPECT_EQ(p.Screen().find("[more]"), std::string::npos) << p.Dump();
    EXPECT_EQ(p.Row(15),
              "ARE using -i -o commands, then other commands ARE allowed between the -i -o")
        << p.Dump();
    EXPECT_EQ(p.Row(16), "commands, and the order of the commands is unimportant.");
    EXPECT_EQ(p.Row(24), "is sluggish, you may wish to try changing some of these variables.");
    EXPECT_EQ(p.Row(25), "");
}

// With standard output in a file, the lines go to the file and "[more]"
// still stands on the terminal and waits.
TEST(CommandLine, LongHelpToAFileStillPauses) {
    TempDir dir;
    Pty p({TOLVEX_PATH, "--help"}, {.stdoutFile = dir / "help.txt"});
    ASSERT_TRUE(p.WaitForText("[more]"));
    p.WaitForQuiet(200);
    EXPECT_TRUE(p.Running());
    p.AnswerKey(" ");
    EXPECT_EQ(p.Wait().code, 0);
    std::string strText = harness::ReadFile(dir / "help.txt");
    EXPECT_NE(strText.find("between the -i -o\ncommands, and the order"), std::string::npos)
        << strText;
    EXPECT_EQ(p.Screen().find("[more]"), std::string::npos) << p.Dump();
}

// Ctrl-C or a SIGTERM while the overwrite question waits: the old image is
// kept, nothing else is left behind, and the terminal is given back.
TEST(CommandLine, InterruptAtTheOverwriteQuestion) {
    for (int nSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(nSignal);
        TempDir dir;
        WriteFile(dir / "pop.dsk", "old image");
        Pty p({TOLVEX_PATH, "a:", "pop.dsk"}, {.cwd = dir.Path()});
        ASSERT_TRUE(p.WaitForText("Overwrite? (Y/N)"));
        if (nSignal == SIGINT) {
            p.SendKey(harness::Key::CtrlC);
        } else {
            p.Signal(nSignal);
        }
        EXPECT_EQ(p.Wait().signal, nSignal);
        EXPECT_EQ(harness::ReadFile(dir / "pop.dsk"), "old image");
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"pop.dsk"});
        termios after = p.Modes();
        EXPECT_TRUE(after.c_lflag & ECHO) << "the terminal echoes again";
    }
}
