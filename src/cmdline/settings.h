// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// What the command line asks for: the parser's result, completed by the
// endpoint resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "transfer/order.h"

namespace cmdline {

// A name holds at most NAME_BUFFER_SIZE - 1 characters; a longer one is
// refused whole.
constexpr std::size_t NAME_BUFFER_SIZE = 2048;

// What the run is to do.
enum class Action {
    Copy,      // copy between the two names
    ShortHelp, // show the short help text (also for a command line without arguments)
    LongHelp,  // show the long help text
};

// Which way the copy goes.
enum class Direction : int32_t {
    Unknown = 0,
    DiskToFile = 1, // the source is the floppy drive
    FileToDisk = 2, // the destination is the floppy drive
};

struct Settings {
    Action fAction = Action::Copy;
    transfer::SkipSettings skip; // the order in which the passes visit the sectors
    std::string strSource;       // empty until given
    std::string strDestination;  // empty until given
    // Settled by ValidateParameters.
    Direction fTransferDirection = Direction::Unknown;
    int32_t nSAMDrive = 0; // the floppy drive's index: 0 is A:, 1 is B:
};

} // namespace cmdline
