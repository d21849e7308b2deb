// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The backends and how a drive letter finds its own. TOLVEX_DRIVE_<letter>
// names what the drive is; without it drive n is the default device
// /dev/fd<n>, the kernel's floppy driver, as a PC's drive letters are its
// floppy drives, or on a computer without that device the first row that
// stands in for it and is there: the Greaseweazle plugged in (A: its drive
// A, B: its drive B).
//
// A value is tried against the rows in order:
//   1. the rows with a prefix: a value that starts with one ("sim:") is that
//      backend's, whatever follows; a value that starts with a prefix no row
//      has ("xyz:") is refused, so that a mistyped prefix is never taken for
//      a path;
//   2. anything else is a path, and names what the file there is: the first
//      path row that takes that kind of file opens it: a name ending in .scp,
//      a flux file (there already to be read, or there or not to be made);
//      a terminal device, a Greaseweazle; a block device, the Linux floppy
//      layer. A path that names nothing, or
//      a file no row takes (a regular file, a directory), is refused.
// Every refusal says the variable, its value, what is wrong and the forms
// that are taken, and comes before the map is drawn or a sector is asked for.
//
// A further backend is one more row: a prefix of its own, or the kind of
// path it takes (a terminal device, a file name's ending) placed before the
// rows it must come before; and, if it can stand in for the default device,
// its StandIn.
#include "disk/backends.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "disk/greaseweazle/drive.h"
#include "disk/linux/floppy.h"
#include "disk/scp/drive.h"
#include "disk/sim/sim.h"
#include "system/files.h"

namespace disk {

namespace {

bool IsBlockDevice(const std::string&, const struct stat* pSt) {
    return pSt != nullptr && S_ISBLK(pSt->st_mode);
}

// The drives that are the same whether they are read or written.
std::unique_ptr<Drive> OpenSimulated(unsigned nDrive, const std::string& strTarget, Access,
                                     std::string* pstrReason) {
    return sim::OpenSimulatedDrive(nDrive, strTarget, pstrReason);
}
std::unique_ptr<Drive> OpenFloppy(unsigned nDrive, const std::string& strTarget, Access,
                                  std::string* pstrReason) {
    return floppy::OpenFloppyDrive(nDrive, strTarget, pstrReason);
}
std::vector<DriveFile> NameFloppyFiles(unsigned, const std::string& strTarget, Access) {
    return {{.strPath = strTarget,
             .strWhat = "the floppy drive of the copy itself",
             .bDevice = true,
             .pfnSameDevice = floppy::SameDrive}};
}

const Backend BACKENDS[] = {
    {.strName = "sim",
     .strPrefix = "sim:",
     .strForm = "sim:FILE, a simulated drive set up by the file FILE (sim: alone is one with no "
                "faults)",
     .pfnOpen = OpenSimulated,
     .pfnNameFiles = sim::NameSimulatedFiles},
    {.strName = "scp",
     .pfnTakesPath = scp::TakesPath,
     .strForm = "the path of an SCP flux file, such as dump.scp (read, or made by a write)",
     .pfnOpen = scp::OpenFluxFileDrive,
     .pfnNameFiles = scp::NameFluxFiles},
    {.strName = "greaseweazle",
     .pfnTakesPath = gw::TakesPath,
     .strForm = "the path of a Greaseweazle's serial device, such as /dev/ttyACM0 (its drive A "
                "is A:, its drive B is B:)",
     .pfnOpen = gw::OpenGreaseweazleDrive,
     .pfnNameFiles = gw::NameGreaseweazleFiles,
     // the one plugged in, which the backend finds again when it opens
     .standIn = {.nDrives = 2,
                 .pfnIsThere = gw::AnyPluggedIn,
                 .strWhat = "the Greaseweazle plugged in",
                 .strNeither = " No Greaseweazle (a USB flux device that reads these disks) is "
                               "plugged in either: plug one in, name its serial device with "
                               "{VARIABLE}=/dev/ttyACMn, or name a flux file with "
                               "{VARIABLE}=FILE.scp."}},
    {.strName = "floppy",
     .pfnTakesPath = IsBlockDevice,
     .strForm = "the path of a floppy drive's block device, such as /dev/fd0",
     .pfnOpen = OpenFloppy,
     .pfnNameFiles = NameFloppyFiles,
     .strDefaultStem = "/dev/fd"},
};

const Backend& DefaultBackend() {
    for (const Backend& backend : BACKENDS) {
        if (backend.strDefaultStem != nullptr) {
            return backend;
        }
    }
    return BACKENDS[0];
}

std::string DefaultPath(unsigned nDrive) {
    return DefaultBackend().strDefaultStem + std::to_string(nDrive);
}

// Whether drive nDrive's default device is not there at all.
bool IsDefaultDeviceMissing(unsigned nDrive) {
    struct stat st {};
    return stat(DefaultPath(nDrive).c_str(), &st) != 0 && errno == ENOENT;
}

bool IsStandInFor(const Backend& backend, unsigned nDrive) {
    return nDrive < backend.standIn.nDrives;
}

// What an unset variable means: the default device; on a computer without
// it, the first backend that stands in for it and is there.
DriveChoice DefaultChoice(unsigned nDrive) {
    if (IsDefaultDeviceMissing(nDrive)) {
        for (const Backend& backend : BACKENDS) {
            if (IsStandInFor(backend, nDrive) && backend.standIn.pfnIsThere()) {
                return {.pBackend = &backend};
            }
        }
    }
    return {.pBackend = &DefaultBackend(), .strTarget = DefaultPath(nDrive)};
}

std::string WithVariable(std::string strText, const std::string& strVariable) {
    static const std::string strPlaceholder = "{VARIABLE}";
    for (size_t n; (n = strText.find(strPlaceholder)) != std::string::npos;) {
        strText.replace(n, strPlaceholder.size(), strVariable);
    }
    return strText;
}

// A value such as "xyz:..." names a kind of drive: a word of letters,
// digits, "+", "-" or "." before its first colon, as a URL's scheme.
bool HasPrefix(const std::string& strValue, std::string* pstrPrefix) {
    size_t nColon = strValue.find(':');
    if (nColon == std::string::npos || nColon == 0 ||
        !std::isalpha(static_cast<unsigned char>(strValue[0]))) {
        return false;
    }
    for (size_t i = 0; i < nColon; ++i) {
        unsigned char c = static_cast<unsigned char>(strValue[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    *pstrPrefix = strValue.substr(0, nColon + 1);
    return true;
}

DriveChoice Refused(const std::string& strWhy, unsigned nDrive, const std::string& strHint = "") {
    std::string strForms;
    for (const Backend& backend : Backends()) {
        strForms += (strForms.empty() ? "" : ", or ") + std::string(backend.strForm);
    }
    std::string strUnset = DefaultPath(nDrive);
    for (const Backend& backend : Backends()) {
        if (IsStandInFor(backend, nDrive)) {
            strUnset += std::string(", or without it ") + backend.standIn.strWhat;
        }
    }
    std::string strLetter = std::string(1, DriveLetter(nDrive)) + ":";
    return {.strReason = strWhy + ". " + DriveVariable(nDrive) + " must name what drive " +
                         strLetter + " is: " + strForms + ". Unset, drive " + strLetter + " is " +
                         strUnset + "." + strHint};
}

} // namespace

std::span<const Backend> Backends() {
    return BACKENDS;
}

DriveChoice ChooseBackend(unsigned nDrive, const char* strValue) {
    if (strValue == nullptr || DriveVariable(nDrive).empty()) {
        return DefaultChoice(nDrive);
    }
    const std::string strVariable = DriveVariable(nDrive);
    const std::string strValueText = strValue;
    if (strValueText.empty()) {
        return Refused(strVariable + " is set but empty", nDrive);
    }
    const std::string strNamed = strVariable + "=" + strValueText;

    std::string strPrefix;
    if (HasPrefix(strValueText, &strPrefix)) {
        for (const Backend& backend : Backends()) {
            if (backend.strPrefix != nullptr && strPrefix == backend.strPrefix) {
                return {.pBackend = &backend, .strTarget = strValueText.substr(strPrefix.size())};
            }
        }
        return Refused(
            strNamed + " names no kind of drive that tolvex knows (\"" + strPrefix + "\")", nDrive);
    }

    struct stat st {};
    const bool bThere = stat(strValueText.c_str(), &st) == 0;
    const int nStatError = errno;
    for (const Backend& backend : Backends()) {
        if (backend.pfnTakesPath != nullptr &&
            backend.pfnTakesPath(strValueText, bThere ? &st : nullptr)) {
            return {.pBackend = &backend, .strTarget = strValueText};
        }
    }
    if (!bThere) {
        return Refused(strNamed + " names nothing: " + strValueText + ": " + strerror(nStatError),
                       nDrive,
                       " A floppy drive's /dev/fd device is there once the kernel's floppy driver "
                       "is loaded (\"sudo modprobe floppy\").");
    }
    std::string strHint;
    if (S_ISREG(st.st_mode)) {
        strHint = " A disk image for a simulated drive goes in the drive's set-up file, on a "
                  "line \"image PATH\".";
    } else if (S_ISCHR(st.st_mode)) {
        strHint = " A floppy drive is a block device; a Greaseweazle's is a serial terminal device "
                  "(not the terminal tolvex runs on).";
    }
    return Refused(strNamed + " names " + KindOf(st.st_mode) + ", not a drive", nDrive, strHint);
}

std::unique_ptr<Drive> OpenDiskDrive(unsigned nDrive, Access fAccess, std::string* pstrReason) {
    std::string strVariable = DriveVariable(nDrive);
    const char* strValue = strVariable.empty() ? nullptr : getenv(strVariable.c_str());
    DriveChoice choice = ChooseBackend(nDrive, strValue);
    if (choice.pBackend == nullptr) {
        *pstrReason = choice.strReason;
        return nullptr;
    }
    std::unique_ptr<Drive> pDrive =
        choice.pBackend->pfnOpen(nDrive, choice.strTarget, fAccess, pstrReason);
    if (pDrive == nullptr && strValue == nullptr && choice.pBackend == &DefaultBackend() &&
        IsDefaultDeviceMissing(nDrive)) {
        for (const Backend& backend : Backends()) {
            if (IsStandInFor(backend, nDrive)) {
                *pstrReason += WithVariable(backend.standIn.strNeither, strVariable);
            }
        }
    }
    return pDrive;
}

DriveSource DescribeDrive(unsigned nDrive) {
    std::string strVariable = DriveVariable(nDrive);
    DriveChoice choice =
        ChooseBackend(nDrive, strVariable.empty() ? nullptr : getenv(strVariable.c_str()));
    if (choice.pBackend == nullptr) {
        return {};
    }
    return {.strKind = choice.pBackend->strName, .strNamed = choice.strTarget};
}

std::vector<DriveFile> NameDriveFiles(unsigned nDrive, Access fAccess) {
    std::string strVariable = DriveVariable(nDrive);
    DriveChoice choice =
        ChooseBackend(nDrive, strVariable.empty() ? nullptr : getenv(strVariable.c_str()));
    if (choice.pBackend == nullptr || choice.pBackend->pfnNameFiles == nullptr) {
        return {};
    }
    return choice.pBackend->pfnNameFiles(nDrive, choice.strTarget, fAccess);
}

bool IsDriveFile(const DriveFile& file, const std::string& strPath, const struct stat* pSt) {
    struct stat own {};
    if (file.strPath.empty()) {
        return false;
    }
    if (stat(file.strPath.c_str(), &own) != 0) {
        // A file the drive is to make: a new image file of the same name.
        struct stat ownDirectory {
        }, directory{};
        return pSt == nullptr && errno == ENOENT &&
               sys::BaseNameOf(file.strPath) == sys::BaseNameOf(strPath) &&
               stat(sys::DirectoryOf(file.strPath).c_str(), &ownDirectory) == 0 &&
               stat(sys::DirectoryOf(strPath).c_str(), &directory) == 0 &&
               ownDirectory.st_dev == directory.st_dev && ownDirectory.st_ino == directory.st_ino;
    }
    if (pSt == nullptr) {
        return false;
    }
    if (own.st_dev == pSt->st_dev && own.st_ino == pSt->st_ino) {
        return true;
    }
    const bool bBothBlock = S_ISBLK(own.st_mode) && S_ISBLK(pSt->st_mode);
    const bool bBothCharacter = S_ISCHR(own.st_mode) && S_ISCHR(pSt->st_mode);
    if (!file.bDevice || !(bBothBlock || bBothCharacter)) {
        return false;
    }
    return own.st_rdev == pSt->st_rdev ||
           (file.pfnSameDevice != nullptr && file.pfnSameDevice(own.st_rdev, pSt->st_rdev));
}

} // namespace disk
