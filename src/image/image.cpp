// Moving the whole image between the image buffer and the image file.
#include "image/image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk/geometry.h"
#include "image/dskfile.h"
#include "screen/console.h"

// The image goes to the file's descriptor, whose count of bytes taken is
// exact after a short or interrupted request; the stream has nothing
// buffered before it.
void SaveDskImage(unsigned char* pImage) {
    RewindDskFile();
    if (fflush(dskfile) != 0) {
        FailDskFileWrite(errno);
    }
    const int fd = fileno(dskfile);
    std::size_t nWritten = 0;
    while (nWritten < SAM_IMAGE_BYTES) {
        ssize_t n = write(fd, pImage + nWritten, SAM_IMAGE_BYTES - nWritten);
        if (n > 0) {
            nWritten += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write that makes no progress (a full disk, a file size
            // limit, a device error) would make no more on another try.
            FailDskFileWrite(n < 0 ? errno : EIO);
        }
    }
}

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
            if (ferror(dskfile) && errno == EINTR) {
                clearerr(dskfile);
                continue;
            }
            break;
        }
    }
    if (nRead == SAM_IMAGE_BYTES) {
        return;
    }
    if (ferror(dskfile)) {
        conio::printf("Could not read source .dsk file %s after %zu bytes: %s\n", DskFileName(),
                      nRead, strerror(errno != 0 ? errno : EIO));
    } else {
        // Two lines: the screen's own wrapping could cut a number in two.
        conio::printf("The source .dsk file %s holds %zu bytes;\na SAM Coupe disk image holds "
                      "%zu.\n",
                      DskFileName(), nRead, SAM_IMAGE_BYTES);
    }
    exit(1);
}
