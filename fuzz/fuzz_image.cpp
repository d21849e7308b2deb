// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Fuzz target: opening and loading a source image file of any size and
// kind. Input: the first byte chooses the kind (a file of about a disk's
// size, with the second byte as the signed difference; a file of the rest
// of the input; an empty file; a directory; a FIFO without a writer; no file
// at all), the rest is the contents, repeated to the size. Checked: the
// load returns exactly when the file holds at least 819,200 bytes and does
// not start as another disk image format does, and then the image holds the
// first 819,200 (a longer file's rest is ignored); every other file is
// refused with a Failure of exit status 1, and nothing hangs (libFuzzer's
// -timeout).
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

#include "disk/geometry.h"
#include "image/dskfile.h"
#include "seams.h"

namespace {

// The image buffer the file is loaded into.
std::vector<unsigned char> loaded(disk::SAM_IMAGE_BYTES);
const char strPath[] = "source.dsk";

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
    int nKind = pData[0] % 6;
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
    bool bWhole = bRegular && nFileBytes >= disk::SAM_IMAGE_BYTES;
    // A whole file that starts as another disk image format does is refused
    // as that format, never loaded as raw sectors.
    bool bForeign = bRegular && image::ForeignFormatOf(contents.data(), nFileBytes) != nullptr;
    if (bForeign) {
        if (nStatus != 1) {
            fuzz::Fail("a file in another image format was not refused with status 1", strDetail);
        }
    } else if (bWhole) {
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
