// The command table and the argument parser.
#pragma once

#include <cstdint>

constexpr int NAME_BUFFER_SIZE = 2048;

// The three sector-skip settings.
extern int32_t nSectorSkip;
extern int32_t nTrackInSectorSkip;
extern int32_t nHeadChangeSectorSkip;

// The source and destination names.
extern char strSource[NAME_BUFFER_SIZE];
extern char strDestination[NAME_BUFFER_SIZE];

// The command strings, ended by a null entry, and their command ids.
extern const char* const strCommandList[];
extern const int32_t nCommandIDs[];

// Reads the arguments; returns only when a copy is to be made.
void ParseCommandLine(int argc, char** argv);
// Takes the value behind the command at *pPosition. Returns 0 when taken, 1
// when a message has been shown.
int GetParameter(void* pDestination, int fKind, char** argv, int* pPosition, int argc,
                 const char* strDisplayName, int32_t nLowest, int32_t nHighest);
