// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Loading the whole image from the image file into the image buffer, in the
// format that the file's bytes say, whatever its name (image/formats.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "disk/geometry.h"
#include "image/dskfile.h"
#include "image/formats.h"
#include "messages/failure.h"

namespace image {

void DskFile::LoadDskImage(unsigned char* pImage, SectorRecords* pRecords) {
    struct stat st;
    if (fstat(fileno(pFile), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw msg::Failure::Text("The source .dsk file " + strName +
                                 " is a directory, not a disk image.\n");
    }
    // One byte more than the decoder reads, to know a longer file; left
    // unset, so that only what the file fills of it takes memory.
    constexpr std::size_t BUFFER_BYTES = MAX_IMAGE_FILE_BYTES + 1;
    std::unique_ptr<unsigned char[]> pBytes =
        std::make_unique_for_overwrite<unsigned char[]>(BUFFER_BYTES);
    unsigned char* const pBuffer = pBytes.get();
    std::size_t nRead = 0;
    while (nRead < BUFFER_BYTES) {
        errno = 0;
        std::size_t n = fread(pBuffer + nRead, 1, BUFFER_BYTES - nRead, pFile);
        nRead += n;
        if (n == 0) {
            if (ferror(pFile) && errno == EINTR) {
                clearerr(pFile);
                continue;
            }
            break;
        }
    }
    const int nError = errno != 0 ? errno : EIO;
    const bool bRaw = IsRawImage(pBuffer, nRead);
    // Of a raw image only the first bytes count.
    if (ferror(pFile) && (!bRaw || nRead < disk::SAM_IMAGE_BYTES)) {
        throw msg::Failure::Text("Could not read source .dsk file " + strName + " after " +
                                 std::to_string(nRead) + " bytes: " + strerror(nError) + "\n");
    }
    if (bRaw && nRead < disk::SAM_IMAGE_BYTES) {
        // Two lines: the screen's own wrapping could cut a number in two.
        throw msg::Failure::Text("The source .dsk file " + strName + " holds " +
                                 std::to_string(nRead) + " bytes;\na SAM Coupe disk image holds " +
                                 std::to_string(disk::SAM_IMAGE_BYTES) + ".\n");
    }
    // An image in another format is read as what it is: written as raw
    // sectors, its header and its tracks' records would make a wrong disk.
    std::string strReason;
    if (!bRaw && nRead > MAX_IMAGE_FILE_BYTES) {
        strReason = "over " + std::to_string(MAX_IMAGE_FILE_BYTES) +
                    " bytes; no image of this disk is as large";
    } else if (DecodeImage(pBuffer, nRead, pImage, pRecords, &strReason)) {
        return;
    }
    throw msg::Failure::Text("The source image cannot be written onto a SAM Coupe disk.\n" +
                             strName + ": " + strReason + "\n");
}

} // namespace image
