// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The argument parser: which settings and names each command line gives,
// what it asks for, and what a user sees when it is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/commands.h"
#include "cmdline/settings.h"
#include "messages/console_io.h"

namespace {

// What the parser settled: the three settings, the two names and what to do.
std::string Describe(const cmdline::Settings& s) {
    const char* strAction = s.fAction == cmdline::Action::Copy        ? "copy"
                            : s.fAction == cmdline::Action::ShortHelp ? "help"
                                                                      : "long help";
    return std::to_string(s.skip.nSectorSkip) + " " + std::to_string(s.skip.nTrackInSectorSkip) +
           " " + std::to_string(s.skip.nHeadChangeSectorSkip) + "|" + s.strSource + "|" +
           s.strDestination + "|" + strAction;
}

struct Parsed {
    consoleio::Outcome outcome;
    std::string strSettled; // empty when refused
};

// Parses the arguments behind the program's name, as main does.
Parsed Parse(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string strProgram = "tolvex";
    argv.push_back(strProgram.data());
    for (const std::string& s : args) {
        argv.push_back(const_cast<char*>(s.c_str()));
    }
    argv.push_back(nullptr);
    Parsed p;
    p.outcome = consoleio::Run([&] {
        p.strSettled =
            Describe(cmdline::ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data()));
    });
    return p;
}

std::string Repeat(std::size_t n, char c) {
    return std::string(n, c);
}

std::string Trace(const std::vector<std::string>& args) {
    std::string strArgs;
    for (const std::string& s : args) {
        strArgs += "[" + s.substr(0, 20) + "] ";
    }
    return strArgs;
}

} // namespace

TEST(ParseCommandLine, SettingsNamesAndHelp) {
    struct {
        std::vector<std::string> args;
        std::string strSettled; // settings|source|destination|what to do
        std::string strOut = "";
    } const cases[] = {
        {{}, "2 2 1|||help"},
        {{"a:", R"(c:\temp\pop.dsk)"}, R"(2 2 1|a:|c:\temp\pop.dsk|copy)"},
        {{"-o", R"(c:\temp\pop.dsk)", "-i", "a:"}, R"(2 2 1|a:|c:\temp\pop.dsk|copy)"},
        {{"-S", "3", "-T", "0", "a:", "pop.dsk"}, "3 0 1|a:|pop.dsk|copy"},
        {{"a:", "pop.dsk", "-H", "2"}, "2 2 2|a:|pop.dsk|copy"},
        {{"-skip", "9", "-trackskip", "9", "-headskip", "0", "b:", "pop.dsk"},
         "9 9 0|b:|pop.dsk|copy"},
        {{"-S", "3", "-S", "4", "a:", "pop.dsk"}, "4 2 1|a:|pop.dsk|copy"},
        {{"-o", "pop.dsk", "a:"}, "2 2 1|a:|pop.dsk|copy"},
        {{"-o", "x.dsk", "a:", "y.dsk"}, "2 2 1|a:|y.dsk|copy"},
        {{"-outfile", "-i", "-infile", "a:"}, "2 2 1|a:|-i|copy"},
        // A third name is passed over with a message.
        {{"a:", "pop.dsk", "extra"}, "2 2 1|a:|pop.dsk|copy", "\n. Unknown command : extra\n\n"},
        {{"-T", "abc", "a:", "pop.dsk"}, "2 0 1|a:|pop.dsk|copy"},
        {{"-S", "3x", "-H", " \t+7", "-T", "-0", "a:", "pop.dsk"}, "3 0 7|a:|pop.dsk|copy"},
        {{"-T", "-H", "a:", "pop.dsk"}, "2 0 1|a:|pop.dsk|copy"},
        {{"-o", "", "-o", "pop.dsk", "a:"}, "2 2 1|a:|pop.dsk|copy"},
        // "-i" replaces the source; the destination stays empty.
        {{"-i", "a:", "pop.dsk"}, "2 2 1|pop.dsk||copy"},
        // -s is no command: two names, then two unknown commands.
        {{"-s", "3", "a:", "pop.dsk"},
         "2 2 1|-s|3|copy",
         "\n. Unknown command : a:\n\n\n. Unknown command : pop.dsk\n\n"},
        {{"--infile", "a:", "pop.dsk"},
         "2 2 1|--infile|a:|copy",
         "\n. Unknown command : pop.dsk\n\n"},
        // The shell has already expanded the arguments: "@name" is a name.
        {{"a:", "@pop.dsk"}, "2 2 1|a:|@pop.dsk|copy"},
        // A name of 2,047 characters is taken whole.
        {{"a:", Repeat(2047, 'n')}, "2 2 1|a:|" + Repeat(2047, 'n') + "|copy"},
        // Help ends the parse where it stands: nothing behind it is looked at.
        {{"-h"}, "2 2 1|||help"},
        {{"-help"}, "2 2 1|||help"},
        {{"/?"}, "2 2 1|||help"},
        {{"-?"}, "2 2 1|||help"},
        {{"?"}, "2 2 1|||help"},
        {{"a:", "pop.dsk", "-h", "-S", "0"}, "2 2 1|a:|pop.dsk|help"},
        {{"-S", "3", "--help", "-S", "0"}, "3 2 1|||long help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Trace(c.args));
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.outcome.nStatus, 0) << p.outcome.strOut;
        EXPECT_EQ(p.strSettled, c.strSettled);
        EXPECT_EQ(p.outcome.strOut, c.strOut);
    }
}

// What the user sees when the parser refuses, always an error line and
// status 1; messages shown before it stay.
TEST(ParseCommandLine, Refusals) {
    struct {
        std::vector<std::string> args;
        std::string strOut;
    } const cases[] = {
        {{"-S", "0", "-h"}, "\n. Sector Skip must be between 1 and 9 inclusive\n\n"},
        {{"a:", "-S", "3", "pop.dsk"},
         "\n. Destination Filename expected but command found instead : -S\n\n"},
        {{"a:", "-o", "pop.dsk"},
         "\n. Destination Filename expected but command found instead : -o\n\n"},
        {{"a:", "-h"}, "\n. Destination Filename expected but command found instead : -h\n\n"},
        {{"a:", "--help"},
         "\n. Destination Filename expected but command found instead : --help\n\n"},
        {{"-S"}, "\n. Sector Skip parameter must have a value (1-9)\n\n"},
        {{"a:", "pop.dsk", "-T"}, "\n. Track-In Sector Skip parameter must have a value (0-9)\n\n"},
        {{"-headskip"}, "\n. Head-Change Sector Skip parameter must have a value (0-9)\n\n"},
        {{"-i"}, "\n. Source File Name or Location parameter must have a value (a string)\n\n"},
        {{"a:", "pop.dsk", "-outfile"},
         "\n. Destination File Name or Location parameter must have a value (a string)\n\n"},
        {{"-S", "0", "a:", "pop.dsk"}, "\n. Sector Skip must be between 1 and 9 inclusive\n\n"},
        {{"-S", "10", "a:", "pop.dsk"}, "\n. Sector Skip must be between 1 and 9 inclusive\n\n"},
        {{"-T", "-1", "a:", "pop.dsk"},
         "\n. Track-In Sector Skip must be between 0 and 9 inclusive\n\n"},
        {{"-H", "10", "a:", "pop.dsk"},
         "\n. Head-Change Sector Skip must be between 0 and 9 inclusive\n\n"},
        // Beyond the 32-bit range: the largest (smallest) 32-bit integer,
        // never the value cut to 32 bits (4294967298 would give 2).
        {{"-S", "12345678901", "a:", "pop.dsk"},
         "\n. Sector Skip must be between 1 and 9 inclusive\n\n"},
        {{"-S", "4294967298", "a:", "pop.dsk"},
         "\n. Sector Skip must be between 1 and 9 inclusive\n\n"},
        {{"-S", "-4294967295", "a:", "pop.dsk"},
         "\n. Sector Skip must be between 1 and 9 inclusive\n\n"},
        {{"a:", "pop.dsk", "x", "-S"},
         "\n. Unknown command : x\n\n\n. Sector Skip parameter must have a value (1-9)\n\n"},
        // Too long a name is refused whole, never cut to another name.
        {{"a:", Repeat(2048, 'n')},
         "\n. Destination File Name or Location is longer than 2047 characters\n\n"},
        {{Repeat(5000, 'n'), "a:"},
         "\n. Source File Name or Location is longer than 2047 characters\n\n"},
        {{"-o", Repeat(2048, 'n'), "a:"},
         "\n. Destination File Name or Location is longer than 2047 characters\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Trace(c.args));
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.outcome.nStatus, 1);
        EXPECT_EQ(consoleio::FormOf(p.outcome), "error line");
        EXPECT_EQ(p.outcome.strOut, c.strOut);
        EXPECT_EQ(p.strSettled, "") << "the parser returned";
    }
}

TEST(CommandTable, SixteenCommandsInOrder) {
    const std::vector<std::pair<std::string, int>> expected = {
        {"-S", 1}, {"-skip", 1},   {"-T", 2}, {"-trackskip", 2}, {"-H", 3}, {"-headskip", 3},
        {"-i", 4}, {"-infile", 4}, {"-o", 5}, {"-outfile", 5},   {"-h", 9}, {"-help", 9},
        {"/?", 9}, {"-?", 9},      {"?", 9},  {"--help", 10},
    };
    std::vector<std::pair<std::string, int>> table;
    for (int i = 0; cmdline::strCommandList[i] != nullptr; ++i) {
        table.emplace_back(cmdline::strCommandList[i], cmdline::nCommandIDs[i]);
    }
    EXPECT_EQ(table, expected);
}
