// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A flux file being read, as the flux source of a flux-track drive: the
// file has been checked and indexed (scp::IndexFile), and a track side's
// flux is read from it when the side is asked for, one revolution at a time
// (the revolution and the part of the next that a sector spans, so that a
// sector across the index passes whole), so that what is held is one
// revolution's flux whatever the file holds. Reading a side again gives the
// same flux: a retry reads nothing again. A file that can no longer be read
// (cut short since it was checked) breaks the drive down with the reason.
#pragma once

#include <memory>
#include <string>

#include "disk/flux/track_drive.h"
#include "disk/scp/scp.h"

namespace scp {

// The part of the next revolution that a read of a revolution takes too:
// a sector of 512 bytes with its ID field is some 9 % of a track.
constexpr double SECTOR_SPAN_REVOLUTIONS = 0.13;

// Opens the regular file at strPath to be read a piece at a time. nullptr
// with errno set when it cannot be (EINVAL: not a regular file).
std::unique_ptr<FileBytes> OpenFileBytes(const std::string& strPath);

// strPath names the file in what the drive says.
std::unique_ptr<flux::FluxSource> OpenCaptureSource(std::unique_ptr<FileBytes> pFile, Index index,
                                                    std::string strPath);

} // namespace scp
