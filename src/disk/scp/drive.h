// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A flux file as a drive: TOLVEX_DRIVE_A=dump.scp. The backend table hands
// it every path whose name ends in ".scp" (in any case) that is a regular
// file or names nothing yet; whether it is read or made follows from the
// run's direction, which the table passes on.
//
// Read (the drive is the source): the file must be there, and is checked
// when the drive is opened: its header first, then what the header indexes
// (every revolution's values are read to check them, a piece at a time, and
// not kept: scp::IndexFile); a file that cannot be read, or is not a sound
// SCP file, is refused then with the reason. Its tracks are the disk's
// track sides (track number cylinder x 2 + head), each with every
// revolution the file holds, index-cued or not, read from the file when the
// side is first asked for and decoded one revolution at a time until every
// sector of the side is good (scp/capture.h); a track the file does not
// hold reads as a side with no ID field at all. Reading a side again gives
// the same flux, so a retry is answered from what was read.
//
// Write (the drive is the destination): the file need not be there, but its
// directory must take a new file (checked when the drive is opened). Each
// track side is written as one index-cued revolution of tolvex's own layout,
// at the 200 ms of a drive turning at 300 rpm with a 40 MHz sample clock,
// and read back by decoding it. Each side goes into a temporary file beside
// the path as it is written (scp/maker.h); once every side has been
// written, its header and checksum are put right and it is synced and
// renamed over the path, so that an existing file is replaced only by a
// complete one and a run that stops leaves it as it was. The run asks
// before an existing one is replaced (NameFluxFiles says the file is
// made). A file that cannot be made ends the run with the reason (the
// drive's Breakdown()).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "disk/disk.h"

namespace scp {

// Whether the backend table gives the path to this drive (pSt: what is at
// the path, nullptr for nothing).
bool TakesPath(const std::string& strPath, const struct stat* pSt);

// Opens the flux file at strPath as drive nDrive, to be read or made.
// Returns nullptr with the user's message in *pstrReason.
std::unique_ptr<disk::Drive> OpenFluxFileDrive(unsigned nDrive, const std::string& strPath,
                                               disk::Access fAccess, std::string* pstrReason);

// The file the drive uses: the flux file, made anew in a run that writes it.
std::vector<disk::DriveFile> NameFluxFiles(unsigned nDrive, const std::string& strPath,
                                           disk::Access fAccess);

} // namespace scp
