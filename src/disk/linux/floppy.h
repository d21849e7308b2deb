// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The Linux floppy layer: a drive of the kernel's own floppy driver.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "disk/disk.h"

namespace floppy {

// Opens the floppy device at strPath (/dev/fd0) as drive nDrive, sets it up
// for SAM Coupe disks and returns it; the drive's settings go back as they
// were when it is given back, and on every way out of the program. Returns
// nullptr with the user's message in *pstrReason (the device, the system's
// reason and what to do) when it cannot be opened or set up.
std::unique_ptr<disk::Drive> OpenFloppyDrive(unsigned nDrive, const std::string& strPath,
                                             std::string* pstrReason);

// Whether two device numbers are one drive of the kernel's floppy driver,
// which numbers a drive once for each format it can be opened as
// (/dev/fd0, /dev/fd0u800, /dev/fd0u1440...).
bool SameDrive(dev_t nA, dev_t nB);

} // namespace floppy
