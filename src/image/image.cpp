// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Loading the whole image from the image file into the image buffer.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "disk/geometry.h"
#include "image/dskfile.h"
#include "messages/failure.h"

namespace image {

void DskFile::LoadDskImage(unsigned char* pImage) {
    struct stat st;
    if (fstat(fileno(pFile), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw msg::Failure::Text("The source .dsk file " + strName +
                                 " is a directory, not a disk image.\n");
    }
    std::size_t nRead = 0;
    while (nRead < disk::SAM_IMAGE_BYTES) {
        errno = 0;
        std::size_t n = fread(pImage + nRead, 1, disk::SAM_IMAGE_BYTES - nRead, pFile);
        nRead += n;
        if (n == 0) {
            if (ferror(pFile) && errno == EINTR) {
                clearerr(pFile);
                continue;
            }
            break;
        }
    }
    if (nRead == disk::SAM_IMAGE_BYTES) {
        return;
    }
    const int nError = errno != 0 ? errno : EIO;
    if (ferror(pFile)) {
        throw msg::Failure::Text("Could not read source .dsk file " + strName + " after " +
                                 std::to_string(nRead) + " bytes: " + strerror(nError) + "\n");
    }
    // Two lines: the screen's own wrapping could cut a number in two.
    throw msg::Failure::Text("The source .dsk file " + strName + " holds " + std::to_string(nRead) +
                             " bytes;\na SAM Coupe disk image holds " +
                             std::to_string(disk::SAM_IMAGE_BYTES) + ".\n");
}

} // namespace image
