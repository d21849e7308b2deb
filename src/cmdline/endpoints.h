// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Deciding from the two names which one is the floppy drive and which the
// image file, and so the direction of the copy.
#pragma once

#include <cstdint>

#include "cmdline/settings.h"

namespace image {
class DskFile;
}

namespace cmdline {

// Settles the direction and the floppy drive in the settings (the drive
// letter upper-cased in its name), asks before it uses a drive that is no
// floppy, announces the copy and opens the image file into dskFile: for
// reading when it is the source, for writing when it is the destination.
// A refusal, or the answer no, is raised as a Failure.
void ValidateParameters(Settings& settings, image::DskFile& dskFile);

} // namespace cmdline
