// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The file primitives.
#include "system/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "system/exitguard.h"
#include "system/signals.h"

namespace sys {

namespace {

// Names only need to be unlikely to repeat, not unique: CreateTempFile opens with O_EXCL and asks
// for another suffix when a name is taken.
std::string RandomSuffix() {
    static const char strDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[8];
    // GRND_NONBLOCK makes the call fail early in boot instead of waiting for the kernel's random
    // pool; the clock and the process id then seed a simple generator.
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long nSeed =
            static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 16);
        for (unsigned char& b : bytes) {
            nSeed = nSeed * 6364136223846793005UL + 1442695040888963407UL;
            // The top byte is taken because the low bits of such a multiply-and-add generator
            // repeat after short cycles.
            b = static_cast<unsigned char>(nSeed >> 56);
        }
    }
    std::string s;
    for (unsigned char b : bytes) {
        // sizeof counts the closing NUL, so the divisor is 36: a byte of 255 gives index 3, the
        // letter d.
        s += strDigits[b % (sizeof strDigits - 1)];
    }
    return s;
}

} // namespace

// *pnWritten is added to, not set, so the caller starts it at zero; it stays right after a failure
// too, counting what went before it.
int WriteAll(int fd, const void* pData, std::size_t nBytes, off_t nOffset, std::size_t* pnWritten) {
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    std::size_t nDone = 0;
    while (nDone < nBytes) {
        // With an offset the file's own position is left alone. Ten bytes at offset 100, of which
        // the first call takes 4, go on with 6 bytes at 104.
        ssize_t n = nOffset < 0 ? write(fd, p + nDone, nBytes - nDone)
                                : pwrite(fd, p + nDone, nBytes - nDone,
                                         nOffset + static_cast<off_t>(nDone));
        if (n > 0) {
            nDone += static_cast<std::size_t>(n);
            if (pnWritten != nullptr) {
                *pnWritten += static_cast<std::size_t>(n);
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write that returns 0 sets no errno, so EIO stands for it. The reason is saved here
            // and put back after the signal is dropped, whatever that call does to errno.
            int nError = n < 0 ? errno : EIO;
            DropSignalOfFailedWrite(nError);
            errno = nError;
            return nError;
        }
    }
    return 0;
}

bool ReadWholeFile(const std::string& strPath, std::string* pstrBytes, FileKind fKind) {
    // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is set. The type is checked
    // on the open descriptor, so the file checked is the very one that is read.
    const int nFlags = O_RDONLY | O_CLOEXEC | (fKind == FileKind::Regular ? O_NONBLOCK : 0);
    int fd;
    do {
        fd = open(strPath.c_str(), nFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    if (fKind == FileKind::Regular) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            int nError = S_ISREG(st.st_mode) ? errno : EINVAL;
            close(fd);
            errno = nError;
            return false;
        }
    }
    // A failure before this point leaves the caller's string as it was; a read error after it
    // leaves the part read so far.
    pstrBytes->clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int nError = errno;
            close(fd);
            errno = nError;
            return false;
        }
        if (n == 0) {
            break;
        }
        pstrBytes->append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

std::string DirectoryOf(const std::string& strPath) {
    std::string::size_type nSlash = strPath.find_last_of('/');
    if (nSlash == std::string::npos) {
        return ".";
    }
    // The root keeps its slash: "/a" gives "/", while "a/b" gives "a".
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

// A path that ends in a slash gives an empty name.
std::string BaseNameOf(const std::string& strPath) {
    std::string::size_type nSlash = strPath.find_last_of('/');
    return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

std::string Joined(const std::string& strDirectory, const std::string& strName) {
    return strDirectory == "/" ? "/" + strName : strDirectory + "/" + strName;
}

std::string LexicalPath(const std::string& strPath) {
    std::string strFull = strPath;
    if (strFull.empty() || strFull[0] != '/') {
        char strCwd[PATH_MAX];
        if (getcwd(strCwd, sizeof strCwd) == nullptr) {
            return "";
        }
        strFull = std::string(strCwd) + "/" + strFull;
    }
    // Each ".." takes away the part before it, and at the root nothing: "/a/./b/../c" becomes a,
    // then a and b, then a, then a and c, so "/a/c".
    std::vector<std::string> parts;
    std::string::size_type nAt = 0;
    while (nAt <= strFull.size()) {
        std::string::size_type nSlash = strFull.find('/', nAt);
        if (nSlash == std::string::npos) {
            nSlash = strFull.size();
        }
        std::string strPart = strFull.substr(nAt, nSlash - nAt);
        if (strPart == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!strPart.empty() && strPart != ".") {
            parts.push_back(strPart);
        }
        nAt = nSlash + 1;
    }
    std::string strResult;
    for (const std::string& strPart : parts) {
        strResult += "/" + strPart;
    }
    return strResult.empty() ? "/" : strResult;
}

std::string PathOfDescriptor(int fd) {
    char strLink[PATH_MAX];
    std::string strProc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t nLength = readlink(strProc.c_str(), strLink, sizeof strLink);
    // readlink cuts a long path without an error and adds no NUL, so a full buffer counts as cut.
    // A pipe or socket reads as something like "pipe:[123]", without a leading slash, and has no
    // path.
    if (nLength <= 0 || nLength == static_cast<ssize_t>(sizeof strLink) || strLink[0] != '/') {
        return "";
    }
    return std::string(strLink, static_cast<std::size_t>(nLength));
}

std::string TemporaryDirectory() {
    const char* strTmp = getenv("TMPDIR");
    // A relative TMPDIR is passed over, since its meaning would change with the working directory.
    return strTmp != nullptr && strTmp[0] == '/' ? strTmp : "/tmp";
}

mode_t NewFileMode() {
    // The mask can only be read by setting it, hence the second call that puts it back. A mask of
    // 022 gives 0644.
    mode_t nMask = umask(0);
    umask(nMask);
    return 0666 & ~nMask;
}

int CreateTempFile(int fdDirectory, const std::string& strDirectory, const std::string& strFor,
                   std::string* pstrPath) {
    // A name of up to 231 bytes is kept: with two dots, "tolvex-" and the suffix of 8 that makes
    // 248, within NAME_MAX of 255. A longer one is left out.
    std::string strPrefix = "." + (strFor.size() <= NAME_MAX - 24 ? strFor + "." : "") + "tolvex-";
    for (int nTry = 0; nTry < 100; ++nTry) {
        std::string strBase = strPrefix + RandomSuffix();
        std::string strPath = Joined(strDirectory, strBase);
        int fd, nError;
        {
            HeldSignals held;
            fd = openat(fdDirectory, strBase.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            // Saved at once, before the calls that follow, and the end of the held signals, can
            // change errno.
            nError = errno;
            if (fd >= 0) {
                // The guards hold a single path, so naming this file replaces whichever was named
                // before.
                SetFileToRemove(strPath.c_str());
            }
        }
        if (fd >= 0) {
            *pstrPath = strPath;
            return fd;
        }
        // Only a taken name is worth another suffix; other errors would come back on each try.
        if (nError != EEXIST) {
            errno = nError;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

int RenameWithoutReplacing(int fdDirectory, const std::string& strFrom, const std::string& strTo) {
    if (renameat2(fdDirectory, strFrom.c_str(), fdDirectory, strTo.c_str(), RENAME_NOREPLACE) ==
        0) {
        return 0;
    }
    // These two say that the kernel or the file system lacks the flag; any other error is the
    // rename's real answer, EEXIST included.
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without such a rename gets a link and an unlink, which
    // refuse in the same way.
    if (linkat(fdDirectory, strFrom.c_str(), fdDirectory, strTo.c_str(), 0) == 0) {
        unlinkat(fdDirectory, strFrom.c_str(), 0);
        return 0;
    }
    if (errno == EEXIST) {
        return EEXIST;
    }
    // No hard links either (a FAT file system): the last look and the rename
    // cannot be one step there.
    struct stat st;
    // Symbolic links are not followed, so even one that leads nowhere counts as holding the name.
    if (fstatat(fdDirectory, strTo.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return renameat(fdDirectory, strFrom.c_str(), fdDirectory, strTo.c_str()) == 0 ? 0 : errno;
}

int SyncDirectory(int fdDirectory) {
    // fsync refuses an O_PATH descriptor, so the directory is opened again through it for reading.
    int fd = openat(fdDirectory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0; // a directory we may write but not read
    }
    int nResult = fsync(fd);
    int nError = errno;
    close(fd);
    // EINVAL comes from a file system that cannot sync a directory, which counts as success.
    return nResult != 0 && nError != EINVAL ? nError : 0;
}

int ReserveRoom(int fd, std::size_t nBytes, bool bKeepSize) {
    if (nBytes == 0) {
        return 0;
    }
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < nBytes) {
        return EFBIG;
    }
    HeldSignals held(HeldSignals::Kind::Own);
    int nError = 0;
    if (!bKeepSize) {
        // posix_fallocate returns its error and does not set errno, unlike fallocate below.
        nError = posix_fallocate(fd, 0, static_cast<off_t>(nBytes));
    } else if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(nBytes)) != 0) {
        // Only a lack of room is reported; a file system without reservations (EOPNOTSUPP) gives
        // 0, and the write itself has to show whether the bytes fit.
        nError = errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? errno : 0;
    }
    DropSignalOfFailedWrite(nError);
    return nError;
}

} // namespace sys
