// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The command table and the argument parser.
#include "cmdline/commands.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "messages/failure.h"
#include "messages/writer.h"

namespace cmdline {

const char* const strCommandList[] = {
    "-S",       "-skip", "-T",    "-trackskip", "-H", "-headskip", "-i",     "-infile", "-o",
    "-outfile", "-h",    "-help", "/?",         "-?", "?",         "--help", nullptr,
};
const int32_t nCommandIDs[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 9, 9, 9, 9, 9, 10};

namespace {

constexpr int32_t COMMAND_NONE = 0; // a positional name
constexpr int32_t COMMAND_SECTOR_SKIP = 1;
constexpr int32_t COMMAND_TRACK_IN_SECTOR_SKIP = 2;
constexpr int32_t COMMAND_HEAD_CHANGE_SECTOR_SKIP = 3;
constexpr int32_t COMMAND_SOURCE = 4;
constexpr int32_t COMMAND_DESTINATION = 5;
constexpr int32_t COMMAND_SHORT_HELP = 9;
constexpr int32_t COMMAND_LONG_HELP = 10;

// A command that takes the argument behind it: an integer setting within
// its range, or a name.
struct ParameterRow {
    int32_t nCommand;
    const char* strDisplayName;
    int32_t transfer::SkipSettings::*pnSetting; // the integer it sets, or
    std::string Settings::*pstrName;            // the name it sets
    int32_t nLowest;
    int32_t nHighest;
};

const ParameterRow PARAMETER_ROWS[] = {
    {.nCommand = COMMAND_SECTOR_SKIP,
     .strDisplayName = "Sector Skip",
     .pnSetting = &transfer::SkipSettings::nSectorSkip,
     .nLowest = 1,
     .nHighest = 9},
    {.nCommand = COMMAND_TRACK_IN_SECTOR_SKIP,
     .strDisplayName = "Track-In Sector Skip",
     .pnSetting = &transfer::SkipSettings::nTrackInSectorSkip,
     .nLowest = 0,
     .nHighest = 9},
    {.nCommand = COMMAND_HEAD_CHANGE_SECTOR_SKIP,
     .strDisplayName = "Head-Change Sector Skip",
     .pnSetting = &transfer::SkipSettings::nHeadChangeSectorSkip,
     .nLowest = 0,
     .nHighest = 9},
    {.nCommand = COMMAND_SOURCE,
     .strDisplayName = "Source File Name or Location",
     .pstrName = &Settings::strSource},
    {.nCommand = COMMAND_DESTINATION,
     .strDisplayName = "Destination File Name or Location",
     .pstrName = &Settings::strDestination},
};

// The row of a command that takes an argument, or null.
const ParameterRow* ParameterRowOf(int32_t nCommand) {
    for (const ParameterRow& r : PARAMETER_ROWS) {
        if (r.nCommand == nCommand) {
            return &r;
        }
    }
    return nullptr;
}

// The command id of an argument, or COMMAND_NONE for a positional name.
int32_t LookUpCommand(const char* strArgument) {
    for (int i = 0; strCommandList[i] != nullptr; ++i) {
        if (strcmp(strArgument, strCommandList[i]) == 0) {
            return nCommandIDs[i];
        }
    }
    return COMMAND_NONE;
}

// The standard decimal conversion (leading white space, one sign, digits up
// to the first other character, 0 without digits), clamped to the 32-bit
// range: a long has 64 bits here.
int32_t DecimalValue(const char* s) {
    long long nValue = strtoll(s, nullptr, 10);
    if (nValue > INT32_MAX) {
        return INT32_MAX;
    }
    if (nValue < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(nValue);
}

// A refusal as an error line without an argument, from a format.
[[noreturn]] void Refuse(const char* strFormat, ...) __attribute__((format(printf, 1, 2)));

void Refuse(const char* strFormat, ...) {
    char strMessage[256];
    va_list ap;
    va_start(ap, strFormat);
    vsnprintf(strMessage, sizeof strMessage, strFormat, ap);
    va_end(ap);
    throw msg::Failure::ErrorLine(strMessage);
}

// Takes a name. A name that does not fit is refused whole, never cut: a cut
// path names another file.
void CopyName(std::string* pstrName, const char* strName, const char* strDisplayName) {
    if (strlen(strName) >= NAME_BUFFER_SIZE) {
        Refuse("%s is longer than %zu characters", strDisplayName, NAME_BUFFER_SIZE - 1);
    }
    *pstrName = strName;
}

// Takes the value behind the command at *pPosition into the settings and
// moves *pPosition onto it.
void GetParameter(const ParameterRow& r, char** argv, int* pPosition, int argc,
                  Settings* pSettings) {
    if (*pPosition + 1 >= argc) {
        if (r.pnSetting != nullptr) {
            Refuse("%s parameter must have a value (%d-%d)", r.strDisplayName, r.nLowest,
                   r.nHighest);
        }
        Refuse("%s parameter must have a value (a string)", r.strDisplayName);
    }
    ++*pPosition;
    const char* strValue = argv[*pPosition];
    if (r.pstrName != nullptr) {
        CopyName(&(pSettings->*r.pstrName), strValue, r.strDisplayName);
        return;
    }
    int32_t nValue = DecimalValue(strValue);
    if (nValue < r.nLowest || nValue > r.nHighest) {
        Refuse("%s must be between %d and %d inclusive", r.strDisplayName, r.nLowest, r.nHighest);
    }
    pSettings->skip.*r.pnSetting = nValue;
}

} // namespace

// Arguments come as the shell split and expanded them; an argument of the
// form "@name" is a name like any other.
Settings ParseCommandLine(int argc, char** argv) {
    Settings settings;
    if (argc <= 1) {
        settings.fAction = Action::ShortHelp;
        return settings;
    }
    int nPositional = 0;
    for (int nPosition = 1; nPosition < argc; ++nPosition) {
        const char* strArgument = argv[nPosition];
        int32_t nCommand = LookUpCommand(strArgument);
        if (nCommand == COMMAND_NONE) {
            if (nPositional == 0) {
                CopyName(&settings.strSource, strArgument,
                         ParameterRowOf(COMMAND_SOURCE)->strDisplayName);
                nPositional = 1;
            } else if (nPositional == 1) {
                CopyName(&settings.strDestination, strArgument,
                         ParameterRowOf(COMMAND_DESTINATION)->strDisplayName);
                nPositional = 2;
            } else {
                msg::error("Unknown command", strArgument);
            }
            continue;
        }
        if (nPositional == 1) {
            throw msg::Failure::ErrorLine("Destination Filename expected but command found instead",
                                          strArgument);
        }
        if (const ParameterRow* pRow = ParameterRowOf(nCommand)) {
            GetParameter(*pRow, argv, &nPosition, argc, &settings);
        } else if (nCommand == COMMAND_SHORT_HELP) {
            settings.fAction = Action::ShortHelp;
            return settings;
        } else if (nCommand == COMMAND_LONG_HELP) {
            settings.fAction = Action::LongHelp;
            return settings;
        }
    }
    return settings;
}

bool IsVersionRequest(int argc, char** argv) {
    return argc >= 2 && strcmp(argv[1], "--version") == 0;
}

} // namespace cmdline
