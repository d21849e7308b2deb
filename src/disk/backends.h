// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The table of backends: what can stand behind a drive letter, and how the
// environment names it. OpenDiskDrive (disk.h) consults it; it is apart so
// that its choices can be tested without opening anything.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "disk/disk.h"

namespace disk {

// What a backend does for a drive letter whose variable is not set and whose
// default device (/dev/fd<n>) is not there: it stands in for the device,
// when one is there to stand in.
struct StandIn {
    unsigned nDrives;     // the drives it can be: 0 to nDrives - 1 (0: it stands in for none)
    bool (*pfnIsThere)(); // whether one is there, found without opening it
    // What it is, in every refusal of those drives' variables: "Unset, drive
    // A: is /dev/fd0, or without it " and this.
    const char* strWhat;
    // Added to the default device's message when neither is there; each
    // "{VARIABLE}" in it stands for the drive's variable.
    const char* strNeither;
};

struct Backend {
    const char* strName; // for the tests: "floppy", "sim"
    // A value that starts with the prefix names this backend, and the rest
    // of it is what to open ("sim:drive.conf"). nullptr: the value is a path,
    // and the backend takes it when pfnTakesPath says so of what it is (pSt:
    // what stat says of it, nullptr when there is nothing at the path yet).
    const char* strPrefix;
    bool (*pfnTakesPath)(const std::string& strPath, const struct stat* pSt);
    // The form of a value that names it, as the user is told it.
    const char* strForm;
    // Opens drive nDrive from what the value names (the device, the set-up
    // file), to be read or written. Returns nullptr with the user's message
    // in *pstrReason.
    std::unique_ptr<Drive> (*pfnOpen)(unsigned nDrive, const std::string& strTarget, Access fAccess,
                                      std::string* pstrReason);
    // Names the files and the device that drive nDrive opened from strTarget
    // uses (the image file may be none of them), without opening it.
    std::vector<DriveFile> (*pfnNameFiles)(unsigned nDrive, const std::string& strTarget,
                                           Access fAccess);
    // The default device: drive n whose variable is not set is this stem
    // and n ("/dev/fd0"). One row has it.
    const char* strDefaultStem;
    StandIn standIn;
};

// The backends in the order a value is tried against them.
std::span<const Backend> Backends();

// What drive nDrive is to be: the backend and what it opens, or the reason
// the value is refused (its pBackend is then nullptr).
struct DriveChoice {
    const Backend* pBackend = nullptr;
    std::string strTarget; // the device's path, the set-up file
    std::string strReason;
};

// Chooses drive nDrive's backend from its variable's value (nullptr: the
// variable is not set, and the drive is /dev/fd<nDrive>).
DriveChoice ChooseBackend(unsigned nDrive, const char* strValue);

} // namespace disk
