// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The image file: opening, closing, and the temporary file that takes a new
// image until it is put in place.
#include "image/dskfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "disk/geometry.h"
#include "messages/failure.h"
#include "messages/prompts.h"
#include "screen/console.h"
#include "screen/exitguard.h"

namespace {

const int MAX_LINK_DEPTH = 40;

const char strCannotCreate[] = "Could not create/open .dsk file.";

std::string DirectoryOf(const std::string& strPath) {
    std::string::size_type nSlash = strPath.find_last_of('/');
    if (nSlash == std::string::npos) {
        return ".";
    }
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

std::string BaseNameOf(const std::string& strPath) {
    std::string::size_type nSlash = strPath.find_last_of('/');
    return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

// The file that a path finally names: symbolic links are followed to their
// target, which need not exist yet. Returns 0, or -1 with errno set.
int FollowLinks(const std::string& strPath, std::string* pTarget) {
    *pTarget = strPath;
    for (int i = 0; i < MAX_LINK_DEPTH; ++i) {
        struct stat st;
        if (lstat(pTarget->c_str(), &st) != 0) {
            return errno == ENOENT ? 0 : -1;
        }
        if (!S_ISLNK(st.st_mode)) {
            return 0;
        }
        char strLink[PATH_MAX];
        ssize_t nLength = readlink(pTarget->c_str(), strLink, sizeof strLink);
        if (nLength < 0) {
            return -1;
        }
        if (nLength == static_cast<ssize_t>(sizeof strLink)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::string strNext(strLink, static_cast<std::size_t>(nLength));
        *pTarget = strNext[0] == '/' ? strNext : DirectoryOf(*pTarget) + "/" + strNext;
    }
    errno = ELOOP;
    return -1;
}

std::string RandomSuffix() {
    static const char strDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long nSeed =
            static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 16);
        for (unsigned char& b : bytes) {
            nSeed = nSeed * 6364136223846793005UL + 1442695040888963407UL;
            b = static_cast<unsigned char>(nSeed >> 56);
        }
    }
    std::string s;
    for (unsigned char b : bytes) {
        s += strDigits[b % (sizeof strDigits - 1)];
    }
    return s;
}

// Makes the temporary file look like the file it replaces: the same owner
// and group where the system allows it, the same permission bits.
void TakeOverAttributes(int fd, const struct stat& old) {
    // Only a privileged user may give a file away; others keep at least the
    // group where they may, and otherwise the new file is theirs.
    if (fchown(fd, old.st_uid, old.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        errno = 0;
    }
    if (fchmod(fd, old.st_mode & 07777) != 0) {
        errno = 0; // the new file keeps the permissions a new file gets
    }
}

// Syncs a directory, so that a rename in it is on the disk. Returns 0, or
// the system's reason (an errno value).
int SyncDirectory(const std::string& strDirectory) {
    int fd = open(strDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0; // a directory we may write but not read
    }
    int nResult = fsync(fd);
    int nError = errno;
    close(fd);
    return nResult != 0 && nError != EINVAL ? nError : 0;
}

} // namespace

DskFile::~DskFile() {
    if (pFile != nullptr) {
        fclose(pFile);
    }
    DropTempFile();
}

// Creates the temporary file beside the target, with the permissions a new
// file gets, and names it for removal on every way out. The signals that
// end the program are held off in between, so that no temporary file can
// be left behind unnamed. Returns the descriptor, or -1 with errno set.
int DskFile::CreateTempFile() {
    std::string strBase = BaseNameOf(strTargetPath);
    // The new image is put in place under the target's name only after the
    // whole pass: a name the directory cannot hold is refused now.
    long nNameMax = pathconf(DirectoryOf(strTargetPath).c_str(), _PC_NAME_MAX);
    if (strBase.empty() ||
        strBase.size() > static_cast<std::size_t>(nNameMax > 0 ? nNameMax : NAME_MAX)) {
        errno = strBase.empty() ? EISDIR : ENAMETOOLONG;
        return -1;
    }
    std::string strPrefix = DirectoryOf(strTargetPath) + "/." +
                            (strBase.size() <= NAME_MAX - 24 ? strBase + "." : "") + "tolvex-";
    sigset_t stopSignals, oldSignals;
    sigemptyset(&stopSignals);
    for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&stopSignals, nSignal);
    }
    for (int nTry = 0; nTry < 100; ++nTry) {
        std::string strPath = strPrefix + RandomSuffix();
        sigprocmask(SIG_BLOCK, &stopSignals, &oldSignals);
        int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        int nError = errno;
        if (fd >= 0) {
            sys::SetFileToRemove(strPath.c_str());
        }
        sigprocmask(SIG_SETMASK, &oldSignals, nullptr);
        if (fd >= 0) {
            strTempPath = strPath;
            return fd;
        }
        if (nError != EEXIST) {
            errno = nError;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

void DskFile::DropTempFile() {
    if (!strTempPath.empty()) {
        unlink(strTempPath.c_str());
        sys::SetFileToRemove(nullptr);
        strTempPath.clear();
    }
}

// Whether an existing file may be replaced by renaming a new one over it:
// a regular file with a single link, which the sticky bit of its directory
// does not keep us from replacing.
bool DskFile::bReplaceable(const struct stat& st) const {
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        return false;
    }
    struct stat dir;
    if (stat(DirectoryOf(strTargetPath).c_str(), &dir) != 0) {
        return false;
    }
    uid_t nUser = geteuid();
    return !(dir.st_mode & S_ISVTX) || nUser == 0 || st.st_uid == nUser || dir.st_uid == nUser;
}

// Opens the existing destination for writing, without emptying it and
// without waiting for a FIFO's reader. Returns the descriptor or -1.
int DskFile::OpenInPlace() const {
    int fd = open(strTargetPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

// Names the file and the reason on a line of its own, and removes a new
// image not yet in place before the failure is raised.
void DskFile::FailDskFile(const char* strReason) {
    // After a pass the cursor stands behind the map's last cell.
    std::string strText = conio::wherex() != 1 ? "\n" : "";
    strText += "Could not write .dsk file " + strName + ": " + strReason + "\n";
    bool bDropped = !strTempPath.empty();
    DropTempFile();
    if (bDropped && bTargetExisted) {
        strText += "The existing file " + strName + " has been left as it was.\n";
    }
    throw Failure::Text(strText);
}

void DskFile::FailDskFileWrite(int nError) {
    FailDskFile(strerror(nError));
}

void DskFile::OpenDskFileWrite(const std::string& strPath) {
    strName = strPath;
    struct stat st;
    if (lstat(strPath.c_str(), &st) == 0) {
        conio::puts("Destination .dsk file already exists. Overwrite? (Y/N)");
        if (!bYesNoPrompt()) {
            throw Failure::Nothing();
        }
    } else if (errno != ENOENT) {
        RefuseWithLine(strCannotCreate);
    }

    if (FollowLinks(strPath, &strTargetPath) != 0) {
        RefuseWithLine(strCannotCreate);
    }
    int fd = -1;
    struct stat target;
    if (lstat(strTargetPath.c_str(), &target) != 0) {
        bTargetExisted = false;
        fd = CreateTempFile();
        fMode = Mode::Replace;
    } else {
        bTargetExisted = true;
        fd = OpenInPlace();
        fMode = Mode::InPlace;
        if (fd >= 0 && bReplaceable(target)) {
            int fdTemp = CreateTempFile();
            if (fdTemp >= 0) {
                close(fd);
                fd = fdTemp;
                fMode = Mode::Replace;
                TakeOverAttributes(fd, target);
            }
        }
    }
    if (fd >= 0) {
        pFile = fdopen(fd, "wb");
        if (pFile == nullptr) {
            close(fd);
        }
    }
    if (pFile == nullptr) {
        DropTempFile();
        fMode = Mode::None;
        RefuseWithLine(strCannotCreate);
    }
}

// The source is opened without waiting, so that a FIFO without a writer
// cannot hang the program; LoadDskImage then refuses what it cannot read
// whole.
void DskFile::OpenDskFileRead(const std::string& strPath) {
    strName = strPath;
    int fd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        pFile = fdopen(fd, "rb");
        if (pFile == nullptr) {
            close(fd);
        }
    }
    if (pFile == nullptr) {
        RefuseWithLine("Could not open source .dsk file.");
    }
    fMode = Mode::Read;
}

// Makes the image file ready to take the whole image, just before it is
// written: a destination written in place is emptied here, not when it was
// opened.
void DskFile::RewindDskFile() {
    if (fMode != Mode::InPlace) {
        return;
    }
    struct stat st;
    int fd = fileno(pFile);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        FailDskFileWrite(errno);
    }
}

void DskFile::CloseDskFile() {
    if (pFile == nullptr) {
        return;
    }
    if (fMode == Mode::Read) {
        fclose(pFile);
        pFile = nullptr;
        fMode = Mode::None;
        return;
    }
    // Until it is closed here, the stream stays the object's: a failure on
    // the way leaves it to the destructor.
    int fd = fileno(pFile);
    if (fflush(pFile) != 0) {
        FailDskFileWrite(errno);
    }
    // Devices and FIFOs cannot be synced; everything else must be.
    if (fsync(fd) != 0 && !(fMode == Mode::InPlace && (errno == EINVAL || errno == EROFS))) {
        FailDskFileWrite(errno);
    }
    struct stat st;
    if (fMode == Mode::Replace &&
        (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != SAM_IMAGE_BYTES)) {
        FailDskFile("the image was not written whole");
    }
    FILE* pClosing = pFile;
    pFile = nullptr;
    if (fclose(pClosing) != 0) {
        FailDskFileWrite(errno);
    }
    if (fMode == Mode::Replace) {
        if (rename(strTempPath.c_str(), strTargetPath.c_str()) != 0) {
            FailDskFileWrite(errno);
        }
        sys::SetFileToRemove(nullptr);
        strTempPath.clear();
        if (int nError = SyncDirectory(DirectoryOf(strTargetPath))) {
            FailDskFileWrite(nError);
        }
    }
    fMode = Mode::None;
}
