// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The pty harness itself: the screen shows what a terminal would, however
// the program's output reaches the reader.
#include <gtest/gtest.h>

#include <string>

#include "harness/pty.h"

namespace {

struct Split {
    const char* first;  // written, then a pause in which the reader takes it in
    const char* second; // the rest
    const char* row1;   // the screen
    const char* row2;
};

// A character whose bytes come in two writes, as a busy machine or a slow
// serial line cuts a program's output.
TEST(Pty, ShowsACharacterWhoseBytesComeInTwoWrites) {
    const Split splits[] = {
        {"ab\\342", "\\226\\210\\r\\nxy", "ab█", "xy"},
        {"ab\\342\\226", "\\210\\r\\nxy", "ab█", "xy"},
        {"\\342", "\\226\\210 and more", "█ and more", "END"},
        {"caf\\303", "\\251\\r\\nxy", "café", "xy"},
        {"ab\\342\\226\\210", "\\342\\226\\210\\r\\nxy", "ab██", "xy"},
    };
    for (const Split& split : splits) {
        SCOPED_TRACE(split.first);
        std::string script = std::string("printf '") + split.first + "'; sleep 0.3; printf '" +
                             split.second + "'; printf '\\r\\nEND'; sleep 10";
        harness::Pty pty({"/bin/sh", "-c", script});
        ASSERT_TRUE(pty.WaitForText("END"));
        EXPECT_EQ(pty.Row(1), split.row1) << pty.Dump();
        EXPECT_EQ(pty.Row(2), split.row2) << pty.Dump();
    }
}

} // namespace
