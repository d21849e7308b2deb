// Endpoint resolution: which name is the floppy drive, the direction, the
// drive number, the questions and refusals, and the image file opened.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline/child.h"
#include "cmdline/commands.h"
#include "cmdline/endpoints.h"
#include "image/dskfile.h"

namespace {

struct Case {
    std::string strSource, strDestination;
    std::string strKeys;    // typed at the question, if one comes
    int nStatus;            // how the child ends
    std::string strSettled; // direction|SAM drive|working drive|source|destination|open
    std::string strOut;
};

// Resolves the two names in a directory holding pop.dsk, in a child, and
// reports on standard error what was settled when ValidateParameters
// returns.
void Check(const Case& c) {
    SCOPED_TRACE("[" + c.strSource + "] [" + c.strDestination + "]");
    child::TempDir dir;
    const std::string strOld = "old image";
    FILE* f = fopen((dir / "pop.dsk").c_str(), "wb");
    fputs(strOld.c_str(), f);
    fclose(f);
    child::Child run(
        [&] {
            strcpy(strSource, c.strSource.c_str());
            strcpy(strDestination, c.strDestination.c_str());
            ValidateParameters();
            fprintf(stderr, "%d|%d|%d|%s|%s|%s", fTransferDirection, nSAMDrive, nWorkingDrive,
                    strSource, strDestination, dskfile != nullptr ? "open" : "closed");
        },
        dir.path());
    if (!c.strKeys.empty()) {
        ASSERT_TRUE(run.WaitForOutput("(Y/N)\n"));
        run.Type(c.strKeys);
    }
    run.CloseKeys();
    child::Ending e = run.Wait();
    EXPECT_EQ(e.code, c.nStatus) << e << "\n" << run.Err();
    EXPECT_EQ(run.Err(), c.strSettled);
    EXPECT_EQ(run.Out(), c.strOut);
    // Nothing but opening ever touches a file: pop.dsk is as it was, and
    // nothing new is left behind.
    EXPECT_EQ(child::ReadWhole(dir / "pop.dsk"), strOld);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"pop.dsk"});
}

// A Linux working directory starts with "/", which is no drive letter.
const std::string W = std::to_string('/' - 'A');

const char strNoFloppy[] = "SAM-format disk path appears to be a non-floppy drive path\n"
                           "Are you sure this is correct? (Y/N)\n\n";

} // namespace

TEST(ValidateParameters, DirectionDriveAndAnnouncement) {
    const Case cases[] = {
        // The drive name is upper-cased; the image file's path is kept as
        // typed, since Linux file names are case-sensitive.
        {"a:", R"(c:\temp\pop.dsk)", "", 0, "1|0|" + W + R"(|A:|c:\temp\pop.dsk|open)",
         "Attempting to copy from A: to c:\\temp\\pop.dsk...\n"},
        {"pop.dsk", R"(b:\)", "", 0, "2|1|" + W + R"(|pop.dsk|B:\|open)",
         "Attempting to copy from pop.dsk to B:\\...\n"},
        {"A:", "new.dsk", "", 0, "1|0|" + W + "|A:|new.dsk|open",
         "Attempting to copy from A: to new.dsk...\n"},
        {"a:", "new.dsk", "", 0, "1|0|" + W + "|A:|new.dsk|open",
         "Attempting to copy from A: to new.dsk...\n"},
        {"pop.dsk", "b:/", "", 0, "2|1|" + W + "|pop.dsk|B:/|open",
         "Attempting to copy from pop.dsk to B:/...\n"},
        {"a:/", "x:y.dsk", "", 0, "1|0|" + W + "|A:/|x:y.dsk|open",
         "Attempting to copy from A:/ to x:y.dsk...\n"},
        // A drive above B: asks first.
        {"d:", "new.dsk", "y", 0, "1|3|" + W + "|D:|new.dsk|open",
         std::string(strNoFloppy) + "Yes\nAttempting to copy from D: to new.dsk...\n"},
        {"pop.dsk", "z:",
         "\r\x1b"
         "5qY",
         0, "2|25|" + W + "|pop.dsk|Z:|open",
         std::string(strNoFloppy) + "Yes\nAttempting to copy from pop.dsk to Z:...\n"},
        {"d:", "new.dsk", "n", 1, "", std::string(strNoFloppy) + "No\n"},
        {"pop.dsk", "c:", "N", 1, "", std::string(strNoFloppy) + "No\n"},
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
    const Case cases[] = {
        {"", "pop.dsk", "", 1, "", strEmpty},
        {"a:", "", "", 1, "", strEmpty},
        {"", "", "", 1, "", strEmpty},
        {"a:", "b:", "", 1, "", strBoth},
        {"a:", "c:", "", 1, "", strBoth},
        {"pop.dsk", "new.dsk", "", 1, "", strEither},
        {"a:x", "pop.dsk", "", 1, "", strEither},
        {R"(a:\\)", "pop.dsk", "", 1, "", strEither},
        {"a:/x", "pop.dsk", "", 1, "", strEither},
        {"a", "pop.dsk", "", 1, "", strEither},
        {":", "pop.dsk", "", 1, "", strEither},
        // A drive name must start with a letter; nothing else names a
        // floppy drive, and nothing is asked or opened.
        {"1:", "new.dsk", "", 1, "",
         "\n. The floppy disk drive must be named by a letter (example A:) : 1:\n\n"},
        {"pop.dsk", "[:", "", 1, "",
         "\n. The floppy disk drive must be named by a letter (example A:) : [:\n\n"},
        {"@:", "new.dsk", "", 1, "",
         "\n. The floppy disk drive must be named by a letter (example A:) : @:\n\n"},
        {"~:", "new.dsk", "", 1, "",
         "\n. The floppy disk drive must be named by a letter (example A:) : ~:\n\n"},
        {"missing.dsk", "a:", "", 1, "",
         "Attempting to copy from missing.dsk to A:...\nCould not open source .dsk file.\n"},
        {"a:", "nodir/new.dsk", "", 1, "",
         "Attempting to copy from A: to nodir/new.dsk...\nCould not create/open .dsk file.\n"},
        {"a:", "pop.dsk/new.dsk", "", 1, "",
         "Attempting to copy from A: to pop.dsk/new.dsk...\nCould not create/open .dsk file.\n"},
        {"a:", ".", "y", 1, "",
         "Attempting to copy from A: to ....\nDestination .dsk file already exists. Overwrite? "
         "(Y/N)\nYes\nCould not create/open .dsk file.\n"},
        // An existing image: asked before it is replaced; no leaves it.
        {"a:", "pop.dsk", "n", 1, "",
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
    child::TempDir dir;
    child::Result r = child::Run(
        [] {
            strcpy(strSource, "\xE9:");
            strcpy(strDestination, "new.dsk");
            ValidateParameters();
        },
        dir.path());
    EXPECT_EQ(r.ending.code, 1);
    EXPECT_EQ(r.out.rfind("\n. The floppy disk drive must be named by a letter (example A:) : ", 0),
              0u)
        << r.out;
    EXPECT_EQ(r.out.find("Attempting"), std::string::npos);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{});
}
