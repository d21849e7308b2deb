// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The two help texts, line by line as the writer cuts them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/console_io.h"
#include "messages/help.h"
#include "messages/writer.h"

namespace {

// The lines of the output. The one-half glyph is byte 0xAB in the program's
// text; standard output may carry it as UTF-8.
std::vector<std::string> Lines(std::string strOut) {
    for (std::size_t n; (n = strOut.find("\xC2\xBD")) != std::string::npos;) {
        strOut.replace(n, 2, "\xAB");
    }
    std::vector<std::string> lines;
    std::size_t nStart = 0;
    for (std::size_t n; (n = strOut.find('\n', nStart)) != std::string::npos; nStart = n + 1) {
        lines.push_back(strOut.substr(nStart, n - nStart));
    }
    EXPECT_EQ(nStart, strOut.size());
    return lines;
}

const std::vector<std::string> SHORT_HELP_LINES = {
    "Usage: tolvex [commands] [SOURCE DESTINATION] [commands]",
    "Commands: -i, -infile, -o, -outfile, -S, -skip, -T, -trackskip, -H, -headskip",
    "For more help, use --help",
};

const std::vector<std::string> LONG_HELP_LINES = {
    "Usage: tolvex [commands] [SOURCE DESTINATION] [commands]",
    "Commands:",
    "  -i, --infile SOURCE",
    "  -o, --outfile DESTINATION",
    "  -S, -skip NS (1<=NS<=9, default=2)",
    "  -T, -trackskip NS (0<=NS<=9, default=2)",
    "  -H, -headskip NS (0<=NS<=9, default=1)",
    "",
    "SOURCE and DESTINATION are either filenames or paths:",
    "For example, to copy from 3\xAB floppy to .dsk file, the source should be the",
    "floppy drive (example a: or a:\\) and the destination should be the path and",
    "filename of the .dsk file you wish to create (example c:\\temp\\pop.dsk)",
    "",
    "You can specify the source and destination by either using the -i -o commands",
    "or by just including the source and destination filenames on the command line",
    "For example",
    "      TOLVEX -o c:\\temp\\pop.dsk -i a:",
    "and   TOLVEX a: c:\\temp\\pop.dsk",
    "are equivalent. If you are NOT using the -i -o commands (as in the second",
    "example above) then the first filename specified is the SOURCE and the second",
    "is the DESTINATION, and NO commands are allowed between the two filenames.",
    "Commands are allowed either before or after the filenames, however. When you",
    "ARE using -i -o commands, then other commands ARE allowed between the -i -o",
    // the pause
    "commands, and the order of the commands is unimportant.",
    "You must specify both a SOURCE and DESTINATION path. You can copy from a SAM",
    "disk to a .dsk file, or vice versa. Copying from one SAM disk to another is not",
    "currently supported.",
    "",
    "NH, NT and NS are all integers. Changing the values of these integers results",
    "in changing the values of various performance-related constants. The default",
    "settings should work adequately on most computers but, if you think performance",
    "is sluggish, you may wish to try changing some of these variables.",
};

} // namespace

TEST(Help, ShortTextIsThreeLines) {
    msg::PagedWriter writer;
    consoleio::Outcome o = consoleio::Run([&] { msg::ShowHelp(writer); });
    EXPECT_EQ(o.nStatus, 0);
    EXPECT_EQ(Lines(o.strOut), SHORT_HELP_LINES);
    EXPECT_EQ(writer.Row(), 3);
}

// One key for the one pause: it is taken, and the count after it is that
// of the nine lines behind the pause. A pause in another place would leave
// another count, a second pause would wait for a key that never comes.
TEST(Help, LongTextIs32LinesWithOnePause) {
    ASSERT_EQ(LONG_HELP_LINES.size(), 32u);
    msg::PagedWriter writer;
    consoleio::Outcome o = consoleio::Run([&] { msg::ShowMoreHelp(writer); }, " ");
    EXPECT_EQ(o.nStatus, 0);
    EXPECT_EQ(Lines(o.strOut), LONG_HELP_LINES);
    EXPECT_EQ(o.strKeysLeft, "") << "no pause";
    EXPECT_EQ(writer.Row(), 9) << "the pause comes before \"commands, and the order ...\"";
}

TEST(Help, PauseComesEarlierAfterEarlierLines) {
    msg::PagedWriter writer(23);
    consoleio::Outcome o = consoleio::Run([&] { msg::ShowHelp(writer); }, "x");
    EXPECT_EQ(o.nStatus, 0);
    EXPECT_EQ(o.strKeysLeft, "") << "no pause";
    EXPECT_EQ(Lines(o.strOut), SHORT_HELP_LINES);
    EXPECT_EQ(writer.Row(), 3) << "the pause comes before the first line";
}
