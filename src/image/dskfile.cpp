// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The image file: opening, closing, and the temporary file that takes a new
// image until it is put in place.
#include "image/dskfile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "disk/geometry.h"
#include "messages/failure.h"
#include "messages/prompts.h"
#include "screen/console.h"
#include "system/exitguard.h"
#include "system/signals.h"

namespace {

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

std::string Joined(const std::string& strDirectory, const std::string& strName) {
    return strDirectory == "/" ? "/" + strName : strDirectory + "/" + strName;
}

// The path of the file a descriptor stands for, as the kernel knows it (an
// O_PATH descriptor too); empty where /proc cannot say.
std::string PathOfDescriptor(int fd) {
    char strLink[PATH_MAX];
    std::string strProc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t nLength = readlink(strProc.c_str(), strLink, sizeof strLink);
    if (nLength <= 0 || nLength == static_cast<ssize_t>(sizeof strLink) || strLink[0] != '/') {
        return "";
    }
    return std::string(strLink, static_cast<std::size_t>(nLength));
}

// Opens the file an O_PATH descriptor stands for, without going through its
// name again; -1 with errno set.
int Reopen(int fdPath, int nFlags) {
    std::string strProc = "/proc/self/fd/" + std::to_string(fdPath);
    return open(strProc.c_str(), nFlags | O_CLOEXEC);
}

// The path as it reads without "." and "..", from the root: what it would
// lead to if no symbolic link stood on the way.
std::string LexicalPath(const std::string& strPath) {
    std::string strFull = strPath;
    if (strFull.empty() || strFull[0] != '/') {
        char strCwd[PATH_MAX];
        if (getcwd(strCwd, sizeof strCwd) == nullptr) {
            return "";
        }
        strFull = std::string(strCwd) + "/" + strFull;
    }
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

// The system's directory for temporary files: TMPDIR when it names one.
std::string TemporaryDirectory() {
    const char* strTmp = getenv("TMPDIR");
    return strTmp != nullptr && strTmp[0] == '/' ? strTmp : "/tmp";
}

// The permissions a new file gets: what is left of 0666 by the umask.
mode_t NewFileMode() {
    mode_t nMask = umask(0);
    umask(nMask);
    return 0666 & ~nMask;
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

// Syncs a directory, so that a rename in it is on the disk. Returns 0, or
// the system's reason (an errno value).
int SyncDirectory(int fdDirectory) {
    int fd = openat(fdDirectory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0; // a directory we may write but not read
    }
    int nResult = fsync(fd);
    int nError = errno;
    close(fd);
    return nResult != 0 && nError != EINVAL ? nError : 0;
}

// Renames strFrom over strTo in one directory, but only if nothing has the
// name strTo: EEXIST when something has. A file system without such a
// rename gets a link and an unlink, which refuse in the same way.
int RenameWithoutReplacing(int fdDirectory, const std::string& strFrom, const std::string& strTo) {
    if (renameat2(fdDirectory, strFrom.c_str(), fdDirectory, strTo.c_str(), RENAME_NOREPLACE) ==
        0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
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
    if (fstatat(fdDirectory, strTo.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return renameat(fdDirectory, strFrom.c_str(), fdDirectory, strTo.c_str()) == 0 ? 0 : errno;
}

// Writes the bytes whole to fd (at nOffset, or where it stands when nOffset
// is negative), going on after short and interrupted writes. Returns 0 or
// the system's reason; *pnWritten counts what went.
int WriteWhole(int fd, const unsigned char* p, std::size_t nBytes, off_t nOffset,
               std::size_t* pnWritten) {
    std::size_t nDone = 0;
    while (nDone < nBytes) {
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
            // A write that makes no progress (a full disk, a file size
            // limit, a device error, a reader that has gone) would make no
            // more on another try.
            int nError = n < 0 ? errno : EIO;
            sys::DropSignalOfFailedWrite(nError);
            return nError;
        }
    }
    return 0;
}

// Reserves the image's room in a file, so that a full file system shows now
// and not after the pass. A temporary file is given its whole size (where
// the file system cannot reserve, the C library writes the room out); the
// destination keeps its size and its bytes, and goes without a reservation
// where its file system has none: the temporary copy still holds the image.
// Returns 0, or the system's reason.
int ReserveRoom(int fd, bool bKeepSize) {
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < SAM_IMAGE_BYTES) {
        return EFBIG;
    }
    sys::HeldSignals held(sys::HeldSignals::Own);
    int nError = 0;
    if (!bKeepSize) {
        nError = posix_fallocate(fd, 0, SAM_IMAGE_BYTES);
    } else if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, SAM_IMAGE_BYTES) != 0) {
        nError = errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? errno : 0;
    }
    sys::DropSignalOfFailedWrite(nError);
    return nError;
}

std::string NoRoom(int nError) {
    return "There is no room for the image's " + std::to_string(SAM_IMAGE_BYTES) +
           " bytes: " + strerror(nError);
}

// Whether the system's reason says that the room is missing.
bool bNoRoom(int nError) {
    return nError == ENOSPC || nError == EDQUOT || nError == EFBIG;
}

} // namespace

DskFile::~DskFile() {
    if (pFile != nullptr) {
        fclose(pFile);
    }
    DropTempFile();
    for (int fd : {fdTarget, fdPath, fdDirectory}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Refuses the destination before anything has been written: the plain line,
// and the reason on a line of its own.
void DskFile::RefuseDskFile(const std::string& strReason) {
    DropTempFile();
    throw Failure::Text(std::string(strCannotCreate) + "\n" + strReason + "\n");
}

// Refuses the destination with the system's reason: "name: reason".
void DskFile::RefuseDskFile(const std::string& strWhat, int nError) {
    RefuseDskFile(strWhat + ": " + strerror(nError));
}

// Creates a temporary file in the directory, readable and writable by its
// owner alone, and names it for removal on every way out. The signals that
// end the program are held off in between, so that no temporary file can be
// left behind unnamed. Returns the descriptor, or -1 with errno set.
int DskFile::CreateTempFile(int fdIn, const std::string& strIn) {
    std::string strPrefix =
        "." + (strTargetBase.size() <= NAME_MAX - 24 ? strTargetBase + "." : "") + "tolvex-";
    for (int nTry = 0; nTry < 100; ++nTry) {
        std::string strBase = strPrefix + RandomSuffix();
        std::string strPath = Joined(strIn, strBase);
        int fd, nError;
        {
            sys::HeldSignals held;
            fd = openat(fdIn, strBase.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
            nError = errno;
            if (fd >= 0) {
                sys::SetFileToRemove(strPath.c_str());
            }
        }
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
    if (fdTemp >= 0) {
        close(fdTemp);
        fdTemp = -1;
    }
    if (!strTempPath.empty()) {
        unlink(strTempPath.c_str());
        sys::SetFileToRemove(nullptr);
        strTempPath.clear();
    }
}

// The temporary file holds the only whole copy of the new image: it stays.
void DskFile::KeepTempFile() {
    if (fdTemp >= 0) {
        close(fdTemp);
        fdTemp = -1;
    }
    sys::SetFileToRemove(nullptr);
    strTempPath.clear();
}

// Whether the existing destination may be replaced by renaming a new file
// over it: a regular file with a single link, which the sticky bit of its
// directory does not keep us from replacing.
bool DskFile::bReplaceable() const {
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

// Names the file and the reason on a line of its own, says what became of
// the old file and where the new image is, and raises the failure. A new
// image that is not whole is removed; a whole one is kept.
void DskFile::FailDskFile(const std::string& strReason) {
    // After a pass the cursor stands behind the map's last cell.
    std::string strText = conio::wherex() != 1 ? "\n" : "";
    strText += "Could not write .dsk file " + strName + ": " + strReason + "\n";
    if (bCommitted || nWrittenInPlace == SAM_IMAGE_BYTES) {
        strText += strName + " holds the new image, but it may not be stored safely yet.\n";
    } else if (bNameTaken) {
        strText += "The file that took it has been left as it was.\n";
    } else if (bTargetExisted && S_ISREG(target.st_mode)) {
        if (nWrittenInPlace == 0) {
            strText += "The existing file " + strName + " has been left as it was.\n";
        } else if (nWrittenInPlace < SAM_IMAGE_BYTES) {
            strText += "The existing file " + strName + " now holds only part of the new image.\n";
        }
    }
    if (bSaved && !strTempPath.empty()) {
        strText += "The new image is kept whole in " + strTempPath + "\n";
        KeepTempFile();
    } else {
        DropTempFile();
    }
    fMode = Mode::None;
    // A signal held off for the commit ends the program as soon as it is let
    // through: the message must be out before that.
    if (sys::HeldSignals::bAnyWaiting()) {
        conio::WriteStdout(strText.data(), strText.size());
        throw Failure::Nothing();
    }
    throw Failure::Text(strText);
}

void DskFile::FailDskFileWrite(int nError) {
    FailDskFile(strerror(nError));
}

// Says, after the commit, that a signal which came during it finds the new
// image in place: the signal ends the program when it is let through.
void DskFile::ShowHeldInterruption() const {
    if (sys::HeldSignals::bAnyWaiting()) {
        std::string strText = conio::wherex() != 1 ? "\n" : "";
        strText +=
            "Interrupted while the new image was put in place: it is whole in " + strName + ".\n";
        conio::WriteStdout(strText.data(), strText.size());
    }
}

// Finds the file that the destination's name leads to, through the kernel:
// its rules for symbolic links apply (those in sticky, world-writable
// directories are followed only for their owner), and the name is not
// looked up again on the way to it.
void DskFile::ResolveDestination(const std::string& strPath, const IsTheDrive& isTheDrive) {
    struct stat link;
    const bool bLink = lstat(strPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    fdPath = open(strPath.c_str(), O_PATH | O_CLOEXEC);
    if (fdPath < 0) {
        if (errno != ENOENT && bLink) {
            // The kernel's rules forbid following it (another user's link in
            // a sticky, world-writable directory), or links lead in a circle.
            RefuseDskFile(strPath +
                          " is a symbolic link that may not be followed: " + strerror(errno));
        }
        if (errno != ENOENT) {
            RefuseDskFile(strPath, errno);
        }
        if (bLink) {
            RefuseDskFile(strPath + " is a symbolic link to a file that does not exist.");
        }
        // A new file: its directory is the one the name leads to.
        bTargetExisted = false;
        strTargetBase = BaseNameOf(strPath);
        std::string strGivenDirectory = DirectoryOf(strPath);
        fdDirectory = open(strGivenDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fdDirectory < 0) {
            RefuseDskFile(strPath, errno);
        }
        strDirectory = PathOfDescriptor(fdDirectory);
        if (strDirectory.empty()) {
            strDirectory = strGivenDirectory;
        }
        return;
    }
    bTargetExisted = true;
    if (fstat(fdPath, &target) != 0) {
        RefuseDskFile(strPath, errno);
    }
    if (isTheDrive && S_ISBLK(target.st_mode) && isTheDrive(target.st_rdev)) {
        throw Failure::ErrorLine("The .dsk file cannot be the floppy drive of the copy itself",
                                 strPath);
    }
    strResolvedPath = PathOfDescriptor(fdPath);
    bResolvedByKernel = !strResolvedPath.empty();
    if (strResolvedPath.empty()) {
        if (bLink) {
            // Without /proc the kernel cannot say where the link leads.
            RefuseDskFile(strPath + " is a symbolic link that cannot be followed here.");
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
        RefuseDskFile(strPath + " was moved or replaced while it was being opened.");
    }
    strDirectory = PathOfDescriptor(fdDirectory);
    if (strDirectory.empty()) {
        strDirectory = strResolvedDirectory;
    }
}

// A new file, or an existing one replaced whole: the new image goes into a
// temporary file beside it, with the permissions it will have. Returns
// false, with nothing made, where an existing file's directory takes no new
// file.
bool DskFile::bOpenReplace() {
    // The new image is put in place under the target's name only after the
    // whole pass: a name the directory cannot hold is refused now.
    long nNameMax = fpathconf(fdDirectory, _PC_NAME_MAX);
    if (strTargetBase.empty() || strTargetBase == "." || strTargetBase == "..") {
        RefuseDskFile(strName, EISDIR);
    }
    if (strTargetBase.size() > static_cast<std::size_t>(nNameMax > 0 ? nNameMax : NAME_MAX)) {
        RefuseDskFile(strName, ENAMETOOLONG);
    }
    fdTemp = CreateTempFile(fdDirectory, strDirectory);
    if (fdTemp < 0) {
        if (bTargetExisted) {
            return false;
        }
        RefuseDskFile(strName, errno);
    }
    if (bTargetExisted) {
        TakeOverAttributes(fdTemp, target);
    } else if (fchmod(fdTemp, NewFileMode()) != 0) {
        errno = 0; // it stays its owner's alone
    }
    if (int nError = ReserveRoom(fdTemp, false)) {
        RefuseDskFile(bNoRoom(nError)
                          ? NoRoom(nError)
                          : std::string("The new image cannot be made: ") + strerror(nError));
    }
    fMode = Mode::Replace;
    return true;
}

// Makes the temporary copy of an image written in place, with its room, in
// the directory. Returns 0, or the system's reason with nothing left.
int DskFile::MakeTempCopy(int fdIn, const std::string& strIn) {
    fdTemp = CreateTempFile(fdIn, strIn);
    if (fdTemp < 0) {
        return errno;
    }
    if (int nError = ReserveRoom(fdTemp, false)) {
        DropTempFile();
        return nError;
    }
    return 0;
}

// An existing file that is written in place: it is opened now, without
// being emptied and without waiting for a FIFO's reader, and the new image
// goes into a temporary copy first: beside a regular file where that may
// be, else in the temporary directory.
void DskFile::OpenInPlace() {
    fdTarget = Reopen(fdPath, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fdTarget < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        fdTarget = open(strResolvedPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fdTarget < 0) {
        RefuseDskFile(strName, errno);
    }
    fcntl(fdTarget, F_SETFL, fcntl(fdTarget, F_GETFL) & ~O_NONBLOCK);
    int nError = S_ISREG(target.st_mode) ? MakeTempCopy(fdDirectory, strDirectory) : ENOTDIR;
    if (nError != 0) {
        std::string strTmp = TemporaryDirectory();
        int fdTmp = open(strTmp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fdTmp < 0) {
            nError = errno;
        } else {
            std::string strTmpPath = PathOfDescriptor(fdTmp);
            nError = MakeTempCopy(fdTmp, strTmpPath.empty() ? strTmp : strTmpPath);
            close(fdTmp);
        }
        if (nError != 0) {
            RefuseDskFile(bNoRoom(nError) ? NoRoom(nError)
                                          : "There is nowhere to keep a copy of the new image: " +
                                                strTmp + ": " + strerror(nError));
        }
    }
    if (S_ISREG(target.st_mode) && static_cast<std::size_t>(target.st_size) < SAM_IMAGE_BYTES) {
        if (int nReserveError = ReserveRoom(fdTarget, true)) {
            RefuseDskFile(NoRoom(nReserveError));
        }
    }
    fMode = Mode::InPlace;
}

void DskFile::OpenDskFileWrite(const std::string& strPath, const IsTheDrive& isTheDrive) {
    strName = strPath;
    ResolveDestination(strPath, isTheDrive);
    if (bTargetExisted) {
        if (bResolvedByKernel && LexicalPath(strPath) != strResolvedPath) {
            conio::puts((strPath + " leads through a symbolic link to " + strResolvedPath).c_str());
        }
        conio::puts("Destination .dsk file already exists. Overwrite? (Y/N)");
        if (!bYesNoPrompt()) {
            throw Failure::Nothing();
        }
        if (S_ISDIR(target.st_mode)) {
            RefuseDskFile(strPath, EISDIR);
        }
    }
    if ((!bTargetExisted || bReplaceable()) && bOpenReplace()) {
        return;
    }
    OpenInPlace();
}

// The source is opened without waiting, so that a FIFO without a writer
// cannot hang the program; LoadDskImage then refuses what it cannot read
// whole.
void DskFile::OpenDskFileRead(const std::string& strPath, const IsTheDrive& isTheDrive) {
    strName = strPath;
    struct stat st;
    if (isTheDrive && stat(strPath.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        isTheDrive(st.st_rdev)) {
        throw Failure::ErrorLine("The .dsk file cannot be the floppy drive of the copy itself",
                                 strPath);
    }
    int fd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        pFile = fdopen(fd, "rb");
        if (pFile == nullptr) {
            close(fd);
        }
    }
    if (pFile == nullptr) {
        throw Failure::Text("Could not open source .dsk file.\n" + strPath + ": " +
                            strerror(errno) + "\n");
    }
    fMode = Mode::Read;
}

void DskFile::SaveDskImage(const unsigned char* pImage) {
    int nError;
    {
        sys::HeldSignals held(sys::HeldSignals::Own);
        nError = WriteWhole(fdTemp, pImage, SAM_IMAGE_BYTES, 0, nullptr);
    }
    if (nError != 0) {
        FailDskFileWrite(nError);
    }
    bSaved = true;
}

// Renames the temporary file over the destination: the commit of a new
// image. A destination that did not exist at the open is not replaced.
void DskFile::CommitReplace() {
    std::string strTempBase = BaseNameOf(strTempPath);
    {
        sys::HeldSignals held(sys::HeldSignals::Ending);
        int nError = bTargetExisted
                         ? (renameat(fdDirectory, strTempBase.c_str(), fdDirectory,
                                     strTargetBase.c_str()) == 0
                                ? 0
                                : errno)
                         : RenameWithoutReplacing(fdDirectory, strTempBase, strTargetBase);
        if (nError == EEXIST) {
            bNameTaken = true;
            FailDskFile("the name was taken during the copy");
        }
        if (nError != 0) {
            FailDskFileWrite(nError);
        }
        sys::SetFileToRemove(nullptr);
        strTempPath.clear();
        bCommitted = true;
        if (int nSyncError = SyncDirectory(fdDirectory)) {
            FailDskFileWrite(nSyncError);
        }
        ShowHeldInterruption();
    }
}

// Copies the whole new image from the temporary file into the destination.
void DskFile::WriteInPlace() {
    const bool bRegular = S_ISREG(target.st_mode);
    if (bRegular && lseek(fdTarget, 0, SEEK_SET) != 0) {
        FailDskFileWrite(errno);
    }
    std::vector<unsigned char> buffer(64 * 1024);
    for (std::size_t nAt = 0; nAt < SAM_IMAGE_BYTES;) {
        std::size_t nPiece = std::min(buffer.size(), SAM_IMAGE_BYTES - nAt);
        ssize_t nRead = pread(fdTemp, buffer.data(), nPiece, static_cast<off_t>(nAt));
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead != static_cast<ssize_t>(nPiece)) {
            FailDskFileWrite(nRead < 0 ? errno : EIO);
        }
        if (int nError = WriteWhole(fdTarget, buffer.data(), nPiece, -1, &nWrittenInPlace)) {
            FailDskFileWrite(nError);
        }
        nAt += nPiece;
    }
    if (bRegular && ftruncate(fdTarget, SAM_IMAGE_BYTES) != 0) {
        FailDskFileWrite(errno);
    }
    // Devices and FIFOs cannot be synced; everything else must be.
    if (fsync(fdTarget) != 0 && !(errno == EINVAL || errno == EROFS)) {
        FailDskFileWrite(errno);
    }
    int fd = fdTarget;
    fdTarget = -1;
    if (close(fd) != 0 && errno != EINTR) {
        FailDskFileWrite(errno);
    }
}

// Writes the new image into the destination and removes the temporary
// copy. A regular file's write is the commit, held off from the signals
// that end the program; a device's or a FIFO's may wait without end for its
// reader, and only those signals that the write itself brings are held.
void DskFile::CommitInPlace() {
    const bool bRegular = S_ISREG(target.st_mode);
    sys::HeldSignals held(bRegular ? sys::HeldSignals::Ending : sys::HeldSignals::Own);
    WriteInPlace();
    DropTempFile();
    if (bRegular) {
        ShowHeldInterruption();
    }
}

void DskFile::CloseDskFile() {
    if (fMode == Mode::Read) {
        fclose(pFile);
        pFile = nullptr;
        fMode = Mode::None;
        return;
    }
    if (fMode == Mode::None) {
        return;
    }
    if (!bSaved) {
        FailDskFile("the image was not written whole");
    }
    // The temporary file is on the disk before anything depends on it; until
    // it is in place, the object owns it, and a failure leaves it to the
    // destructor or keeps it.
    if (fsync(fdTemp) != 0) {
        FailDskFileWrite(errno);
    }
    if (fMode == Mode::Replace) {
        int fd = fdTemp;
        fdTemp = -1;
        if (close(fd) != 0 && errno != EINTR) {
            FailDskFileWrite(errno);
        }
        CommitReplace();
    } else {
        CommitInPlace();
    }
    fMode = Mode::None;
}
