// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Starting tolvex in a terminal: the screen it shows, the terminal it leaves
// behind on every way out, and a start without memory for the image.
#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness/pty.h"

using harness::Key;
using harness::Pty;

namespace {

// The terminal is as a shell wants it: lines edited, keys echoed.
void ExpectModesGivenBack(Pty& p) {
    termios t = p.Modes();
    EXPECT_TRUE(t.c_lflag & ECHO) << "echo is back";
    EXPECT_TRUE(t.c_lflag & ICANON) << "line editing is back";
    EXPECT_TRUE(t.c_iflag & ICRNL) << "Enter is a line end again";
}

TEST(Startup, ClearsTheScreenAndShowsTheBannerOnRow1) {
    Pty p({TOLVEX_PATH}, {.screenBefore = "old prompt $ tolvex\r\n"});
    ASSERT_TRUE(p.WaitForTextOnRow(1, "Tol-Vex"));
    harness::ExitStatus s = p.Wait();
    EXPECT_TRUE(s.exited) << s;
    EXPECT_EQ(p.Row(1).rfind("Tol-Vex", 0), 0u) << p.Dump();
    EXPECT_EQ(p.Screen().find("old prompt"), std::string::npos) << p.Dump();
    ExpectModesGivenBack(p);
    // The shell's prompt comes below the last text.
    auto [x, y] = p.Cursor();
    EXPECT_EQ(x, 1);
    EXPECT_NE(p.Row(y - 1), "") << p.Dump();
    EXPECT_EQ(p.Row(y), "") << p.Dump();
}

// Ends tolvex while it asks whether to overwrite an image file: by the keys a
// user presses and by the signals a system sends. The terminal is given back
// each time, and the program dies of the signal. A SIGPIPE comes when
// standard output is a pipe whose reader has gone (tolvex ... | head).
TEST(Startup, GivesTheTerminalBackOnEveryWayOut) {
    struct WayOut {
        const char* strName;
        int nSignal; // sent with kill, or 0
        const char* strKeys;
        int nDiesOf; // the signal it dies of, or 0 when it exits
    };
    const WayOut ways[] = {
        {"Ctrl-C", 0, "\x03", SIGINT},     {"SIGINT", SIGINT, "", SIGINT},
        {"SIGTERM", SIGTERM, "", SIGTERM}, {"SIGHUP", SIGHUP, "", SIGHUP},
        {"SIGQUIT", SIGQUIT, "", SIGQUIT}, {"SIGPIPE", SIGPIPE, "", SIGPIPE},
        {"the answer no", 0, "n", 0},
    };
    for (const WayOut& way : ways) {
        SCOPED_TRACE(way.strName);
        harness::TempDir dir;
        std::string strImage = dir / "old.dsk";
        harness::WriteFile(strImage, "an older image");
        Pty p({TOLVEX_PATH, "a:", strImage});
        ASSERT_TRUE(p.WaitForText("(Y/N)"));
        p.WaitForQuiet(100);
        EXPECT_FALSE(p.Modes().c_lflag & ECHO) << "no echo while it runs";
        if (way.nSignal) {
            p.Signal(way.nSignal);
        }
        if (*way.strKeys) {
            p.AnswerKey(way.strKeys);
        }
        harness::ExitStatus s = p.Wait();
        if (way.nDiesOf) {
            EXPECT_EQ(s.signal, way.nDiesOf) << s;
        } else {
            EXPECT_EQ(s.code, 1) << s;
        }
        ExpectModesGivenBack(p);
        EXPECT_EQ(harness::ReadFile(strImage), "an older image");
        // The question stays on the screen, the shell's prompt comes below it.
        EXPECT_GT(p.Cursor().second, 3) << p.Dump();
        EXPECT_EQ(p.Cursor().first, 1) << p.Dump();
    }
}

// Without memory for the image the program says so and stops, and leaves the
// screen as it was. AddressSanitizer cannot start under a small address-space
// limit, so this runs on the plain build only.
TEST(Startup, WithoutMemoryForTheImageSaysSoAndLeavesTheScreen) {
#ifdef TOLVEX_SANITIZED
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
    // The program's own start needs some address space, the image 800K more:
    // find a limit between the two.
    rlim_t nLimit = 0;
    harness::RunResult found;
    for (rlim_t n = 2u << 20; n <= 256u << 20 && nLimit == 0; n += 128u << 10) {
        harness::RunResult r = harness::Run({TOLVEX_PATH}, {}, {.addressSpaceLimit = n});
        if (r.status.exited && r.status.code == 1 && r.out.find("800K") != std::string::npos) {
            nLimit = n;
            found = r;
        } else if (r.status.exited && r.status.code == 0) {
            break; // enough for everything: the message cannot come
        }
    }
    ASSERT_NE(nLimit, 0u) << "no limit lets the program start without room for the image";
    EXPECT_EQ(found.out.find("Tol-Vex"), std::string::npos) << found.out;

    Pty p({TOLVEX_PATH}, {.addressSpaceLimit = nLimit, .screenBefore = "old prompt $ tolvex\r\n"});
    harness::ExitStatus s = p.Wait();
    EXPECT_EQ(s.code, 1) << s << "\n" << p.Dump();
    EXPECT_EQ(p.Row(1), "old prompt $ tolvex") << p.Dump();
    EXPECT_TRUE(p.WaitForText("800K"));
    EXPECT_EQ(p.Screen().find("Tol-Vex"), std::string::npos) << p.Dump();
    ExpectModesGivenBack(p);
#endif
}

// --version: the version on standard output and nothing else, exit 0, the
// terminal's screen as it was; without a terminal the same. Only the first
// argument asks for it.
TEST(Startup, VersionShowsTheVersionAndNothingElse) {
    const std::string strVersion = std::string("tolvex ") + TOLVEX_VERSION;
    for (std::vector<std::string> argv : {std::vector<std::string>{TOLVEX_PATH, "--version"},
                                          {TOLVEX_PATH, "--version", "a:", "new.dsk"}}) {
        harness::RunResult r = harness::Run(argv);
        EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status;
        EXPECT_EQ(r.out, strVersion + "\n");
        EXPECT_EQ(r.err, "");
    }
    Pty p({TOLVEX_PATH, "--version"}, {.screenBefore = "old prompt $ tolvex --version\r\n"});
    harness::ExitStatus s = p.Wait();
    EXPECT_TRUE(s.exited && s.code == 0) << s;
    EXPECT_EQ(p.Row(1), "old prompt $ tolvex --version") << p.Dump();
    EXPECT_EQ(p.Row(2), strVersion) << p.Dump();
    EXPECT_EQ(p.Row(3), "") << p.Dump();
    EXPECT_EQ(p.Cursor(), std::make_pair(1, 3)) << p.Dump();

    // Behind another argument it is no command but a name, here the source
    // without a destination.
    harness::RunResult r = harness::Run({TOLVEX_PATH, "-S", "3", "--version"});
    EXPECT_EQ(r.status.code, 1) << r.status;
    EXPECT_EQ(r.out.rfind("Tol-Vex " + std::string(TOLVEX_VERSION) + " - ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("You must specify both a source and a destination"), std::string::npos)
        << r.out;
}

// Standard output to a file: the banner and the help go there, and the
// terminal shows them as it would with standard output on it.
TEST(Startup, WithStandardOutputToAFileTheBannerGoesThere) {
    harness::TempDir dir;
    Pty p({TOLVEX_PATH}, {.stdoutFile = dir / "out.txt"});
    EXPECT_EQ(p.Wait().code, 0);
    EXPECT_EQ(p.Row(1).rfind("Tol-Vex", 0), 0u) << p.Dump();
    EXPECT_EQ(p.Row(4), "For more help, use --help") << p.Dump();
    std::string strOut = harness::ReadFile(dir / "out.txt");
    EXPECT_EQ(strOut.rfind("Tol-Vex", 0), 0u) << strOut;
    EXPECT_NE(strOut.find("\nFor more help, use --help\n"), std::string::npos) << strOut;
}

} // namespace
