// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The image file formats: making an image file's bytes and reading them
// back. Every count and size in a file read is checked against the bytes
// there before it is used.
#include "image/formats.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

#include "disk/geometry.h"

namespace image {

namespace {

using disk::SAM_HEADS;
using disk::SAM_SECTOR_BYTES;
using disk::SAM_SECTORS;
using disk::SAM_TRACKS;

// Extended DSK and CPC DSK (the older form): a disk information block of
// 256 bytes, then a block for each track side, c0h0, c0h1, c1h0, ...
const char strExtendedSignature[] = "EXTENDED CPC DSK File";
// This text is 34 bytes without its closing NUL, so it ends exactly at DSK_CREATOR (0x22). A
// longer text would be partly overwritten by the creator's name. A file being read is matched on
// the shorter signature above alone, so what follows that in its header may differ.
const char strExtendedHeader[] = "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
const char strCpcSignature[] = "MV - CPC";
const char strTrackSignature[] = "Track-Info\r\n";
const char strCreator[] = "tolvex";
constexpr std::size_t DSK_INFO_BYTES = 256;
constexpr std::size_t DSK_CREATOR = 0x22;
constexpr std::size_t DSK_TRACKS = 0x30;
constexpr std::size_t DSK_SIDES = 0x31;
constexpr std::size_t DSK_TRACK_SIZE = 0x32;  // CPC DSK: one size for every block
// One byte for each of the 160 blocks takes 0x34 to 0xD3, which stays inside the 256 bytes of the
// information block.
constexpr std::size_t DSK_TRACK_SIZES = 0x34; // Extended DSK: each block's size / 256
// A track block: its information, then the sectors' data from +0x100.
constexpr std::size_t TRACK_INFO_BYTES = 256;
constexpr std::size_t TRACK_CYLINDER = 0x10;
constexpr std::size_t TRACK_HEAD = 0x11;
constexpr std::size_t TRACK_RATE = 0x12;
constexpr std::size_t TRACK_ENCODING = 0x13;
constexpr std::size_t TRACK_SIZE_CODE = 0x14;
constexpr std::size_t TRACK_SECTORS = 0x15;
constexpr std::size_t TRACK_GAP3 = 0x16;
constexpr std::size_t TRACK_FILLER = 0x17;
// Ten sectors take 80 bytes, 0x18 to 0x67, well inside the 256 bytes of track information.
constexpr std::size_t TRACK_SECTOR_INFO = 0x18; // 8 bytes a sector: C H R N ST1 ST2 length
constexpr std::size_t SECTOR_INFO_BYTES = 8;
// What tolvex writes into a track block: double density, MFM, 512 bytes
// (N = 2), the gap 3 and filler of a SAM format.
constexpr unsigned char DSK_RATE = 1;
constexpr unsigned char DSK_ENCODING = 2;
constexpr unsigned char SAM_SIZE_CODE = 2;
constexpr unsigned char DSK_GAP3 = 24;
constexpr unsigned char DSK_FILLER = 0xE5;
// The header holds this size as one byte, the size / 256, here 21. A block that was no multiple of
// 256, or was over 65,280 bytes, could not be stated there.
constexpr std::size_t DSK_TRACK_BLOCK_BYTES =
    TRACK_INFO_BYTES + SAM_SECTORS * SAM_SECTOR_BYTES; // 5,376, a multiple of 256
constexpr std::size_t DSK_TRACK_BLOCKS = SAM_TRACKS * SAM_HEADS;

// The controller's status bits (uPD765) that say a sector is bad.
constexpr unsigned char ST1_MISSING_ADDRESS_MARK = 0x01;
constexpr unsigned char ST1_NO_DATA = 0x04;
constexpr unsigned char ST1_CRC_ERROR = 0x20;
constexpr unsigned char ST2_MISSING_DATA_MARK = 0x01;
constexpr unsigned char ST2_DATA_CRC_ERROR = 0x20;
// The two masks come to 0x25 and 0x21. Any other bit that a file sets in these registers, such as
// 0x40 in ST2, does not make a sector bad to the reader.
constexpr unsigned char ST1_BAD = ST1_MISSING_ADDRESS_MARK | ST1_NO_DATA | ST1_CRC_ERROR;
constexpr unsigned char ST2_BAD = ST2_MISSING_DATA_MARK | ST2_DATA_CRC_ERROR;

// SAD: the signature, then heads, cylinders, sectors a track and the sector
// size / 64; then side 0 whole, then side 1.
const char strSadSignature[] = "Aley's disk backup";
// The signature's 18 characters without a NUL, then the four geometry bytes.
constexpr std::size_t SAD_HEADER_BYTES = 22;

// gzip: the magic bytes and the one compression method, deflate.
const char strGzipSignature[] = "\x1f\x8b\x08";

// What a file's bytes are, as against ImageFormat, which is what can be made: CpcDsk and Gzip are
// only ever read.
enum class Content { Raw, ExtendedDsk, CpcDsk, Sad, Gzip };

// The length is tested first, so memcmp never reads past a short input. The signatures arrive as C
// strings and are measured up to their NUL, so none of them may contain a zero byte.
bool StartsWith(const unsigned char* pBytes, std::size_t nBytes, std::string_view strStart) {
    return nBytes >= strStart.size() && memcmp(pBytes, strStart.data(), strStart.size()) == 0;
}

// Raw is the answer when no signature fits, also for empty or very short input. It is no promise
// that the bytes make a whole image; DecodeContent still checks their size. The signatures differ
// in their first byte, so the order of the tests does not matter.
Content ContentOf(const unsigned char* pBytes, std::size_t nBytes) {
    if (StartsWith(pBytes, nBytes, strExtendedSignature)) {
        return Content::ExtendedDsk;
    }
    if (StartsWith(pBytes, nBytes, strCpcSignature)) {
        return Content::CpcDsk;
    }
    if (StartsWith(pBytes, nBytes, strSadSignature)) {
        return Content::Sad;
    }
    if (StartsWith(pBytes, nBytes, strGzipSignature)) {
        return Content::Gzip;
    }
    return Content::Raw;
}

std::string Plural(std::size_t n, const char* strOne, const char* strMany) {
    return std::to_string(n) + " " + (n == 1 ? strOne : strMany);
}

// "track 3 side 1", a track block's place in the file.
std::string SideText(int nTrack, int nHead) {
    return "track " + std::to_string(nTrack) + " side " + std::to_string(nHead);
}

// The start of a reason's second half, what the disk has; each user appends its own figures.
const std::string strDiskTakes = "a SAM Coupe disk has ";

// The disk information block of a made Extended DSK image.
void PutExtendedHeader(unsigned char* pFile) {
    // The buffer comes zeroed from EncodeImage, so only the bytes that are not zero need to be
    // written. The "- 1" leaves out the string's NUL here and in the copies like it.
    memcpy(pFile, strExtendedHeader, sizeof strExtendedHeader - 1);
    memcpy(pFile + DSK_CREATOR, strCreator, sizeof strCreator - 1);
    pFile[DSK_TRACKS] = SAM_TRACKS;
    pFile[DSK_SIDES] = SAM_HEADS;
    for (std::size_t i = 0; i < DSK_TRACK_BLOCKS; ++i) {
        pFile[DSK_TRACK_SIZES + i] = static_cast<unsigned char>(DSK_TRACK_BLOCK_BYTES / 256);
    }
}

// One track side's block of a made Extended DSK image, its sectors in order.
void PutTrackBlock(unsigned char* pBlock, int nTrack, int nHead, const unsigned char* pImage,
                   const SectorRecords& records) {
    // As in the header, bytes not set here keep the zeros they were made with.
    memcpy(pBlock, strTrackSignature, sizeof strTrackSignature - 1);
    pBlock[TRACK_CYLINDER] = static_cast<unsigned char>(nTrack);
    pBlock[TRACK_HEAD] = static_cast<unsigned char>(nHead);
    pBlock[TRACK_RATE] = DSK_RATE;
    pBlock[TRACK_ENCODING] = DSK_ENCODING;
    pBlock[TRACK_SIZE_CODE] = SAM_SIZE_CODE;
    pBlock[TRACK_SECTORS] = SAM_SECTORS;
    pBlock[TRACK_GAP3] = DSK_GAP3;
    pBlock[TRACK_FILLER] = DSK_FILLER;
    for (int nSector = 1; nSector <= SAM_SECTORS; ++nSector) {
        unsigned char* pInfo = pBlock + TRACK_SECTOR_INFO + (nSector - 1) * SECTOR_INFO_BYTES;
        const SectorRecord& record = records[SectorIndex(nTrack, nHead, nSector)];
        // Both registers start at 0, which is how a good sector is written.
        StatusBits bits;
        // Every state other than Good is written as bad, not Failed alone. FailedSectorStatus
        // always sets at least one bit of ST1_BAD or ST2_BAD, so such a sector reads back as
        // Failed.
        if (record.fState != SectorState::Good) {
            bits = FailedSectorStatus(record.fLastStatus);
        }
        pInfo[0] = static_cast<unsigned char>(nTrack);
        pInfo[1] = static_cast<unsigned char>(nHead);
        pInfo[2] = static_cast<unsigned char>(nSector);
        pInfo[3] = SAM_SIZE_CODE;
        pInfo[4] = bits.nSt1;
        pInfo[5] = bits.nSt2;
        // The stored length, low byte first: 512 is 0x0200, so 0 and then 2. A bad sector is also
        // given its full length, as its bytes are kept.
        pInfo[6] = SAM_SECTOR_BYTES & 0xFF;
        pInfo[7] = SAM_SECTOR_BYTES >> 8;
    }
    // One copy takes all ten sectors, because a track side lies in the image as one run in sector
    // order. The entries above list sectors 1 to 10 in that same order, and the two must stay
    // matched.
    memcpy(pBlock + TRACK_INFO_BYTES,
           pImage +
               disk::SectorOffset(static_cast<unsigned>(nTrack), static_cast<unsigned>(nHead), 1),
           disk::SAM_TRACK_SIDE_BYTES);
}

// The status that a bad sector's marks stand for: the data field's CRC
// first, then a missing data mark, a sector not found, an ID field's CRC.
disk::Status StatusOfMarks(unsigned char nSt1, unsigned char nSt2) {
    // ST2 is asked first because the controller sets ST1's CRC bit for an error in either field,
    // and only ST2 tells that it was the data field.
    if ((nSt2 & ST2_DATA_CRC_ERROR) != 0) {
        return disk::Status::Crc;
    }
    if ((nSt2 & ST2_MISSING_DATA_MARK) != 0 || (nSt1 & ST1_MISSING_ADDRESS_MARK) != 0) {
        return disk::Status::AddressMark;
    }
    if ((nSt1 & ST1_NO_DATA) != 0) {
        return disk::Status::SectorNotFound;
    }
    // Only ST1's CRC bit can be left here, provided the caller has already found the sector bad.
    // For marks without a bad bit this would still answer Crc, so it must not be called for a good
    // sector.
    return disk::Status::Crc;
}

// The reader of the two DSK forms: the checks of every block against this
// disk's geometry, and the sectors into the image.
class DskReader {
  public:
    // The reader keeps the pointers and copies nothing, so the file's bytes, the image and the
    // records must outlive it.
    DskReader(const unsigned char* pBytes, std::size_t nBytes, bool bExtended,
              unsigned char* pImage, SectorRecords* pRecords)
        : pBytes(pBytes), nBytes(nBytes), bExtended(bExtended), pImage(pImage), pRecords(pRecords) {
    }

    // Walks the blocks in file order and stops at the first that does not fit. By then earlier
    // tracks may already be in the image, so the image is of use only after true.
    bool Read(std::string* pstrReason);

  private:
    // Checks the block that starts at byte nAt of the file and is nSize bytes long by the header's
    // account, then copies its sectors into the image.
    bool ReadTrack(int nTrack, int nHead, std::size_t nAt, std::size_t nSize,
                   std::string* pstrReason);

    const unsigned char* const pBytes;
    const std::size_t nBytes;
    const bool bExtended;
    unsigned char* const pImage;
    // May be nullptr, when the caller does not want the sectors' states.
    SectorRecords* const pRecords;
};

bool DskReader::Read(std::string* pstrReason) {
    // With 256 bytes present, every header field used below, the last size byte at 0xD3 included,
    // can be read without a further check.
    if (nBytes < DSK_INFO_BYTES) {
        *pstrReason = "cut short in its header (" + Plural(nBytes, "byte", "bytes") + ")";
        return false;
    }
    const int nTracks = pBytes[DSK_TRACKS];
    const int nSides = pBytes[DSK_SIDES];
    if (nTracks != SAM_TRACKS || nSides != SAM_HEADS) {
        *pstrReason = Plural(static_cast<std::size_t>(nTracks), "track", "tracks") + ", " +
                      Plural(static_cast<std::size_t>(nSides), "side", "sides") + "; " +
                      strDiskTakes + "80, 2";
        return false;
    }
    // Low byte first: 0x00 0x15 gives 0x1500, 5,376 bytes. Only the older form uses it.
    const std::size_t nCommonSize = pBytes[DSK_TRACK_SIZE] | (pBytes[DSK_TRACK_SIZE + 1] << 8);
    std::size_t nAt = DSK_INFO_BYTES;
    for (int nTrack = 0; nTrack < SAM_TRACKS; ++nTrack) {
        for (int nHead = 0; nHead < SAM_HEADS; ++nHead) {
            // The block's place in the file, sides alternating: track 3 side 1 is block 7, whose
            // size byte is at 0x3B.
            const std::size_t nBlock = static_cast<std::size_t>(nTrack * SAM_HEADS + nHead);
            const std::size_t nSize =
                bExtended ? static_cast<std::size_t>(pBytes[DSK_TRACK_SIZES + nBlock]) * 256
                          : nCommonSize;
            // In the Extended form a size of 0 stands for a track side without a block. In the
            // older form the one common size is 0 for all, so the refusal comes at track 0 side 0.
            if (nSize == 0) {
                *pstrReason = "unformatted " + SideText(nTrack, nHead) + "; " + strDiskTakes +
                              "10 sectors there";
                return false;
            }
            if (!ReadTrack(nTrack, nHead, nAt, nSize, pstrReason)) {
                return false;
            }
            // The next block starts where the stated size ends, whatever its sectors used of it.
            // Bytes after the last block are not looked at.
            nAt += nSize;
        }
    }
    return true;
}

bool DskReader::ReadTrack(int nTrack, int nHead, std::size_t nAt, std::size_t nSize,
                          std::string* pstrReason) {
    const std::string strSide = SideText(nTrack, nHead);
    // Only the older form can fail here, as an Extended size that is not 0 is at least 256. Once
    // passed, all the track information can be read from the block.
    if (nSize < TRACK_INFO_BYTES) {
        *pstrReason = Plural(nSize, "byte", "bytes") + " for " + strSide +
                      "; its track information alone has 256";
        return false;
    }
    // Written as a subtraction after a comparison, so that no sum of file values can overflow and
    // no difference can wrap below zero.
    if (nAt > nBytes || nBytes - nAt < nSize) {
        *pstrReason = "cut short in " + strSide + " (" + Plural(nBytes, "byte", "bytes") + ")";
        return false;
    }
    const unsigned char* pBlock = pBytes + nAt;
    if (!StartsWith(pBlock, nSize, strTrackSignature)) {
        *pstrReason = "no track block for " + strSide + " (byte " + std::to_string(nAt) + ")";
        return false;
    }
    // Blocks must stand in the order of the header's sizes; one that names another track side is
    // refused, not moved to its place.
    if (pBlock[TRACK_CYLINDER] != nTrack || pBlock[TRACK_HEAD] != nHead) {
        *pstrReason =
            SideText(pBlock[TRACK_CYLINDER], pBlock[TRACK_HEAD]) + " where " + strSide + " belongs";
        return false;
    }
    const std::size_t nSectors = pBlock[TRACK_SECTORS];
    if (nSectors != SAM_SECTORS) {
        *pstrReason =
            Plural(nSectors, "sector", "sectors") + " on " + strSide + "; " + strDiskTakes + "10";
        return false;
    }
    // Indexed by the sector's number, so entry 0 stays unused. Ten entries, each from 1 to 10 and
    // none twice, mean that every sector of the track side is filled exactly once.
    std::array<bool, SAM_SECTORS + 1> bSeen{};
    std::size_t nData = nAt + TRACK_INFO_BYTES;
    const std::size_t nEnd = nAt + nSize;
    for (std::size_t i = 0; i < nSectors; ++i) {
        const unsigned char* pInfo = pBlock + TRACK_SECTOR_INFO + i * SECTOR_INFO_BYTES;
        const int nSector = pInfo[2];
        // The older form has one size code for the whole block, the Extended form one for each
        // sector.
        const unsigned char nSizeCode = bExtended ? pInfo[3] : pBlock[TRACK_SIZE_CODE];
        // The range tests must come before the look into bSeen: the number is a byte from the
        // file, and up to 255 would index past the array's 11 entries.
        if (pInfo[0] != nTrack || pInfo[1] != nHead || nSector < 1 || nSector > SAM_SECTORS ||
            bSeen[static_cast<std::size_t>(nSector)]) {
            *pstrReason = "sector " + std::to_string(pInfo[0]) + "/" + std::to_string(pInfo[1]) +
                          "/" + std::to_string(nSector) + " on " + strSide + "; " + strDiskTakes +
                          "1-10 once";
            return false;
        }
        if (pInfo[3] != SAM_SIZE_CODE || nSizeCode != SAM_SIZE_CODE) {
            *pstrReason = std::to_string(128u << std::min<unsigned>(pInfo[3], 8)) +
                          "-byte sector on " + strSide + "; " + strDiskTakes + "512";
            return false;
        }
        bSeen[static_cast<std::size_t>(nSector)] = true;
        // The stored length: several copies of a weak sector's data, of
        // which the first counts, or less than the sector where it has none.
        const std::size_t nStored =
            bExtended ? static_cast<std::size_t>(pInfo[6] | (pInfo[7] << 8)) : SAM_SECTOR_BYTES;
        const unsigned char nSt1 = pInfo[4];
        const unsigned char nSt2 = pInfo[5];
        const bool bBad = (nSt1 & ST1_BAD) != 0 || (nSt2 & ST2_BAD) != 0;
        // A good sector must be there in full. A bad one may be short: with ST1 0x04 and a length
        // of 0 it is accepted and becomes 512 zero bytes.
        if (nStored < SAM_SECTOR_BYTES && !bBad) {
            *pstrReason = Plural(nStored, "byte", "bytes") + " of sector " +
                          std::to_string(nSector) + " on " + strSide + "; " + strDiskTakes + "512";
            return false;
        }
        // The data must end within its own block, not just within the file, or a sector could take
        // bytes of the next track side. All copies of a weak sector count towards this.
        if (nData > nEnd || nEnd - nData < nStored) {
            *pstrReason = "more sector data than its block on " + strSide;
            return false;
        }
        // The place follows from the sector's number, not from its position in the block, so
        // interleaved sectors end up in order.
        unsigned char* pSlot =
            pImage + disk::SectorOffset(static_cast<unsigned>(nTrack), static_cast<unsigned>(nHead),
                                        static_cast<unsigned>(nSector));
        // For three copies, 1,536 bytes stored, the first 512 are copied and nData then moves on
        // by all 1,536 to the next sector's data.
        const std::size_t nCopied = std::min<std::size_t>(nStored, SAM_SECTOR_BYTES);
        memcpy(pSlot, pBytes + nData, nCopied);
        // Clears what the file did not give, so that no earlier content of the caller's buffer
        // passes for data of this sector.
        memset(pSlot + nCopied, 0, SAM_SECTOR_BYTES - nCopied);
        nData += nStored;
        if (pRecords != nullptr) {
            SectorRecord& record = (*pRecords)[SectorIndex(nTrack, nHead, nSector)];
            // Resets the whole record first, so that nothing of an earlier use is left in the
            // fields not set below.
            record = {};
            record.fState = bBad ? SectorState::Failed : SectorState::Good;
            if (bBad) {
                record.fLastStatus = StatusOfMarks(nSt1, nSt2);
            }
        }
    }
    return true;
}

// SAD carries no sector status, so this takes no records; DecodeContent has set them all to Good
// before the call.
bool ReadSad(const unsigned char* pBytes, std::size_t nBytes, unsigned char* pImage,
             std::string* pstrReason) {
    if (nBytes < SAD_HEADER_BYTES) {
        *pstrReason = "cut short in its header (" + Plural(nBytes, "byte", "bytes") + ")";
        return false;
    }
    const unsigned char* pGeometry = pBytes + sizeof strSadSignature - 1;
    const std::size_t nHeads = pGeometry[0];
    const std::size_t nTracks = pGeometry[1];
    const std::size_t nSectors = pGeometry[2];
    // The sector size is kept in units of 64 bytes so that it fits a byte: 8 stands for 512.
    const std::size_t nSectorBytes = pGeometry[3] * 64u;
    if (nHeads != SAM_HEADS || nTracks != SAM_TRACKS) {
        *pstrReason = Plural(nTracks, "track", "tracks") + ", " + Plural(nHeads, "side", "sides") +
                      "; " + strDiskTakes + "80, 2";
        return false;
    }
    if (nSectors != SAM_SECTORS || nSectorBytes != SAM_SECTOR_BYTES) {
        *pstrReason = Plural(nSectors, "sector", "sectors") + " of " +
                      std::to_string(nSectorBytes) + " bytes a track; " + strDiskTakes +
                      "10 of 512";
        return false;
    }
    // The header's length was checked above, so the subtraction cannot wrap. A longer file is
    // accepted and its extra bytes are ignored.
    if (nBytes - SAD_HEADER_BYTES < disk::SAM_IMAGE_BYTES) {
        *pstrReason = Plural(nBytes, "byte", "bytes") + "; a SAD image of this disk has " +
                      std::to_string(SAD_HEADER_BYTES + disk::SAM_IMAGE_BYTES);
        return false;
    }
    const unsigned char* pData = pBytes + SAD_HEADER_BYTES;
    for (unsigned nHead = 0; nHead < SAM_HEADS; ++nHead) {
        for (unsigned nTrack = 0; nTrack < SAM_TRACKS; ++nTrack) {
            // Turns side after side into the image's interleaved sides. Side 1 track 0 is run 80
            // of the data, 409,600 bytes in, but the second run of the image.
            memcpy(pImage + disk::SectorOffset(nTrack, nHead, 1),
                   pData + (nHead * SAM_TRACKS + nTrack) * disk::SAM_TRACK_SIDE_BYTES,
                   disk::SAM_TRACK_SIDE_BYTES);
        }
    }
    return true;
}

// Inflates a gzip stream, to MAX_IMAGE_FILE_BYTES at most.
bool Inflate(const unsigned char* pBytes, std::size_t nBytes, std::vector<unsigned char>* pOut,
             std::string* pstrReason) {
    // The braces zero the structure, which zlib needs before inflateInit2: null allocators select
    // its own, and no input is set yet.
    z_stream stream{};
    // 16 + the largest window: a gzip header and trailer, nothing else.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        *pstrReason = "gzip data, with no memory to inflate it";
        return false;
    }
    // One more byte than an image may inflate to, to know when it does; the
    // room grows as the image needs it, from what a raw image takes.
    constexpr std::size_t MOST_BYTES = MAX_IMAGE_FILE_BYTES + 1;
    // A gzipped raw image fills all but one byte of this first buffer, so the usual case never has
    // to grow it.
    pOut->resize(std::min<std::size_t>(disk::SAM_IMAGE_BYTES + 1, MOST_BYTES));
    // zlib's next_in is not const by default; inflate only reads through it.
    stream.next_in = const_cast<unsigned char*>(pBytes);
    stream.next_out = pOut->data();
    stream.avail_out = static_cast<uInt>(pOut->size());
    int nResult = Z_OK;
    std::size_t nLeft = nBytes;
    while (nResult == Z_OK) {
        // avail_in is a uInt, which can be narrower than size_t, so the input is handed over in
        // pieces of 1 GiB at most, a new one when the last is used up.
        if (stream.avail_in == 0 && nLeft != 0) {
            const std::size_t nChunk = std::min<std::size_t>(nLeft, 1u << 30);
            stream.avail_in = static_cast<uInt>(nChunk);
            nLeft -= nChunk;
        }
        nResult = inflate(&stream, Z_NO_FLUSH);
        if (nResult == Z_BUF_ERROR && stream.avail_in == 0 && nLeft == 0) {
            break; // the input ends before the stream
        }
        // The output is full, so more room must be made before the next call. At MOST_BYTES the
        // loop ends instead, and the size test below refuses the file, so a small file cannot
        // demand unbounded memory.
        if (stream.avail_out == 0) {
            if (pOut->size() == MOST_BYTES) {
                break;
            }
            const std::size_t nDone = pOut->size();
            // The sizes run 819,201, 1,638,402, 3,276,804 and at last 4,194,305.
            pOut->resize(std::min(2 * nDone, MOST_BYTES));
            // resize may move the buffer, so the old next_out must not be used again; it is worked
            // out anew from the bytes already written.
            stream.next_out = pOut->data() + nDone;
            stream.avail_out = static_cast<uInt>(pOut->size() - nDone);
        }
    }
    // The buffer's size less the room still free is what was inflated.
    const std::size_t nOut = pOut->size() - stream.avail_out;
    const char* strMessage = stream.msg;
    // Every way out of the loop comes through here, so this one call frees zlib's state for
    // success and failure alike.
    inflateEnd(&stream);
    // This test must come before the one for the stream's end: a stop at the size limit can leave
    // nResult at Z_OK, which would otherwise be reported as damaged data.
    if (nOut > MAX_IMAGE_FILE_BYTES) {
        *pstrReason = "over " + std::to_string(MAX_IMAGE_FILE_BYTES) +
                      " bytes inflated; no image of this disk is as large";
        return false;
    }
    if (nResult != Z_STREAM_END) {
        *pstrReason =
            std::string("damaged gzip data: ") +
            (nResult == Z_BUF_ERROR || strMessage == nullptr ? "it ends too soon" : strMessage);
        return false;
    }
    pOut->resize(nOut);
    return true;
}

// Finds out what the bytes are and passes them to the reader for it. For gzip it calls itself once
// on the inflated bytes, with bInflated set.
bool DecodeContent(const unsigned char* pBytes, std::size_t nBytes, unsigned char* pImage,
                   SectorRecords* pRecords, std::string* pstrReason, bool bInflated) {
    const Content fContent = ContentOf(pBytes, nBytes);
    // Only the DSK forms carry status, and their reader fills in the records itself. For the rest
    // all are set to Good here. With gzip this happens before the inner image is known, and a DSK
    // image inside then overwrites them.
    if (pRecords != nullptr && fContent != Content::ExtendedDsk && fContent != Content::CpcDsk) {
        for (SectorRecord& record : *pRecords) {
            record = {};
            record.fState = SectorState::Good;
        }
    }
    switch (fContent) {
    case Content::ExtendedDsk:
    case Content::CpcDsk:
        return DskReader(pBytes, nBytes, fContent == Content::ExtendedDsk, pImage, pRecords)
            .Read(pstrReason);
    case Content::Sad:
        return ReadSad(pBytes, nBytes, pImage, pstrReason);
    case Content::Gzip: {
        // Limits the nesting to one level, so the recursion is bounded whatever the file holds.
        if (bInflated) {
            *pstrReason = "gzip data inside gzip data";
            return false;
        }
        std::vector<unsigned char> inflated;
        if (!Inflate(pBytes, nBytes, &inflated, pstrReason)) {
            return false;
        }
        // The sectors go straight into the caller's image, so the inflated bytes can be dropped on
        // return.
        if (!DecodeContent(inflated.data(), inflated.size(), pImage, pRecords, pstrReason, true)) {
            *pstrReason = "inflated, " + *pstrReason;
            return false;
        }
        return true;
    }
    case Content::Raw:
        break;
    }
    // Too short is refused, while anything past 819,200 bytes is ignored. Text or any other
    // unknown file of sufficient size is therefore taken as a raw image.
    if (nBytes < disk::SAM_IMAGE_BYTES) {
        *pstrReason = Plural(nBytes, "byte", "bytes") + "; a SAM Coupe disk image has " +
                      std::to_string(disk::SAM_IMAGE_BYTES);
        return false;
    }
    memcpy(pImage, pBytes, disk::SAM_IMAGE_BYTES);
    return true;
}

} // namespace

ImageFormat FormatOfName(const std::string& strPath) {
    // The last five characters, the length of ".edsk", are enough to decide. The min keeps the
    // start from wrapping below zero for a shorter name, which is then taken whole.
    std::string strEnd = strPath.substr(strPath.size() - std::min<std::size_t>(strPath.size(), 5));
    for (char& c : strEnd) {
        // tolower is undefined for negative values other than EOF, which a plain char of a
        // non-ASCII name can be; hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string_view strTail(strEnd);
    if (strTail.ends_with(".edsk")) {
        return ImageFormat::ExtendedDsk;
    }
    if (strTail.ends_with(".sad")) {
        return ImageFormat::Sad;
    }
    return ImageFormat::Raw;
}

std::size_t EncodedSize(ImageFormat fFormat) {
    switch (fFormat) {
    case ImageFormat::ExtendedDsk:
        return DSK_INFO_BYTES + DSK_TRACK_BLOCKS * DSK_TRACK_BLOCK_BYTES; // 860,416
    case ImageFormat::Sad:
        return SAD_HEADER_BYTES + disk::SAM_IMAGE_BYTES;
    case ImageFormat::Raw:
        break;
    }
    return disk::SAM_IMAGE_BYTES;
}

// StatusOfMarks reads these pairs back: Crc and AddressMark return as themselves, and every other
// status, a timeout for one, returns as SectorNotFound. A change to either function must keep the
// two in step.
StatusBits FailedSectorStatus(disk::Status fLastStatus) {
    switch (fLastStatus) {
    case disk::Status::Crc:
        return {ST1_CRC_ERROR, ST2_DATA_CRC_ERROR};
    case disk::Status::AddressMark:
        return {ST1_MISSING_ADDRESS_MARK, ST2_MISSING_DATA_MARK};
    default:
        // Not found, and every failure that says nothing of the sector's
        // marks (a timeout, a seek that failed): no data was read.
        return {ST1_NO_DATA, 0};
    }
}

std::vector<unsigned char> EncodeImage(ImageFormat fFormat, const unsigned char* pImage,
                                       const SectorRecords& records) {
    // Exactly the final size, all zeros. The parts below write at fixed offsets and rely on both.
    std::vector<unsigned char> bytes(EncodedSize(fFormat), 0);
    switch (fFormat) {
    case ImageFormat::Raw:
        memcpy(bytes.data(), pImage, disk::SAM_IMAGE_BYTES);
        break;
    case ImageFormat::ExtendedDsk:
        PutExtendedHeader(bytes.data());
        for (int nTrack = 0; nTrack < SAM_TRACKS; ++nTrack) {
            for (int nHead = 0; nHead < SAM_HEADS; ++nHead) {
                // Every block has the same size, so its place is a product: track 3 side 1 starts
                // at 256 + 7 * 5,376 = 37,888.
                PutTrackBlock(bytes.data() + DSK_INFO_BYTES +
                                  static_cast<std::size_t>(nTrack * SAM_HEADS + nHead) *
                                      DSK_TRACK_BLOCK_BYTES,
                              nTrack, nHead, pImage, records);
            }
        }
        break;
    // The records are not used here, nor for Raw: a failed sector's bytes are written, but its
    // mark is lost.
    case ImageFormat::Sad: {
        memcpy(bytes.data(), strSadSignature, sizeof strSadSignature - 1);
        unsigned char* pGeometry = bytes.data() + sizeof strSadSignature - 1;
        pGeometry[0] = SAM_HEADS;
        pGeometry[1] = SAM_TRACKS;
        pGeometry[2] = SAM_SECTORS;
        pGeometry[3] = SAM_SECTOR_BYTES / 64;
        unsigned char* pData = bytes.data() + SAD_HEADER_BYTES;
        for (unsigned nHead = 0; nHead < SAM_HEADS; ++nHead) {
            for (unsigned nTrack = 0; nTrack < SAM_TRACKS; ++nTrack) {
                // The inverse of the copy in ReadSad; the order of the runs must be the same in
                // both.
                memcpy(pData + (nHead * SAM_TRACKS + nTrack) * disk::SAM_TRACK_SIDE_BYTES,
                       pImage + disk::SectorOffset(nTrack, nHead, 1), disk::SAM_TRACK_SIDE_BYTES);
            }
        }
        break;
    }
    }
    return bytes;
}

// pstrReason is written on every refusal without a test, so unlike pRecords it must not be
// nullptr.
bool DecodeImage(const unsigned char* pBytes, std::size_t nBytes, unsigned char* pImage,
                 SectorRecords* pRecords, std::string* pstrReason) {
    return DecodeContent(pBytes, nBytes, pImage, pRecords, pstrReason, false);
}

// The longest signature has 21 bytes. Given fewer than a signature needs, this answers true even
// for the start of such a file, so a caller should pass at least that many where the file has
// them.
bool IsRawImage(const unsigned char* pBytes, std::size_t nBytes) {
    return ContentOf(pBytes, nBytes) == Content::Raw;
}

} // namespace image
