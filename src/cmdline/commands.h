// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The command table and the argument parser.
#pragma once

#include <cstdint>

#include "cmdline/settings.h"

namespace cmdline {

// The command strings, ended by a null entry, and their command ids.
extern const char* const strCommandList[];
extern const int32_t nCommandIDs[];

// Reads the arguments into the settings: the three skip settings, the two
// names, and what to do. Messages about arguments that are passed over go
// out through the program's writer as they are met; a refusal is raised as
// an error-line Failure. The names are not examined here (ValidateParameters
// does that).
Settings ParseCommandLine(int argc, char** argv);

// Whether the first argument asks for the version (--version), before
// anything else is read or shown; the arguments after it are not read.
bool IsVersionRequest(int argc, char** argv);

} // namespace cmdline
