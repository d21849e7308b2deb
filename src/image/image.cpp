// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Loading the whole image from the image file into the image buffer. The
// image is raw; a file in another disk image format, known by its first
// bytes whatever its name, is refused before anything of it is written.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "disk/geometry.h"
#include "image/dskfile.h"
#include "messages/failure.h"

namespace image {

namespace {

// A disk image format that is not raw, by the bytes its files start with.
struct ForeignFormat {
    std::string_view strSignature;
    const char* strWhat; // what the file is, in the refusal
};

constexpr ForeignFormat FOREIGN_FORMATS[] = {
    {"EXTENDED CPC DSK File", "an Extended DSK file"},
    {"MV - CPC", "a CPC DSK file"},
    {"Aley's disk backup", "a SAD file"},
    // The magic bytes and the one compression method, deflate.
    {std::string_view("\x1f\x8b\x08", 3), "a gzip-compressed file"},
};

// The format that the nBytes read from the file's start say it is in, or
// nullptr for a raw image.
const ForeignFormat* FindForeignFormat(const unsigned char* pBytes, std::size_t nBytes) {
    const std::string_view strStart(reinterpret_cast<const char*>(pBytes), nBytes);
    for (const ForeignFormat& format : FOREIGN_FORMATS) {
        if (strStart.substr(0, format.strSignature.size()) == format.strSignature) {
            return &format;
        }
    }
    return nullptr;
}

} // namespace

const char* ForeignFormatOf(const unsigned char* pBytes, std::size_t nBytes) {
    const ForeignFormat* pFormat = FindForeignFormat(pBytes, nBytes);
    return pFormat != nullptr ? pFormat->strWhat : nullptr;
}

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
    const int nError = errno != 0 ? errno : EIO;
    if (nRead < disk::SAM_IMAGE_BYTES && ferror(pFile)) {
        throw msg::Failure::Text("Could not read source .dsk file " + strName + " after " +
                                 std::to_string(nRead) + " bytes: " + strerror(nError) + "\n");
    }
    // Written as raw sectors, its header and its tracks' records would make
    // a wrong disk. Two lines, for the reason given below.
    if (const ForeignFormat* pFormat = FindForeignFormat(pImage, nRead)) {
        throw msg::Failure::Text("The source .dsk file " + strName + " is " + pFormat->strWhat +
                                 ", not a raw image;\ntolvex writes only raw images of " +
                                 std::to_string(disk::SAM_IMAGE_BYTES) + " bytes onto a disk.\n");
    }
    if (nRead == disk::SAM_IMAGE_BYTES) {
        return;
    }
    // Two lines: the screen's own wrapping could cut a number in two.
    throw msg::Failure::Text("The source .dsk file " + strName + " holds " + std::to_string(nRead) +
                             " bytes;\na SAM Coupe disk image holds " +
                             std::to_string(disk::SAM_IMAGE_BYTES) + ".\n");
}

} // namespace image
