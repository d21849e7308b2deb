// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Endpoint resolution: which name is the floppy drive, the direction, the
// drive number, the questions and refusals, and the image file opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/endpoints.h"
#include "cmdline/settings.h"
#include "harness/files.h"
#include "image/dskfile.h"
#include "messages/console_io.h"

namespace {

struct Case {
    std::string strSource, strDestination;
    std::string strKeys;    // the answers typed at the question, if one comes
    std::string strForm;    // the run's failure, or "returned"
    std::string strSettled; // direction|SAM drive|source|destination; empty when refused
    std::string strOut;
};

// Resolves the two names in a directory holding pop.dsk, and checks what
// was settled and shown. Nothing but opening ever touches a file: pop.dsk
// is as it was, and once the image file object has gone without being
// closed, nothing new is left behind.
void Check(const Case& c) {
    SCOPED_TRACE("[" + c.strSource + "] [" + c.strDestination + "]");
    harness::TempDir dir;
    const std::string strOld = "old image";
    harness::WriteFile(dir / "pop.dsk", strOld);
    std::string strSettled;
    consoleio::Outcome o;
    {
        consoleio::WorkingDirectory cwd(dir.Path());
        o = consoleio::Run(
            [&] {
                cmdline::Settings settings{.strSource = c.strSource,
                                           .strDestination = c.strDestination};
                image::DskFile dskFile;
                cmdline::ValidateParameters(settings, dskFile);
                EXPECT_TRUE(dskFile.IsOpen());
                strSettled = std::to_string(static_cast<int>(settings.fTransferDirection)) + "|" +
                             std::to_string(settings.nSAMDrive) + "|" + settings.strSource + "|" +
                             settings.strDestination;
            },
            c.strKeys);
    }
    EXPECT_EQ(consoleio::FormOf(o), c.strForm);
    EXPECT_EQ(o.nStatus, c.strForm == "returned" ? 0 : 1);
    EXPECT_EQ(strSettled, c.strSettled);
    EXPECT_EQ(o.strOut, c.strOut);
    EXPECT_EQ(o.strKeysLeft, "") << "a question was not asked";
    EXPECT_EQ(harness::ReadFile(dir / "pop.dsk"), strOld);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"pop.dsk"});
}

const char strNoFloppy[] = "SAM-format disk path appears to be a non-floppy drive path\n"
                           "Are you sure this is correct? (Y/N)\n\n";

} // namespace

TEST(ValidateParameters, DirectionDriveAndAnnouncement) {
    const Case cases[] = {
        // The drive name is upper-cased; the image file's path is kept as
        // typed, since Linux file names are case-sensitive.
        {"a:", R"(c:\temp\pop.dsk)", "", "returned", R"(1|0|A:|c:\temp\pop.dsk)",
         "Attempting to copy from A: to c:\\temp\\pop.dsk...\n"},
        {"pop.dsk", R"(b:\)", "", "returned", R"(2|1|pop.dsk|B:\)",
         "Attempting to copy from pop.dsk to B:\\...\n"},
        {"A:", "new.dsk", "", "returned", "1|0|A:|new.dsk",
         "Attempting to copy from A: to new.dsk...\n"},
        {"a:", "new.dsk", "", "returned", "1|0|A:|new.dsk",
         "Attempting to copy from A: to new.dsk...\n"},
        {"pop.dsk", "b:/", "", "returned", "2|1|pop.dsk|B:/",
         "Attempting to copy from pop.dsk to B:/...\n"},
        {"a:/", "x:y.dsk", "", "returned", "1|0|A:/|x:y.dsk",
         "Attempting to copy from A:/ to x:y.dsk...\n"},
        // A drive above B: asks first; keys that are no answer are passed
        // over.
        {"d:", "new.dsk", "y", "returned", "1|3|D:|new.dsk",
         std::string(strNoFloppy) + "Yes\nAttempting to copy from D: to new.dsk...\n"},
        {"pop.dsk", "z:",
         "\r\x1b"
         "5qY",
         "returned", "2|25|pop.dsk|Z:",
         std::string(strNoFloppy) + "Yes\nAttempting to copy from pop.dsk to Z:...\n"},
        {"d:", "new.dsk", "n", "nothing", "", std::string(strNoFloppy) + "No\n"},
        {"pop.dsk", "c:", "N", "nothing", "", std::string(strNoFloppy) + "No\n"},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(ValidateParameters, RefusalsInTheirOrder) {
    const std::string strEither = "\n. Either the destination or source filename MUST be the "
                                  "floppy disk drive\nletter (example A:)\n\n";
    const std::string strBoth = "\n. Copying from one sam disk to another has not been "
                                "implemented yet (sorry)\n\n";
    const std::string strEmpty =
        "You must specify both a source and a destination filename or path!\n";
    const std::string strLong(2047, 'n');
    const Case cases[] = {
        {"", "pop.dsk", "", "text", "", strEmpty},
        {"a:", "", "", "text", "", strEmpty},
        {"", "", "", "text", "", strEmpty},
        {"a:", "b:", "", "error line", "", strBoth},
        {"a:", "c:", "", "error line", "", strBoth},
        {"pop.dsk", "new.dsk", "", "error line", "", strEither},
        {"a:x", "pop.dsk", "", "error line", "", strEither},
        {R"(a:\\)", "pop.dsk", "", "error line", "", strEither},
        {"a:/x", "pop.dsk", "", "error line", "", strEither},
        {"a", "pop.dsk", "", "error line", "", strEither},
        {":", "pop.dsk", "", "error line", "", strEither},
        // A drive name must start with a letter; nothing else names a
        // floppy drive, and nothing is asked or opened.
        {"1:", "new.dsk", "", "error line", "",
         "\n. The floppy disk drive must be named by a letter (example A:) : 1:\n\n"},
        {"pop.dsk", "[:", "", "error line", "",
         "\n. The floppy disk drive must be named by a letter (example A:) : [:\n\n"},
        {"@:", "new.dsk", "", "error line", "",
         "\n. The floppy disk drive must be named by a letter (example A:) : @:\n\n"},
        {"~:", "new.dsk", "", "error line", "",
         "\n. The floppy disk drive must be named by a letter (example A:) : ~:\n\n"},
        {"missing.dsk", "a:", "", "text", "",
         "Attempting to copy from missing.dsk to A:...\nCould not open source .dsk file.\n"
         "missing.dsk: No such file or directory\n"},
        {"a:", "nodir/new.dsk", "", "text", "",
         "Attempting to copy from A: to nodir/new.dsk...\nCould not create/open .dsk file.\n"
         "nodir/new.dsk: No such file or directory\n"},
        {"a:", "pop.dsk/new.dsk", "", "text", "",
         "Attempting to copy from A: to pop.dsk/new.dsk...\nCould not create/open .dsk file.\n"
         "pop.dsk/new.dsk: Not a directory\n"},
        // The longest name the command line takes is too long for a file.
        {"a:", strLong, "", "text", "",
         "Attempting to copy from A: to " + strLong + "...\nCould not create/open .dsk file.\n" +
             strLong + ": File name too long\n"},
        // A directory cannot take the image: refused before the question.
        {"a:", ".", "", "text", "",
         "Attempting to copy from A: to ....\nCould not create/open .dsk file.\n"
         ".: Is a directory\n"},
        // An existing image: asked before it is replaced; no leaves it.
        {"a:", "pop.dsk", "n", "nothing", "",
         "Attempting to copy from A: to pop.dsk...\nDestination .dsk file already exists. "
         "Overwrite? (Y/N)\nNo\n"},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

// A byte above 127 gives a drive index below 0: no drive either. (Standard
// output may show the byte as its code page glyph, in UTF-8.)
TEST(ValidateParameters, ByteAbove127NamesNoDrive) {
    harness::TempDir dir;
    consoleio::WorkingDirectory cwd(dir.Path());
    consoleio::Outcome o = consoleio::Run([] {
        cmdline::Settings settings{.strSource = "\xE9:", .strDestination = "new.dsk"};
        image::DskFile dskFile;
        cmdline::ValidateParameters(settings, dskFile);
    });
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->strMessage,
              "The floppy disk drive must be named by a letter (example A:)");
    EXPECT_EQ(o.failure->strArgument, "\xE9:");
    EXPECT_EQ(o.strOut.find("Attempting"), std::string::npos);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{});
}
