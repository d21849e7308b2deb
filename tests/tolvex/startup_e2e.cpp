// Starting tolvex in a terminal: the screen it shows and the terminal it
// leaves behind.
#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>

#include "harness/pty.h"

using harness::Pty;

TEST(Startup, ClearsTheScreenAndShowsTheBannerOnRow1) {
    Pty p({TOLVEX_PATH}, {.screenBefore = "old prompt $ tolvex\r\n"});
    ASSERT_TRUE(p.WaitForTextOnRow(1, "Tol-Vex"));
    p.Wait();
    EXPECT_EQ(p.Row(1).rfind("Tol-Vex", 0), 0u) << p.Dump();
    EXPECT_EQ(p.Screen().find("old prompt"), std::string::npos) << p.Dump();
}
