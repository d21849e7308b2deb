// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A file made or replaced whole or not at all.
#include "system/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "system/exitguard.h"
#include "system/files.h"

namespace sys {

namespace {

// Opens the file an O_PATH descriptor stands for, without going through its
// name again; -1 with errno set.
int Reopen(int fdPath, int nFlags) {
    std::string strProc = "/proc/self/fd/" + std::to_string(fdPath);
    return open(strProc.c_str(), nFlags | O_CLOEXEC);
}

// Makes the temporary file look like the file it replaces: the same owner
// and group where the system allows it, then the same permission bits (a
// change of owner clears the set-id bits).
void TakeOverAttributes(int fd, const struct stat& old) {
    // Only a privileged user may give a file away; others keep at least the
    // group where they may, and otherwise the new file is theirs.
    if (fchown(fd, old.st_uid, old.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        errno = 0;
    }
    if (fchmod(fd, old.st_mode & 07777) != 0) {
        errno = 0; // the new file keeps the permissions it was made with
    }
}

} // namespace

AtomicFile::~AtomicFile() {
    Drop();
    for (int fd : {fdTarget, fdPath, fdDirectory}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// The kernel's rules for symbolic links apply (those in sticky,
// world-writable directories are followed only for their owner).
bool AtomicFile::Resolve(const std::string& strPath, std::string* pstrReason,
                         const FoundHook& onFound) {
    auto refuse = [&](const std::string& strReason) {
        *pstrReason = strReason;
        return false;
    };
    auto refuseWith = [&](int nError) { return refuse(strPath + ": " + strerror(nError)); };
    struct stat link;
    const bool bLink = lstat(strPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    fdPath = open(strPath.c_str(), O_PATH | O_CLOEXEC);
    if (fdPath < 0) {
        if (errno != ENOENT && bLink) {
            // The kernel's rules forbid following it (another user's link in
            // a sticky, world-writable directory), or links lead in a circle.
            return refuse(strPath +
                          " is a symbolic link that may not be followed: " + strerror(errno));
        }
        if (errno != ENOENT) {
            return refuseWith(errno);
        }
        if (bLink) {
            return refuse(strPath + " is a symbolic link to a file that does not exist.");
        }
        // A new file: its directory is the one the name leads to.
        bTargetExisted = false;
        strTargetBase = BaseNameOf(strPath);
        std::string strGivenDirectory = DirectoryOf(strPath);
        fdDirectory = open(strGivenDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fdDirectory < 0) {
            return refuseWith(errno);
        }
        strDirectory = PathOfDescriptor(fdDirectory);
        if (strDirectory.empty()) {
            strDirectory = strGivenDirectory;
        }
        return true;
    }
    bTargetExisted = true;
    if (fstat(fdPath, &target) != 0) {
        return refuseWith(errno);
    }
    if (onFound) {
        onFound(target);
    }
    strResolvedPath = PathOfDescriptor(fdPath);
    bResolvedByKernel = !strResolvedPath.empty();
    if (strResolvedPath.empty()) {
        if (bLink) {
            // Without /proc the kernel cannot say where the link leads.
            return refuse(strPath + " is a symbolic link that cannot be followed here.");
        }
        strResolvedPath = strPath;
    }
    strTargetBase = BaseNameOf(strResolvedPath);
    std::string strResolvedDirectory = DirectoryOf(strResolvedPath);
    fdDirectory = open(strResolvedDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat there;
    if (fdDirectory < 0 ||
        fstatat(fdDirectory, strTargetBase.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        there.st_dev != target.st_dev || there.st_ino != target.st_ino) {
        // The file has moved since the kernel found it.
        return refuse(strPath + " was moved or replaced while it was being opened.");
    }
    strDirectory = PathOfDescriptor(fdDirectory);
    if (strDirectory.empty()) {
        strDirectory = strResolvedDirectory;
    }
    return true;
}

std::string AtomicFile::LinkedPath(const std::string& strPath) const {
    return bTargetExisted && bResolvedByKernel && LexicalPath(strPath) != strResolvedPath
               ? strResolvedPath
               : "";
}

int AtomicFile::TryNewFile() {
    int nError = OpenReplace();
    Drop();
    return nError;
}

// Whether the existing destination may be replaced by renaming a new file
// over it: a regular file with a single link, which the sticky bit of its
// directory does not keep us from replacing.
bool AtomicFile::IsReplaceable() const {
    if (!S_ISREG(target.st_mode) || target.st_nlink != 1) {
        return false;
    }
    struct stat dir;
    if (fstat(fdDirectory, &dir) != 0) {
        return false;
    }
    uid_t nUser = geteuid();
    return !(dir.st_mode & S_ISVTX) || nUser == 0 || target.st_uid == nUser || dir.st_uid == nUser;
}

// A new file, or an existing one replaced whole: the new file goes into a
// temporary file beside it, with the permissions it will have. Returns 0 or
// the system's reason, with nothing made.
int AtomicFile::OpenReplace() {
    fdTemp = CreateTempFile(fdDirectory, strDirectory, strTargetBase, &strTempPath);
    if (fdTemp < 0) {
        return errno;
    }
    if (bTargetExisted) {
        TakeOverAttributes(fdTemp, target);
    } else if (fchmod(fdTemp, NewFileMode()) != 0) {
        errno = 0; // it stays its owner's alone
    }
    return 0;
}

// Makes the temporary copy of a file written in place, with its room, in
// the directory. Returns 0, or the system's reason with nothing left.
int AtomicFile::MakeTempCopy(int fdIn, const std::string& strIn) {
    fdTemp = CreateTempFile(fdIn, strIn, strTargetBase, &strTempPath);
    if (fdTemp < 0) {
        return errno;
    }
    if (int nError = ReserveRoom(fdTemp, nSize, false)) {
        Drop();
        return nError;
    }
    return 0;
}

// An existing file that is written in place: it is opened now, without
// being emptied and without waiting for a FIFO's reader, and the new file
// goes into a temporary copy first: beside a regular file where that may
// be, else in the temporary directory.
bool AtomicFile::OpenInPlace(OpenError* pError) {
    auto stop = [&](Step fStep, int nError, const std::string& strWhere = "") {
        Drop();
        *pError = {fStep, nError, strWhere};
        return false;
    };
    fdTarget = Reopen(fdPath, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fdTarget < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        fdTarget = open(strResolvedPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fdTarget < 0) {
        return stop(Step::Target, errno);
    }
    fcntl(fdTarget, F_SETFL, fcntl(fdTarget, F_GETFL) & ~O_NONBLOCK);
    int nError = S_ISREG(target.st_mode) ? MakeTempCopy(fdDirectory, strDirectory) : ENOTDIR;
    if (nError != 0) {
        std::string strTmp = TemporaryDirectory();
        int fdTmpDirectory = open(strTmp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fdTmpDirectory < 0) {
            nError = errno;
        } else {
            std::string strTmpPath = PathOfDescriptor(fdTmpDirectory);
            nError = MakeTempCopy(fdTmpDirectory, strTmpPath.empty() ? strTmp : strTmpPath);
            close(fdTmpDirectory);
        }
        if (nError != 0) {
            return stop(Step::Copy, nError, strTmp);
        }
    }
    if (S_ISREG(target.st_mode) && static_cast<std::size_t>(target.st_size) < nSize) {
        if (int nReserveError = ReserveRoom(fdTarget, nSize, true)) {
            return stop(Step::TargetRoom, nReserveError);
        }
    }
    fMode = Mode::InPlace;
    return true;
}

bool AtomicFile::Open(std::size_t nBytes, OpenError* pError) {
    nSize = nBytes;
    if (!bTargetExisted || IsReplaceable()) {
        // The new file is put in place under the destination's name only
        // at the commit: a name the directory cannot hold is refused now.
        long nNameMax = fpathconf(fdDirectory, _PC_NAME_MAX);
        if (strTargetBase.empty() || strTargetBase == "." || strTargetBase == "..") {
            *pError = {Step::Name, EISDIR, ""};
            return false;
        }
        if (strTargetBase.size() > static_cast<std::size_t>(nNameMax > 0 ? nNameMax : NAME_MAX)) {
            *pError = {Step::Name, ENAMETOOLONG, ""};
            return false;
        }
        int nError = OpenReplace();
        if (nError == 0) {
            if (int nRoomError = ReserveRoom(fdTemp, nSize, false)) {
                Drop();
                *pError = {Step::Room, nRoomError, ""};
                return false;
            }
            fMode = Mode::Replace;
            return true;
        }
        if (!bTargetExisted) {
            *pError = {Step::Create, nError, ""};
            return false;
        }
        // An existing file's directory that takes no new file: in place.
    }
    return OpenInPlace(pError);
}

int AtomicFile::Write(const void* pData, std::size_t nBytes) {
    int nError;
    {
        HeldSignals held(HeldSignals::Kind::Own);
        nError = WriteAll(fdTemp, pData, nBytes, 0);
    }
    bWritten = nError == 0;
    return nError;
}

int AtomicFile::WriteAt(std::size_t nAt, const void* pData, std::size_t nBytes) {
    bWritten = false;
    HeldSignals held(HeldSignals::Kind::Own);
    return WriteAll(fdTemp, pData, nBytes, static_cast<off_t>(nAt));
}

int AtomicFile::ReadAt(std::size_t nAt, void* pData, std::size_t nBytes) const {
    auto* pBytes = static_cast<unsigned char*>(pData);
    for (std::size_t nDone = 0; nDone < nBytes;) {
        ssize_t n = pread(fdTemp, pBytes + nDone, nBytes - nDone, static_cast<off_t>(nAt + nDone));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        nDone += static_cast<std::size_t>(n);
    }
    return 0;
}

int AtomicFile::Finish(std::size_t nBytes) {
    if (ftruncate(fdTemp, static_cast<off_t>(nBytes)) != 0) {
        return errno;
    }
    nSize = nBytes;
    bWritten = true;
    return 0;
}

int AtomicFile::Sync() {
    if (fsync(fdTemp) != 0) {
        return errno;
    }
    // The file the name holds once the new file is in place.
    if (fMode == Mode::Replace ? fstat(fdTemp, &placed) != 0 : (placed = target, false)) {
        return errno;
    }
    if (fMode == Mode::Replace) {
        int fd = fdTemp;
        fdTemp = -1;
        if (close(fd) != 0 && errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

HeldSignals::Kind AtomicFile::CommitHold() const {
    return fMode == Mode::InPlace && !S_ISREG(target.st_mode) ? HeldSignals::Kind::Own
                                                              : HeldSignals::Kind::Ending;
}

// Renames the temporary file over the destination. A destination that did
// not exist when it was found is not replaced; one that did is replaced only
// if its name still holds the very file that was found (by its device and
// inode, looked at just before the rename): another run that put its own
// file there meanwhile keeps it. One that has gone leaves a new name.
int AtomicFile::CommitReplace() {
    std::string strTempBase = BaseNameOf(strTempPath);
    bool bReplace = bTargetExisted;
    if (bReplace) {
        struct stat now;
        if (fstatat(fdDirectory, strTargetBase.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            bReplace = false;
        } else if (now.st_dev != target.st_dev || now.st_ino != target.st_ino) {
            bTaken = true;
            return EEXIST;
        }
    }
    int nError =
        bReplace
            ? (renameat(fdDirectory, strTempBase.c_str(), fdDirectory, strTargetBase.c_str()) == 0
                   ? 0
                   : errno)
            : RenameWithoutReplacing(fdDirectory, strTempBase, strTargetBase);
    if (nError == EEXIST) {
        bTaken = true;
    }
    if (nError != 0) {
        return nError;
    }
    SetFileToRemove(nullptr);
    strTempPath.clear();
    bPlaced = true;
    return SyncDirectory(fdDirectory);
}

// Copies the whole new file from the temporary file into the destination,
// and removes the copy.
int AtomicFile::CommitInPlace() {
    const bool bRegular = S_ISREG(target.st_mode);
    if (bRegular && lseek(fdTarget, 0, SEEK_SET) != 0) {
        return errno;
    }
    std::vector<unsigned char> buffer(64 * 1024);
    for (std::size_t nAt = 0; nAt < nSize;) {
        std::size_t nPiece = std::min(buffer.size(), nSize - nAt);
        ssize_t nRead = pread(fdTemp, buffer.data(), nPiece, static_cast<off_t>(nAt));
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead != static_cast<ssize_t>(nPiece)) {
            return nRead < 0 ? errno : EIO;
        }
        if (int nError = WriteAll(fdTarget, buffer.data(), nPiece, -1, &nWrittenInPlace)) {
            return nError;
        }
        nAt += nPiece;
    }
    if (bRegular && ftruncate(fdTarget, static_cast<off_t>(nSize)) != 0) {
        return errno;
    }
    // Devices and FIFOs cannot be synced; everything else must be.
    if (fsync(fdTarget) != 0 && !(errno == EINVAL || errno == EROFS)) {
        return errno;
    }
    int fd = fdTarget;
    fdTarget = -1;
    if (close(fd) != 0 && errno != EINTR) {
        return errno;
    }
    Drop();
    return 0;
}

int AtomicFile::Commit() {
    int nError = fMode == Mode::Replace ? CommitReplace() : CommitInPlace();
    if (nError == 0) {
        fMode = Mode::None;
    }
    return nError;
}

std::string AtomicFile::KeepOrDrop() {
    std::string strKept;
    if (bWritten && !strTempPath.empty()) {
        strKept = strTempPath;
        if (fdTemp >= 0) {
            close(fdTemp);
            fdTemp = -1;
        }
        SetFileToRemove(nullptr);
        strTempPath.clear();
    } else {
        Drop();
    }
    fMode = Mode::None;
    return strKept;
}

void AtomicFile::Drop() {
    if (fdTemp >= 0) {
        close(fdTemp);
        fdTemp = -1;
    }
    if (!strTempPath.empty()) {
        unlink(strTempPath.c_str());
        SetFileToRemove(nullptr);
        strTempPath.clear();
    }
}

} // namespace sys
