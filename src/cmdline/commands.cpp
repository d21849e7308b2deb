// The command table and the argument parser.
#include "cmdline/commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmdline/endpoints.h"
#include "messages/help.h"
#include "messages/writer.h"

int32_t nSectorSkip = 2;
int32_t nTrackInSectorSkip = 2;
int32_t nHeadChangeSectorSkip = 1;

char strSource[NAME_BUFFER_SIZE];
char strDestination[NAME_BUFFER_SIZE];

const char* const strCommandList[] = {
    "-S",       "-skip", "-T",    "-trackskip", "-H", "-headskip", "-i",     "-infile", "-o",
    "-outfile", "-h",    "-help", "/?",         "-?", "?",         "--help", nullptr,
};
const int32_t nCommandIDs[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 9, 9, 9, 9, 9, 10};

namespace {

constexpr int32_t COMMAND_NONE = 0;
constexpr int32_t COMMAND_SOURCE = 4;
constexpr int32_t COMMAND_DESTINATION = 5;
constexpr int32_t COMMAND_SHORT_HELP = 9;
constexpr int32_t COMMAND_LONG_HELP = 10;

constexpr int KIND_INTEGER = 0;
constexpr int KIND_STRING = 1;

// What GetParameter is handed for the commands with ids 1 to 5.
struct ParameterRow {
    void* pDestination;
    int fKind;
    const char* strDisplayName;
    int32_t nLowest;
    int32_t nHighest;
};

const ParameterRow parameterRows[] = {
    {&nSectorSkip, KIND_INTEGER, "Sector Skip", 1, 9},
    {&nTrackInSectorSkip, KIND_INTEGER, "Track-In Sector Skip", 0, 9},
    {&nHeadChangeSectorSkip, KIND_INTEGER, "Head-Change Sector Skip", 0, 9},
    {strSource, KIND_STRING, "Source File Name or Location", 0, 0},
    {strDestination, KIND_STRING, "Destination File Name or Location", 0, 0},
};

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

// Copies a name into its buffer. A name that does not fit is refused whole,
// never cut: a cut path names another file.
void CopyName(char* strBuffer, const char* strName, const char* strDisplayName) {
    if (strlen(strName) >= NAME_BUFFER_SIZE) {
        char strText[256];
        snprintf(strText, sizeof strText, "%s is longer than %d characters", strDisplayName,
                 NAME_BUFFER_SIZE - 1);
        error(strText, nullptr);
        exit(1);
    }
    strcpy(strBuffer, strName);
}

} // namespace

int GetParameter(void* pDestination, int fKind, char** argv, int* pPosition, int argc,
                 const char* strDisplayName, int32_t nLowest, int32_t nHighest) {
    char strMessage[NAME_BUFFER_SIZE];
    if (*pPosition + 1 >= argc) {
        if (fKind == KIND_INTEGER) {
            snprintf(strMessage, sizeof strMessage, "%s parameter must have a value (%d-%d)",
                     strDisplayName, nLowest, nHighest);
        } else {
            snprintf(strMessage, sizeof strMessage, "%s parameter must have a value (a string)",
                     strDisplayName);
        }
        error(strMessage, nullptr);
        return 1;
    }
    ++*pPosition;
    const char* strValue = argv[*pPosition];
    if (fKind == KIND_STRING) {
        CopyName(static_cast<char*>(pDestination), strValue, strDisplayName);
        return 0;
    }
    int32_t nValue = DecimalValue(strValue);
    *static_cast<int32_t*>(pDestination) = nValue;
    if (nValue >= nLowest && nValue <= nHighest) {
        return 0;
    }
    snprintf(strMessage, sizeof strMessage, "%s must be between %d and %d inclusive",
             strDisplayName, nLowest, nHighest);
    error(strMessage, nullptr);
    return 1;
}

// Arguments come as the shell split and expanded them; an argument of the
// form "@name" is a name like any other.
void ParseCommandLine(int argc, char** argv) {
    if (argc <= 1) {
        ShowHelp();
        exit(0);
    }
    strSource[0] = '\0';
    strDestination[0] = '\0';
    int nPositional = 0;
    for (int nPosition = 1; nPosition < argc; ++nPosition) {
        const char* strArgument = argv[nPosition];
        int32_t nCommand = LookUpCommand(strArgument);
        if (nCommand == COMMAND_NONE) {
            if (nPositional == 0) {
                CopyName(strSource, strArgument, parameterRows[COMMAND_SOURCE - 1].strDisplayName);
                nPositional = 1;
            } else if (nPositional == 1) {
                CopyName(strDestination, strArgument,
                         parameterRows[COMMAND_DESTINATION - 1].strDisplayName);
                nPositional = 2;
            } else {
                error("Unknown command", strArgument);
            }
            continue;
        }
        if (nPositional == 1) {
            error("Destination Filename expected but command found instead", strArgument);
            exit(1);
        }
        if (nCommand >= 1 && nCommand <= COMMAND_DESTINATION) {
            const ParameterRow& r = parameterRows[nCommand - 1];
            if (GetParameter(r.pDestination, r.fKind, argv, &nPosition, argc, r.strDisplayName,
                             r.nLowest, r.nHighest) != 0) {
                exit(1);
            }
        } else if (nCommand == COMMAND_SHORT_HELP) {
            ShowHelp();
            exit(0);
        } else if (nCommand == COMMAND_LONG_HELP) {
            ShowMoreHelp();
            exit(0);
        }
    }
    ValidateParameters();
}
