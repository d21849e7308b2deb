// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The short and the long help texts, each written whole through the paged
// writer. The "\xAB" is the one-half glyph of code page 437.
#include "messages/help.h"

#include "messages/writer.h"

namespace msg {

// The last line has no line end because putslj adds one; a trailing "\n" would print an extra
// empty row. Each of the three lines fits in 80 columns, so none is cut.
static const char strShortHelp[] =
    "Usage: tolvex [commands] [SOURCE DESTINATION] [commands]\n"
    "Commands: -i, -infile, -o, -outfile, -S, -skip, -T, -trackskip, -H, -headskip\n"
    "For more help, use --help";

// Paragraphs are single long lines that putslj cuts at blanks; a "\n" stands only where a row must
// end, and a doubled one gives an empty row. The literal is split after "\xAB" since a hex escape
// takes in every hex digit that follows it.
static const char strLongHelp[] =
    "Usage: tolvex [commands] [SOURCE DESTINATION] [commands]\n"
    "Commands:\n"
    "  -i, --infile SOURCE\n"
    "  -o, --outfile DESTINATION\n"
    "  -S, -skip NS (1<=NS<=9, default=2)\n"
    "  -T, -trackskip NS (0<=NS<=9, default=2)\n"
    "  -H, -headskip NS (0<=NS<=9, default=1)\n"
    "\n"
    "SOURCE and DESTINATION are either filenames or paths:\n"
    "For example, to copy from 3\xAB"
    " floppy to .dsk file, the source should be the floppy drive (example a: or a:\\) and "
    "the destination should be the path and filename of the .dsk file you wish to create "
    "(example c:\\temp\\pop.dsk)\n"
    "\n"
    "You can specify the source and destination by either using the -i -o commands or by just "
    "including the source and destination filenames on the command line\n"
    "For example\n"
    "      TOLVEX -o c:\\temp\\pop.dsk -i a:\n"
    "and   TOLVEX a: c:\\temp\\pop.dsk\n"
    "are equivalent. If you are NOT using the -i -o commands (as in the second example above) "
    "then the first filename specified is the SOURCE and the second is the DESTINATION, and NO "
    "commands are allowed between the two filenames. Commands are allowed either before or "
    "after the filenames, however. When you ARE using -i -o commands, then other commands ARE "
    "allowed between the -i -o commands, and the order of the commands is unimportant.\n"
    "You must specify both a SOURCE and DESTINATION path. You can copy from a SAM disk to a .dsk "
    "file, or vice versa. Copying from one SAM disk to another is not currently supported.\n"
    "\n"
    "NH, NT and NS are all integers. Changing the values of these integers results in changing "
    "the values of various performance-related constants. The default settings should work "
    "adequately on most computers but, if you think performance is sluggish, you may wish to "
    "try changing some of these variables.";

// Adds three rows to the writer's running count: from 21, the pause comes before the third.
void ShowHelp(PagedWriter& writer) {
    writer.putslj(strShortHelp);
}

// The text takes more than 23 rows, so even a fresh writer stops at "[more]" on the way. That wait
// throws a Failure when no key can come, leaving the rest unwritten.
void ShowMoreHelp(PagedWriter& writer) {
    writer.putslj(strLongHelp);
}

} // namespace msg
