// The argument parser: which settings and names each command line gives,
// and what a user sees and gets back when it is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmdline/child.h"
#include "cmdline/commands.h"
#include "cmdline/endpoints.h"

namespace {

const char strShortHelp[] =
    "Usage: tolvex [commands] [SOURCE DESTINATION] [commands]\n"
    "Commands: -i, -infile, -o, -outfile, -S, -skip, -T, -trackskip, -H, -headskip\n"
    "For more help, use --help\n";

// Parses the arguments in a fresh directory, in a child. When the parser
// returns, the child reports what it settled on standard error: the three
// settings, the two names and the direction.
child::Result Parse(const std::vector<std::string>& args) {
    child::TempDir dir;
    child::Result r = child::RunPressingKeys(
        [&] {
            std::vector<char*> argv;
            std::string strProgram = "tolvex";
            argv.push_back(strProgram.data());
            for (const std::string& s : args) {
                argv.push_back(const_cast<char*>(s.c_str()));
            }
            argv.push_back(nullptr);
            ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
            fprintf(stderr, "%d %d %d|%s|%s|%d", nSectorSkip, nTrackInSectorSkip,
                    nHeadChangeSectorSkip, strSource, strDestination, fTransferDirection);
        },
        dir.path());
    // Whatever happened, a run that was only parsed leaves nothing behind.
    EXPECT_EQ(dir.Names(), std::vector<std::string>{}) << "files left behind";
    return r;
}

std::string Repeat(std::size_t n, char c) {
    return std::string(n, c);
}

} // namespace

TEST(ParseCommandLine, SettingsAndNames) {
    struct {
        std::vector<std::string> args;
        std::string strSettled; // settings|source|destination|direction
        std::string strOut;
    } const cases[] = {
        {{"a:", R"(c:\temp\pop.dsk)"},
         R"(2 2 1|A:|c:\temp\pop.dsk|1)",
         "Attempting to copy from A: to c:\\temp\\pop.dsk...\n"},
        {{"-o", R"(c:\temp\pop.dsk)", "-i", "a:"},
         R"(2 2 1|A:|c:\temp\pop.dsk|1)",
         "Attempting to copy from A: to c:\\temp\\pop.dsk...\n"},
        {{"-S", "3", "-T", "0", "a:", "pop.dsk"},
         "3 0 1|A:|pop.dsk|1",
         "Attempting to copy from A: to pop.dsk...\n"},
        {{"a:", "pop.dsk", "-H", "2"},
         "2 2 2|A:|pop.dsk|1",
         "Attempting to copy from A: to pop.dsk...\n"},
        {{"-skip", "9", "-trackskip", "9", "-headskip", "0", "b:", "pop.dsk"},
         "9 9 0|B:|pop.dsk|1",
         "Attempting to copy from B: to pop.dsk...\n"},
        {{"-S", "3", "-S", "4", "a:", "pop.dsk"},
         "4 2 1|A:|pop.dsk|1",
         "Attempting to copy from A: to pop.dsk...\n"},
        {{"-o", "pop.dsk", "a:"},
         "2 2 1|A:|pop.dsk|1",
         "Attempting to copy from A: to pop.dsk...\n"},
        {{"-o", "x.dsk", "a:", "y.dsk"},
         "2 2 1|A:|y.dsk|1",
         "Attempting to copy from A: to y.dsk...\n"},
        {{"-outfile", "-i", "-infile", "a:"},
         "2 2 1|A:|-i|1",
         "Attempting to copy from A: to -i...\n"},
        {{"a:", "pop.dsk", "extra"},
         "2 2 1|A:|pop.dsk|1",
         "\n. Unknown command : extra\n\nAttempting to copy from A: to pop.dsk...\n"},
        {{"-T", "abc", "a:", "pop.dsk"},
         "2 0 1|A:|pop.dsk|1",
         "Attempting to copy from A: to pop.dsk...\n"},
        {{"-S", "3x", "-H", " \t+7", "-T", "-0", "a:", "pop.dsk"},
         "3 0 7|A:|pop.dsk|1",
         "Attempting to copy from A: to pop.dsk...\n"},
        {{"-T", "-H", "a:", "pop.dsk"},
         "2 0 1|A:|pop.dsk|1",
         "Attempting to copy from A: to pop.dsk...\n"},
        {{"-o", "", "-o", "pop.dsk", "a:"},
         "2 2 1|A:|pop.dsk|1",
         "Attempting to copy from A: to pop.dsk...\n"},
        // The shell has already expanded the arguments: "@name" is a name.
        {{"a:", "@pop.dsk"}, "2 2 1|A:|@pop.dsk|1", "Attempting to copy from A: to @pop.dsk...\n"},
        // A name of 2,047 characters is taken whole (the system then finds
        // it too long for a file name).
        {{"a:", Repeat(2047, 'n')},
         "",
         "Attempting to copy from A: to " + Repeat(2047, 'n') +
             "...\nCould not create/open .dsk file.\n"},
    };
    for (const auto& c : cases) {
        std::string strArgs;
        for (const std::string& s : c.args) {
            strArgs += "[" + s.substr(0, 20) + "] ";
        }
        SCOPED_TRACE(strArgs);
        child::Result r = Parse(c.args);
        EXPECT_EQ(r.ending.code, c.strSettled.empty() ? 1 : 0) << r.err;
        EXPECT_EQ(r.err, c.strSettled);
        EXPECT_EQ(r.out, c.strOut);
    }
}

// What the user sees when the parser stops, and the status it stops with.
TEST(ParseCommandLine, RefusalsAndHelp) {
    struct {
        std::vector<std::string> args;
        int nStatus;
        std::string strOut;
    } const cases[] = {
        {{}, 0, strShortHelp},
        {{"-h"}, 0, strShortHelp},
        {{"-help"}, 0, strShortHelp},
        {{"/?"}, 0, strShortHelp},
        {{"-?"}, 0, strShortHelp},
        {{"?"}, 0, strShortHelp},
        {{"a:", "pop.dsk", "-h", "-S", "0"}, 0, strShortHelp},
        {{"-S", "0", "-h"}, 1, "\n. Sector Skip must be between 1 and 9 inclusive\n\n"},
        {{"a:", "-S", "3", "pop.dsk"},
         1,
         "\n. Destination Filename expected but command found instead : -S\n\n"},
        {{"a:", "-o", "pop.dsk"},
         1,
         "\n. Destination Filename expected but command found instead : -o\n\n"},
        {{"a:", "-h"}, 1, "\n. Destination Filename expected but command found instead : -h\n\n"},
        {{"a:", "--help"},
         1,
         "\n. Destination Filename expected but command found instead : --help\n\n"},
        {{"-i", "a:", "pop.dsk"},
         1,
         "You must specify both a source and a destination filename or path!\n"},
        {{"-S"}, 1, "\n. Sector Skip parameter must have a value (1-9)\n\n"},
        {{"a:", "pop.dsk", "-T"},
         1,
         "\n. Track-In Sector Skip parameter must have a value (0-9)\n\n"},
        {{"-headskip"}, 1, "\n. Head-Change Sector Skip parameter must have a value (0-9)\n\n"},
        {{"-i"}, 1, "\n. Source File Name or Location parameter must have a value (a string)\n\n"},
        {{"a:", "pop.dsk", "-outfile"},
         1,
         "\n. Destination File Name or Location parameter must have a value (a string)\n\n"},
        {{"-S", "0", "a:", "pop.dsk"}, 1, "\n. Sector Skip must be between 1 and 9 inclusive\n\n"},
        {{"-S", "10", "a:", "pop.dsk"}, 1, "\n. Sector Skip must be between 1 and 9 inclusive\n\n"},
        {{"-T", "-1", "a:", "pop.dsk"},
         1,
         "\n. Track-In Sector Skip must be between 0 and 9 inclusive\n\n"},
        {{"-H", "10", "a:", "pop.dsk"},
         1,
         "\n. Head-Change Sector Skip must be between 0 and 9 inclusive\n\n"},
        // Beyond the 32-bit range: the largest (smallest) 32-bit integer,
        // never the value cut to 32 bits (4294967298 would give 2).
        {{"-S", "12345678901", "a:", "pop.dsk"},
         1,
         "\n. Sector Skip must be between 1 and 9 inclusive\n\n"},
        {{"-S", "4294967298", "a:", "pop.dsk"},
         1,
         "\n. Sector Skip must be between 1 and 9 inclusive\n\n"},
        {{"-S", "-4294967295", "a:", "pop.dsk"},
         1,
         "\n. Sector Skip must be between 1 and 9 inclusive\n\n"},
        {{"-s", "3", "a:", "pop.dsk"},
         1,
         "\n. Unknown command : a:\n\n\n. Unknown command : pop.dsk\n\n"
         "\n. Either the destination or source filename MUST be the floppy disk drive\n"
         "letter (example A:)\n\n"},
        {{"--infile", "a:", "pop.dsk"},
         1,
         "\n. Unknown command : pop.dsk\n\nAttempting to copy from --infile to A:...\n"
         "Could not open source .dsk file.\n"},
        // Too long a name is refused whole, never cut to another name.
        {{"a:", Repeat(2048, 'n')},
         1,
         "\n. Destination File Name or Location is longer than 2047 characters\n\n"},
        {{Repeat(5000, 'n'), "a:"},
         1,
         "\n. Source File Name or Location is longer than 2047 characters\n\n"},
        {{"-o", Repeat(2048, 'n'), "a:"},
         1,
         "\n. Destination File Name or Location is longer than 2047 characters\n\n"},
    };
    for (const auto& c : cases) {
        std::string strArgs;
        for (const std::string& s : c.args) {
            strArgs += "[" + s.substr(0, 20) + "] ";
        }
        SCOPED_TRACE(strArgs);
        child::Result r = Parse(c.args);
        EXPECT_EQ(r.ending.code, c.nStatus) << r.err;
        EXPECT_EQ(r.out, c.strOut);
        EXPECT_EQ(r.err, "") << "the parser returned";
    }
}

TEST(ParseCommandLine, LongHelp) {
    child::Result r = Parse({"-S", "3", "--help", "-S", "0"});
    EXPECT_EQ(r.ending.code, 0);
    EXPECT_EQ(r.out.substr(0, 67),
              "Usage: tolvex [commands] [SOURCE DESTINATION] [commands]\nCommands:\n");
    EXPECT_NE(r.out.find("\nis sluggish, you may wish to try changing some of these variables.\n"),
              std::string::npos);
}

TEST(CommandTable, SixteenCommandsInOrder) {
    const std::vector<std::pair<std::string, int>> expected = {
        {"-S", 1}, {"-skip", 1},   {"-T", 2}, {"-trackskip", 2}, {"-H", 3}, {"-headskip", 3},
        {"-i", 4}, {"-infile", 4}, {"-o", 5}, {"-outfile", 5},   {"-h", 9}, {"-help", 9},
        {"/?", 9}, {"-?", 9},      {"?", 9},  {"--help", 10},
    };
    std::vector<std::pair<std::string, int>> table;
    for (int i = 0; strCommandList[i] != nullptr; ++i) {
        table.emplace_back(strCommandList[i], nCommandIDs[i]);
    }
    EXPECT_EQ(table, expected);
}
