// Moving the whole image between the image buffer and the image file.
#include "transfer/image.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmdline/dskfile.h"
#include "platform/console.h"
#include "transfer/geometry.h"

// Returns only once stdio has accepted all SAM_IMAGE_BYTES from pImage; a short write just moves
// nWritten on, and the next call sends the rest.
void SaveDskImage(unsigned char* pImage) {
    RewindDskFile();
    std::size_t nWritten = 0;
    while (nWritten < SAM_IMAGE_BYTES) {
        // Cleared because a successful call need not reset errno: a stale EINTR would make a dead
        // write look worth repeating.
        errno = 0;
        std::size_t n = fwrite(pImage + nWritten, 1, SAM_IMAGE_BYTES - nWritten, dskfile);
        nWritten += n;
        if (n == 0) {
            if (errno == EINTR) {
                clearerr(dskfile);
                continue;
            }
            // A write that makes no progress (a full disk, a file size
            // limit, a device error) would make no more on another try.
            FailDskFileWrite(errno != 0 ? errno : EIO);
        }
    }
}

// Fills pImage from the file's current position and returns only with a full image; every other
// outcome prints a reason and exits with status 1.
void LoadDskImage(unsigned char* pImage) {
    struct stat st;
    if (fstat(fileno(dskfile), &st) == 0 && S_ISDIR(st.st_mode)) {
        conio::printf("The source .dsk file %s is a directory, not a disk image.\n", DskFileName());
        exit(1);
    }
    std::size_t nRead = 0;
    while (nRead < SAM_IMAGE_BYTES) {
        errno = 0;
        std::size_t n = fread(pImage + nRead, 1, SAM_IMAGE_BYTES - nRead, dskfile);
        nRead += n;
        if (n == 0) {
            // Zero bytes can also mean end of file, so errno counts only when the stream's error
            // flag is set.
            if (ferror(dskfile) && errno == EINTR) {
                clearerr(dskfile);
                continue;
            }
            // A 1000-byte file arrives here on its second read, with nRead at 1000.
            break;
        }
    }
    if (nRead == SAM_IMAGE_BYTES) {
        return;
    }
    // No further read has happened since the loop ended, so the flag and errno still describe the
    // last one.
    if (ferror(dskfile)) {
        conio::printf("Could not read source .dsk file %s after %zu bytes: %s\n", DskFileName(),
                      nRead, strerror(errno != 0 ? errno : EIO));
    } else {
        conio::printf("The source .dsk file %s holds %zu bytes; a SAM Coupe disk image holds "
                      "%zu.\n",
                      DskFileName(), nRead, SAM_IMAGE_BYTES);
    }
    exit(1);
}
