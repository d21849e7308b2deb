// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Fuzz target: opening and loading a source image file of any size and
// kind, and reading image files whose structure is damaged. Input: the first
// byte chooses the kind.
//
// Files (kinds 0 to 5): a file of about a disk's size, with the second byte
// as the signed difference; a file of the rest of the input; an empty file;
// a directory; a FIFO without a writer; no file at all. The rest of the
// input is the contents, repeated to the size. Checked: a raw image (no
// other format's first bytes) loads exactly when the file holds at least
// 819,200 bytes, and then the image holds the first 819,200; a file in
// another format loads exactly when the decoder takes its bytes, into what
// the decoder gives; every other file is refused with a Failure of exit
// status 1, and nothing hangs (libFuzzer's -timeout).
//
// Damaged images (kinds 6 and 7): a whole image as tolvex makes it
// (Extended DSK with bad sectors, CPC DSK, SAD, raw: the second byte says
// which), cut to a length the next two bytes give (0xFFFF: whole), and
// changed by the rest of the input, three bytes a change: the block (the
// disk information block or a track block), the offset in the block's first
// 256 bytes and the new byte; kind 7 compresses the result with gzip.
// Checked: the decoder reads nothing outside the bytes (the sanitizers);
// what it takes, it takes whole: every sector good or failed, and the image
// and its bad sectors made again as an Extended DSK image read back the
// same; compressed, the same bytes give the same answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "disk/geometry.h"
#include "image/dskfile.h"
#include "image/formats.h"
#include "image/records.h"
#include "seams.h"

namespace {

// The image buffer the file is loaded into.
std::vector<unsigned char> loaded(disk::SAM_IMAGE_BYTES);
const char strPath[] = "source.dsk";

constexpr std::size_t BLOCK_BYTES = 5376; // a track block of an image tolvex makes

// The undamaged images of the damaged kinds, made once.
struct Bases {
    std::vector<unsigned char> disk;
    image::SectorRecords records{};
    std::vector<unsigned char> images[4];
    Bases() : disk(disk::SAM_IMAGE_BYTES) {
        for (std::size_t i = 0; i < disk.size(); ++i) {
            disk[i] = static_cast<unsigned char>(i * 7 + i / 512);
        }
        for (auto& r : records) {
            r.fState = image::SectorState::Good;
        }
        records[image::SectorIndex(3, 0, 1)] = {.fState = image::SectorState::Failed,
                                                .fLastStatus = disk::Status::Crc};
        records[image::SectorIndex(3, 0, 2)] = {.fState = image::SectorState::Failed,
                                                .fLastStatus = disk::Status::AddressMark};
        records[image::SectorIndex(79, 1, 10)] = {.fState = image::SectorState::Failed,
                                                  .fLastStatus = disk::Status::SectorNotFound};
        images[0] = image::EncodeImage(image::ImageFormat::ExtendedDsk, disk.data(), records);
        // The older form of the same: one block size for all, none each.
        images[1] = images[0];
        const char strOld[] = "MV - CPCEMU Disk-File\r\nDisk-Info\r\n";
        memcpy(images[1].data(), strOld, sizeof strOld - 1);
        images[1][0x32] = BLOCK_BYTES & 0xFF;
        images[1][0x33] = BLOCK_BYTES >> 8;
        memset(images[1].data() + 0x34, 0, 160);
        images[2] = image::EncodeImage(image::ImageFormat::Sad, disk.data(), records);
        images[3] = image::EncodeImage(image::ImageFormat::Raw, disk.data(), records);
    }
};

std::vector<unsigned char> Gzip(const std::vector<unsigned char>& bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        abort();
    }
    std::vector<unsigned char> out(deflateBound(&stream, bytes.size()) + 64);
    stream.next_in = const_cast<unsigned char*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        abort();
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Which sectors are failed, as a list of their indexes.
std::vector<int> FailedOf(const image::SectorRecords& records) {
    std::vector<int> failed;
    for (int i = 0; i < disk::SAM_DISK_SECTORS; ++i) {
        if (records[i].fState == image::SectorState::Failed) {
            failed.push_back(i);
        }
    }
    return failed;
}

// Kinds 6 and 7: a damaged image read by the decoder.
int DecodeDamaged(const uint8_t* pData, size_t nSize, bool bGzip) {
    static const Bases bases;
    if (nSize < 4) {
        return -1;
    }
    const std::size_t nBase = pData[1] % 4;
    std::vector<unsigned char> bytes = bases.images[nBase];
    const unsigned nCut = pData[2] | pData[3] << 8;
    if (nCut != 0xFFFF) {
        bytes.resize(bytes.size() * nCut / 0xFFFF);
    }
    for (std::size_t i = 4; i + 3 <= nSize; i += 3) {
        const std::size_t nBlock = pData[i] % 161;
        const std::size_t nAt = (nBlock == 0 ? 0 : 256 + (nBlock - 1) * BLOCK_BYTES) + pData[i + 1];
        if (nAt < bytes.size()) {
            bytes[nAt] = pData[i + 2];
        }
    }
    const std::string strDetail = "base " + std::to_string(nBase) + ", " +
                                  std::to_string(bytes.size()) + " bytes" +
                                  (bGzip ? ", compressed" : "");
    std::vector<unsigned char> decoded(disk::SAM_IMAGE_BYTES);
    image::SectorRecords records{};
    std::string strReason;
    const bool bOk =
        image::DecodeImage(bytes.data(), bytes.size(), decoded.data(), &records, &strReason);
    if (bGzip) {
        const std::vector<unsigned char> compressed = Gzip(bytes);
        std::vector<unsigned char> inflated(disk::SAM_IMAGE_BYTES);
        image::SectorRecords inflatedRecords{};
        std::string strInflatedReason;
        const bool bInflatedOk =
            image::DecodeImage(compressed.data(), compressed.size(), inflated.data(),
                               &inflatedRecords, &strInflatedReason);
        if (bInflatedOk != bOk) {
            fuzz::Fail("compressed, the image gets another answer", strDetail);
        }
        if (bOk && (inflated != decoded || FailedOf(inflatedRecords) != FailedOf(records))) {
            fuzz::Fail("compressed, the image reads other sectors", strDetail);
        }
        if (!bOk && (strInflatedReason.empty() || strReason.empty())) {
            fuzz::Fail("a refusal without a reason", strDetail);
        }
    }
    if (!bOk) {
        if (strReason.empty()) {
            fuzz::Fail("a refusal without a reason", strDetail);
        }
        return 0;
    }
    for (const image::SectorRecord& record : records) {
        if (record.fState != image::SectorState::Good &&
            record.fState != image::SectorState::Failed) {
            fuzz::Fail("a sector read neither good nor failed", strDetail);
        }
    }
    // Made again, it reads back the same.
    const std::vector<unsigned char> again =
        image::EncodeImage(image::ImageFormat::ExtendedDsk, decoded.data(), records);
    std::vector<unsigned char> reread(disk::SAM_IMAGE_BYTES);
    image::SectorRecords rereadRecords{};
    if (!image::DecodeImage(again.data(), again.size(), reread.data(), &rereadRecords,
                            &strReason)) {
        fuzz::Fail("an image made again from a decoded one is refused", strReason);
    }
    if (reread != decoded || FailedOf(rereadRecords) != FailedOf(records)) {
        fuzz::Fail("an image made again from a decoded one reads other sectors", strDetail);
    }
    return 0;
}

void Remove() {
    if (unlink(strPath) != 0) {
        rmdir(strPath);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::LeaveTerminal();
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    // A file system in memory where there is one: each run writes a disk's
    // worth of bytes.
    char strTemplate[] = "/dev/shm/tolvex-fuzz-image-XXXXXX";
    if (access("/dev/shm", W_OK) != 0) {
        memcpy(strTemplate, "/tmp/tolvex-fuzz-image-XXXXXX",
               sizeof "/tmp/tolvex-fuzz-image-XXXXXX");
    }
    if (mkdtemp(strTemplate) == nullptr || chdir(strTemplate) != 0) {
        perror("scratch directory");
        abort();
    }
    fuzz::RemoveOnExit(strTemplate);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2) {
        return -1;
    }
    int nKind = pData[0] % 8;
    if (nKind >= 6) {
        return DecodeDamaged(pData, nSize, nKind == 7);
    }
    std::vector<unsigned char> contents;
    std::size_t nFileBytes = 0;
    bool bRegular = nKind <= 2;
    if (nKind == 0) {
        nFileBytes =
            disk::SAM_IMAGE_BYTES + static_cast<std::size_t>(static_cast<int8_t>(pData[1]));
    } else if (nKind == 1) {
        nFileBytes = nSize - 2;
    }
    if (bRegular) {
        // The pattern once, then doubled by copies up to the size.
        contents.resize(nFileBytes);
        std::size_t nPattern = std::min(nSize - 2, nFileBytes);
        if (nSize == 2) {
            nPattern = std::min<std::size_t>(1, nFileBytes);
            if (nPattern != 0) {
                contents[0] = 0xE5;
            }
        } else if (nPattern != 0) {
            memcpy(contents.data(), pData + 2, nPattern);
        }
        for (std::size_t nDone = nPattern; nDone != 0 && nDone < nFileBytes; nDone *= 2) {
            memcpy(contents.data() + nDone, contents.data(), std::min(nDone, nFileBytes - nDone));
        }
        FILE* f = fopen(strPath, "wb");
        if (f == nullptr || fwrite(contents.data(), 1, nFileBytes, f) != nFileBytes ||
            fclose(f) != 0) {
            perror(strPath);
            abort();
        }
    } else if (nKind == 3) {
        mkdir(strPath, 0755);
    } else if (nKind == 4) {
        mkfifo(strPath, 0644);
    }

    // The image file is closed when the object goes, whichever way.
    int nStatus = fuzz::RunCatchingFailure([] {
        image::DskFile dskFile;
        dskFile.OpenDskFileRead(strPath);
        dskFile.LoadDskImage(loaded.data());
    });
    Remove();
    std::string strDetail =
        "kind " + std::to_string(nKind) + ", " + std::to_string(nFileBytes) + " bytes";
    bool bRaw = bRegular && image::IsRawImage(contents.data(), nFileBytes);
    if (bRegular && !bRaw) {
        // In another format: what the decoder says of the bytes the loader
        // reads, a file beyond them refused.
        std::vector<unsigned char> decoded(disk::SAM_IMAGE_BYTES);
        std::string strReason;
        const bool bDecodes =
            nFileBytes <= image::MAX_IMAGE_FILE_BYTES &&
            image::DecodeImage(contents.data(), nFileBytes, decoded.data(), nullptr, &strReason);
        if (nStatus != (bDecodes ? -1 : 1)) {
            fuzz::Fail("a file in another image format was not loaded as the decoder reads it",
                       strDetail);
        }
        if (bDecodes && decoded != loaded) {
            fuzz::Fail("the image does not hold the decoded sectors", strDetail);
        }
    } else if (bRaw && nFileBytes >= disk::SAM_IMAGE_BYTES) {
        if (nStatus != -1) {
            fuzz::Fail("a whole image was refused", strDetail);
        }
        if (memcmp(loaded.data(), contents.data(), disk::SAM_IMAGE_BYTES) != 0) {
            fuzz::Fail("the image does not hold the file's bytes", strDetail);
        }
    } else if (nStatus != 1) {
        fuzz::Fail("a file that is no image was not refused with status 1", strDetail);
    }
    return 0;
}
