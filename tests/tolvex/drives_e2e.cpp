// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// What the environment makes of a drive letter, end to end: tolvex in a
// terminal with TOLVEX_DRIVE_A (or B, C) set to a simulated drive, to
// values that name nothing usable, or not set at all. A refused value is
// reported before the map is drawn, with what was expected, and leaves no
// image file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/pty.h"

namespace {

constexpr size_t IMAGE_BYTES = 819200;
const std::string FINISHED = "\u2588  F I N I S H E D  \u2588";
const std::string MAP_CELL = "\u253C";

using harness::NamedDisk;

// The screen's text with its rows joined by blanks, as the program wrote it
// before the writer wrapped its lines.
std::string Flowed(const std::string& screen) {
    std::string text = screen;
    for (char& c : text) {
        c = c == '\n' ? ' ' : c;
    }
    return text;
}

struct Case {
    const char* name;
    std::vector<std::string> env; // DIR stands for the test's directory
    std::vector<std::string> args = {"a:", "copy.dsk"};
    const char* answer = nullptr; // a key for the question before the map
    int exitCode = 1;
    std::vector<std::string> shown; // every one on the screen
    bool image = false;             // copy.dsk holds the named disk
    bool refused = true;            // unless image: refused before the map
    const char* device = nullptr;   // the real device it reaches (skipped where there is one)
};

const std::string FORMS_A = "TOLVEX_DRIVE_A must name what drive A: is: sim:FILE, a simulated "
                            "drive set up by the file FILE (sim: alone is one with no faults), "
                            "or the path of an SCP flux file, such as dump.scp (read, or made by "
                            "a write), or the path of a Greaseweazle's serial device, such as "
                            "/dev/ttyACM0 (its drive A is A:, its drive B is B:), or the path of "
                            "a floppy drive's block device, such as /dev/fd0. Unset, drive A: is "
                            "/dev/fd0, or without it the Greaseweazle plugged in.";

const Case CASES[] = {
    {.name = "a simulated drive with a set-up file",
     .env = {"TOLVEX_DRIVE_A=sim:DIR/drive.conf"},
     .exitCode = 0,
     .shown = {FINISHED},
     .image = true},
    {.name = "a simulated drive with no set-up",
     .env = {"TOLVEX_DRIVE_A=sim:"},
     .exitCode = 0,
     .shown = {FINISHED},
     .image = true},
    {.name = "drive B: by its own variable",
     .env = {"TOLVEX_DRIVE_B=sim:"},
     .args = {"-i", "b:", "-o", "copy.dsk"},
     .exitCode = 0,
     .shown = {"Attempting to copy from B: to copy.dsk...", FINISHED},
     .image = true},
    {.name = "drive C: after its question",
     .env = {"TOLVEX_DRIVE_C=sim:"},
     .args = {"c:", "copy.dsk"},
     .answer = "y",
     .exitCode = 0,
     .shown = {"Attempting to copy from C: to copy.dsk...", FINISHED},
     .image = true},
    {.name = "unset: drive A: is /dev/fd0",
     .env = {"TOLVEX_DRIVE_B=sim:"},
     .shown = {"/dev/fd0 for floppy drive A:"},
     .device = "/dev/fd0"},
    {.name = "A:'s variable is not B:'s",
     .env = {"TOLVEX_DRIVE_A=sim:"},
     .args = {"b:", "copy.dsk"},
     .shown = {"/dev/fd1 for floppy drive B:"},
     .device = "/dev/fd1"},
    {.name = "empty",
     .env = {"TOLVEX_DRIVE_A="},
     .shown = {". TOLVEX_DRIVE_A is set but empty. " + FORMS_A}},
    {.name = "an unknown prefix",
     .env = {"TOLVEX_DRIVE_A=usb:0"},
     .shown = {". TOLVEX_DRIVE_A=usb:0 names no kind of drive that tolvex knows (\"usb:\"). " +
               FORMS_A}},
    {.name = "a path that names nothing",
     .env = {"TOLVEX_DRIVE_A=DIR/fd9"},
     .shown = {". TOLVEX_DRIVE_A=DIR/fd9 names nothing: DIR/fd9: No such file or directory. " +
               FORMS_A}},
    {.name = "a regular file",
     .env = {"TOLVEX_DRIVE_A=DIR/drive.conf"},
     .shown = {". TOLVEX_DRIVE_A=DIR/drive.conf names a regular file, not a drive. " + FORMS_A}},
    {.name = "a directory",
     .env = {"TOLVEX_DRIVE_A=DIR"},
     .shown = {". TOLVEX_DRIVE_A=DIR names a directory, not a drive. " + FORMS_A}},
    {.name = "a character device",
     .env = {"TOLVEX_DRIVE_A=/dev/null"},
     .shown = {". TOLVEX_DRIVE_A=/dev/null names a character device, not a drive."}},
    {.name = "a set-up file that is not there",
     .env = {"TOLVEX_DRIVE_A=sim:DIR/none.conf"},
     .shown = {". Simulated drive A: cannot read its set-up file DIR/none.conf: No such file or "
               "directory"}},
    {.name = "a set-up file it cannot understand",
     .env = {"TOLVEX_DRIVE_A=sim:DIR/bad.conf"},
     .shown = {". Simulated drive A: its set-up file DIR/bad.conf, line 1: unknown directive "
               "\"spin\""}},
    // A drive that cannot keep its records ends the run: nothing it answers
    // can be trusted.
    {.name = "a simulated drive that cannot keep its request log",
     .env = {"TOLVEX_DRIVE_A=sim:DIR/full.conf"},
     .shown = {"tolvex: cannot write /dev/full: No space left on device"},
     .refused = false},
};

std::string InDir(std::string text, const std::string& dir) {
    for (size_t n; (n = text.find("DIR")) != std::string::npos;) {
        text.replace(n, 3, dir);
    }
    return text;
}

// A case by its name in failure messages.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Drives : public testing::TestWithParam<Case> {};

TEST_P(Drives, TheEnvironmentSaysWhatTheDriveIs) {
    const Case& c = GetParam();
    harness::TempDir dir;
    harness::WriteFile(dir / "drive.conf", "fault 3 0 7 0x0400 0x0400\n");
    harness::WriteFile(dir / "bad.conf", "spin 300\n");
    harness::WriteFile(dir / "full.conf", "log /dev/full\n");
    const std::vector<std::string> before = dir.Names();
    if (c.device != nullptr && std::filesystem::exists(c.device)) {
        GTEST_SKIP() << "this machine has a " << c.device;
    }
    std::vector<std::string> env;
    for (const std::string& entry : c.env) {
        env.push_back(InDir(entry, dir.Path()));
    }
    std::vector<std::string> argv = {TOLVEX_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    harness::Pty p(argv, {.cwd = dir.Path(), .env = env});
    if (c.answer != nullptr) {
        ASSERT_TRUE(p.WaitForText("(Y/N)"));
        p.AnswerKey(c.answer);
    }
    harness::ExitStatus status = p.Wait(30000);
    EXPECT_EQ(status.code, c.exitCode) << status << "\n" << p.Dump();
    const std::string screen = Flowed(p.Screen());
    for (const std::string& text : c.shown) {
        EXPECT_NE(screen.find(InDir(text, dir.Path())), std::string::npos)
            << "\"" << InDir(text, dir.Path()) << "\"\n"
            << p.Dump();
    }
    if (c.image) {
        EXPECT_TRUE(harness::ReadFile(dir / "copy.dsk") == NamedDisk());
        return;
    }
    if (c.refused) {
        EXPECT_EQ(screen.find(MAP_CELL), std::string::npos) << "a map was drawn\n" << p.Dump();
    }
    EXPECT_EQ(dir.Names(), before) << "no image file is left";
}

INSTANTIATE_TEST_SUITE_P(Values, Drives, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

} // namespace
