// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A flux file being made, as the flux source of a flux-track drive: each
// track side is written into the new file as it is written, one index-cued
// revolution at the 200 ms of a drive at 300 rpm, and read back from the
// side just written (which alone is held). Once every side of the disk has
// been written, the header, the offset table and the checksum are put
// right, the new file is checked to read back as written, and it is put in
// place (sys::AtomicFile): a run that stops before leaves the path as it
// was. A side written again goes over its last copy when it was the last
// side written, else after the others (the table names the new copy); a
// side written after the file was made makes it again, from a copy of the
// file made. A file that cannot be made breaks the drive down with the
// reason.
#pragma once

#include <memory>
#include <string>

#include "disk/flux/track_drive.h"
#include "system/atomic_file.h"

namespace scp {

// pFile: the file to make, resolved (sys::AtomicFile::Resolve) and not yet
// opened; strPath names it in what the drive says.
std::unique_ptr<flux::FluxSource> OpenMakingSource(std::string strPath,
                                                   std::unique_ptr<sys::AtomicFile> pFile);

} // namespace scp
