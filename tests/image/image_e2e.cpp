// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Whole runs of tolvex on a simulated drive from floppy to image file in a
// real terminal: an existing image is replaced only by a whole new one, and
// every stop before that leaves it exactly as it was, with no temporary file
// behind.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness/pty.h"

using harness::Pty;
using harness::TempDir;

namespace {

using harness::WriteFile;

const std::string strOld = "old image, not a disk";

// A directory with the drive's set-up and an existing image pop.dsk.
struct Scene {
    TempDir dir;
    explicit Scene(const std::string& strSetUp) {
        WriteFile(dir / "drive.conf", strSetUp);
        WriteFile(dir / "pop.dsk", strOld);
        chmod((dir / "pop.dsk").c_str(), 0640);
    }
    harness::PtyOptions Options() {
        return {.cwd = dir.Path(), .env = harness::SimulatedDrives(dir / "drive.conf")};
    }
    void ExpectOldImage() {
        EXPECT_EQ(harness::ReadFile(dir / "pop.dsk"), strOld);
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"drive.conf", "pop.dsk"}))
            << "no temporary file is left";
    }
};

// Waits until the file holds the text.
bool WaitForFileText(const std::string& strPath, const std::string& strText) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (harness::ReadFile(strPath).find(strText) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

TEST(ImageFileRun, CompleteRunReplacesTheImageWhole) {
    Scene scene("");
    Pty p({TOLVEX_PATH, "a:", "pop.dsk"}, scene.Options());
    ASSERT_TRUE(p.WaitForText("Overwrite? (Y/N)"));
    p.WaitForQuiet(100);
    p.AnswerKey("y");
    EXPECT_EQ(p.Wait(60000).code, 0) << p.Dump();
    EXPECT_NE(p.Screen().find("F I N I S H E D"), std::string::npos) << p.Dump();
    std::string strImage = harness::ReadFile(scene.dir / "pop.dsk");
    EXPECT_EQ(strImage.size(), 819200u);
    EXPECT_EQ(strImage.substr(0, 11), "T00 H0 S01 ");
    struct stat st;
    ASSERT_EQ(stat((scene.dir / "pop.dsk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(scene.dir.Names(), (std::vector<std::string>{"drive.conf", "pop.dsk"}));
}

// The drive times out on track 40, and the pass waits for a key: a signal
// there ends the run, and the old image is kept.
TEST(ImageFileRun, SignalDuringThePassKeepsTheOldImage) {
    for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(nSignal);
        Scene scene("fault 40 * * 0x8000 ...\n");
        Pty p({TOLVEX_PATH, "a:", "pop.dsk"}, scene.Options());
        ASSERT_TRUE(p.WaitForText("Overwrite? (Y/N)"));
        p.WaitForQuiet(100);
        p.AnswerKey("y");
        ASSERT_TRUE(p.WaitForText("press any key", 60000));
        if (nSignal == SIGINT) {
            p.SendKey(harness::Key::CtrlC);
        } else {
            p.Signal(nSignal);
        }
        EXPECT_EQ(p.Wait().signal, nSignal);
        scene.ExpectOldImage();
    }
}

// A terminal that takes no more output (nobody reads it, or it is stopped)
// while the pass waits for a key: a signal still ends the run at once, of
// that signal, with the old image as it was and no temporary file left.
TEST(ImageFileRun, SignalWithAStalledTerminalEndsTheRun) {
    struct StallCase {
        harness::Stall fStall;
        int nSignal;
    };
    const StallCase cases[] = {
        {harness::Stall::Unread, SIGTERM}, {harness::Stall::Unread, SIGINT},
        {harness::Stall::Unread, SIGHUP},  {harness::Stall::Stopped, SIGTERM},
        {harness::Stall::Stopped, SIGINT}, {harness::Stall::Stopped, SIGHUP},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "stall " << static_cast<int>(c.fStall) << ", signal " << c.nSignal);
        Scene scene("fault 40 * * 0x8000 ...\nlog requests.log\n");
        Pty p({TOLVEX_PATH, "a:", "pop.dsk"}, scene.Options());
        ASSERT_TRUE(p.WaitForText("Overwrite? (Y/N)"));
        p.WaitForQuiet(100);
        p.StallOutput(c.fStall);
        p.AnswerKey("y"); // the map and the pass go to the stalled terminal
        ASSERT_TRUE(WaitForFileText(scene.dir / "requests.log", "status=0x8000"));
        p.WaitUntilReading(); // the key wait of the timeout
        p.Signal(c.nSignal);
        harness::ExitStatus status = p.Wait(30000);
        EXPECT_EQ(status.signal, c.nSignal) << status;
        EXPECT_EQ(harness::ReadFile(scene.dir / "pop.dsk"), strOld);
        EXPECT_EQ(scene.dir.Names(),
                  (std::vector<std::string>{"drive.conf", "pop.dsk", "requests.log"}))
            << "no temporary file is left";
    }
}

// A terminal that stalls before the pass: the run goes through, saves the
// new image and ends with its status, without the terminal.
TEST(ImageFileRun, StalledTerminalDoesNotHoldACompleteRun) {
    for (harness::Stall fStall : {harness::Stall::Unread, harness::Stall::Stopped}) {
        SCOPED_TRACE(static_cast<int>(fStall));
        Scene scene("");
        Pty p({TOLVEX_PATH, "a:", "pop.dsk"}, scene.Options());
        ASSERT_TRUE(p.WaitForText("Overwrite? (Y/N)"));
        p.WaitForQuiet(100);
        p.StallOutput(fStall);
        p.AnswerKey("y");
        EXPECT_EQ(p.Wait(30000).code, 0);
        std::string strImage = harness::ReadFile(scene.dir / "pop.dsk");
        EXPECT_EQ(strImage.size(), 819200u);
        EXPECT_EQ(strImage.substr(0, 11), "T00 H0 S01 ");
        EXPECT_EQ(scene.dir.Names(), (std::vector<std::string>{"drive.conf", "pop.dsk"}));
    }
}

// A pass that stops (the drive never comes back after the ninth timeout)
// ends with status 1 and keeps the old image.
TEST(ImageFileRun, FatalStopKeepsTheOldImage) {
    Scene scene("fault 40 * * 0x8000 ...\n");
    Pty p({TOLVEX_PATH, "a:", "pop.dsk"}, scene.Options());
    ASSERT_TRUE(p.WaitForText("Overwrite? (Y/N)"));
    p.WaitForQuiet(100);
    p.AnswerKey("y");
    for (int i = 0; i < 20 && p.Running(); ++i) {
        if (p.WaitForText("press any key", 60000)) {
            p.WaitForQuiet(50);
            p.AnswerKey(" ");
        }
        p.WaitForQuiet(100);
    }
    EXPECT_EQ(p.Wait(60000).code, 1) << p.Dump();
    EXPECT_EQ(p.Screen().find("F I N I S H E D"), std::string::npos) << p.Dump();
    scene.ExpectOldImage();
}

// A save that cannot go on names the file and the reason, ends with status
// 1 and no finishing line. A device is written from a whole copy of the new
// image in the temporary directory, and that copy stays, named.
TEST(ImageFileRun, FullDeviceIsReportedAndTheImageKept) {
    Scene scene("");
    TempDir tmp;
    harness::PtyOptions options = scene.Options();
    options.env.push_back("TMPDIR=" + tmp.Path());
    Pty p({TOLVEX_PATH, "a:", "/dev/full"}, options);
    ASSERT_TRUE(p.WaitForText("Overwrite? (Y/N)"));
    p.WaitForQuiet(100);
    p.AnswerKey("y");
    EXPECT_EQ(p.Wait(60000).code, 1) << p.Dump();
    std::vector<std::string> kept = tmp.Names();
    ASSERT_EQ(kept.size(), 1u) << p.Dump();
    EXPECT_EQ(p.Row(23), "Could not write .dsk file /dev/full: No space left on device")
        << p.Dump();
    EXPECT_EQ(p.Row(24), "The new image is kept whole in " + (tmp / kept[0])) << p.Dump();
    std::string strImage = harness::ReadFile(tmp / kept[0]);
    EXPECT_EQ(strImage.size(), 819200u);
    EXPECT_EQ(strImage.substr(0, 11), "T00 H0 S01 ");
    EXPECT_EQ(p.Screen().find("F I N I S H E D"), std::string::npos) << p.Dump();
}

// An image file that cannot give a whole disk is refused before the map is
// drawn and before the drive is opened.
TEST(ImageFileRun, ShortImageIsRefusedBeforeTheDrive) {
    Scene scene("log requests.log\n");
    WriteFile(scene.dir / "short.dsk", std::string(819199, 'x'));
    Pty p({TOLVEX_PATH, "short.dsk", "a:"}, scene.Options());
    EXPECT_EQ(p.Wait().code, 1);
    EXPECT_EQ(p.Row(2), "Attempting to copy from short.dsk to A:...");
    EXPECT_EQ(p.Row(3), "The source .dsk file short.dsk holds 819199 bytes;");
    EXPECT_EQ(p.Row(4), "a SAM Coupe disk image holds 819200.");
    EXPECT_EQ(p.Row(5), "") << p.Dump();
    EXPECT_EQ(harness::ReadFile(scene.dir / "requests.log"), "") << "the drive was touched";
}
