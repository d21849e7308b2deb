// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The image file formats: the bytes of a file that holds a whole disk, made
// from the image buffer and the records of its sectors, and read back into
// them.
//
// tolvex makes three: the raw image (819,200 bytes, the sides interleaved
// track by track, no header: nothing of a failed sector but its bytes), the
// Extended DSK image (a header, then a block for each track side that gives
// every sector's ID and the floppy controller's status bits after reading
// it, so that a bad sector stays bad), and the SAD image (a short header,
// then all of side 0 and all of side 1; no status). Which one a new file is
// follows its name (FormatOfName).
//
// It reads more, by what the bytes are, whatever the name: those three, the
// older CPC DSK image, and any of them compressed with gzip. An image whose
// geometry is not this disk's (80 tracks, 2 sides, sectors 1 to 10 of 512
// bytes on every track side, in any order within it) is refused with the
// reason.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "image/records.h"

namespace image {

// A format that tolvex makes.
enum class ImageFormat {
    Raw,         // .dsk, .mgt, .img and every other name
    ExtendedDsk, // .edsk
    Sad,         // .sad
};

// The format of a new image file by its name's ending (any case): .edsk an
// Extended DSK image, .sad a SAD image, every other name a raw image.
ImageFormat FormatOfName(const std::string& strPath);

// The size of a file of the format as tolvex makes it.
std::size_t EncodedSize(ImageFormat fFormat);

// The file's bytes for the whole image (SAM_IMAGE_BYTES) and its sectors'
// records. In an Extended DSK image a sector not Good is marked bad by the
// status bits of its last failed request (see FailedSectorStatus) and keeps
// its bytes: what the drive gave of it.
std::vector<unsigned char> EncodeImage(ImageFormat fFormat, const unsigned char* pImage,
                                       const SectorRecords& records);

// The controller's status registers 1 and 2 that an Extended DSK image made
// by tolvex gives a sector that is not Good, from its last failed status.
struct StatusBits {
    unsigned char nSt1 = 0;
    unsigned char nSt2 = 0;
};
StatusBits FailedSectorStatus(disk::Status fLastStatus);

// The bytes that DecodeImage reads of a file at most: a longer file is a raw
// image (of which only the first 819,200 bytes count) or is refused.
constexpr std::size_t MAX_IMAGE_FILE_BYTES = 4 * 1024 * 1024;

// Reads the nBytes of an image file into the image (SAM_IMAGE_BYTES) by
// what they are: an Extended DSK, CPC DSK or SAD image, any of these or a
// raw image compressed with gzip (inflated to MAX_IMAGE_FILE_BYTES at most),
// or else a raw image (the first 819,200 bytes). pRecords (may be nullptr)
// receives each sector's state: Failed, with the status its marks stand for,
// where the image marks it bad; Good everywhere else; tries and runs 0.
// False for an image that is damaged or not of this disk, with the reason in
// *pstrReason: what the file has against what the disk has, short enough to
// follow the file's name on a line ("40 tracks, 1 side; a SAM Coupe disk
// has 80, 2"); the image and records are then undefined.
bool DecodeImage(const unsigned char* pBytes, std::size_t nBytes, unsigned char* pImage,
                 SectorRecords* pRecords, std::string* pstrReason);

// Whether bytes that a file starts with are a raw image: none of the formats
// that DecodeImage knows by their first bytes.
bool IsRawImage(const unsigned char* pBytes, std::size_t nBytes);

} // namespace image
