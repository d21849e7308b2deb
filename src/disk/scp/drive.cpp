// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The flux-file drive: an SCP file behind the flux-track drive, read as a
// capture (capture.h) or made side by side (maker.h).
#include "disk/scp/drive.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "disk/flux/track_drive.h"
#include "disk/scp/capture.h"
#include "disk/scp/maker.h"
#include "disk/scp/scp.h"
#include "system/atomic_file.h"
#include "system/files.h"

namespace scp {

namespace {

// The flux file that a new capture takes, found when the drive is opened:
// it is put in place as an image file is (sys::AtomicFile), and a path that
// names nothing yet must have a directory that takes a new file. False with
// the reason.
bool FindFileToMake(const std::string& strPath, sys::AtomicFile* pFile, std::string* pstrReason) {
    if (!pFile->Resolve(strPath, pstrReason)) {
        return false;
    }
    if (int nError = pFile->IsExisting() ? 0 : pFile->TryNewFile()) {
        *pstrReason = std::string("(") + strerror(nError) + "): its directory " +
                      sys::DirectoryOf(strPath) + " must take a new file.";
        return false;
    }
    return true;
}

std::unique_ptr<disk::Drive> OpenToRead(unsigned nDrive, const std::string& strPath,
                                        std::string* pstrReason) {
    const std::string strDrive = std::string("drive ") + disk::DriveLetter(nDrive) + ":";
    std::unique_ptr<FileBytes> pFile = OpenFileBytes(strPath);
    if (pFile == nullptr) {
        int nError = errno;
        if (nError == ENOENT) {
            *pstrReason = "There is no flux file " + strPath + " for " + strDrive + " to read (" +
                          strerror(nError) +
                          "). A flux file is read when it is the source; copying an image to it "
                          "makes it.";
        } else {
            *pstrReason = "Cannot read the flux file " + strPath + " for " + strDrive + " (" +
                          strerror(nError) + ").";
        }
        return nullptr;
    }
    Index index;
    std::string strWhy;
    if (!IndexFile(*pFile, &index, &strWhy)) {
        *pstrReason =
            "The flux file " + strPath + " for " + strDrive + " cannot be read: " + strWhy + ".";
        return nullptr;
    }
    return std::make_unique<flux::TrackDrive>(
        nDrive, OpenCaptureSource(std::move(pFile), std::move(index), strPath));
}

std::unique_ptr<disk::Drive> OpenToMake(unsigned nDrive, const std::string& strPath,
                                        std::string* pstrReason) {
    auto pFile = std::make_unique<sys::AtomicFile>();
    std::string strWhy;
    if (!FindFileToMake(strPath, pFile.get(), &strWhy)) {
        *pstrReason = "Cannot make the flux file " + strPath + " for drive " +
                      std::string(1, disk::DriveLetter(nDrive)) + ": " + strWhy;
        return nullptr;
    }
    return std::make_unique<flux::TrackDrive>(nDrive, OpenMakingSource(strPath, std::move(pFile)));
}

bool EndsInScp(const std::string& strPath) {
    if (strPath.size() < 4) {
        return false;
    }
    std::string strEnd = strPath.substr(strPath.size() - 4);
    for (char& c : strEnd) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return strEnd == ".scp";
}

} // namespace

bool TakesPath(const std::string& strPath, const struct stat* pSt) {
    return EndsInScp(strPath) && (pSt == nullptr || S_ISREG(pSt->st_mode));
}

std::unique_ptr<disk::Drive> OpenFluxFileDrive(unsigned nDrive, const std::string& strPath,
                                               disk::Access fAccess, std::string* pstrReason) {
    return fAccess == disk::Access::Read ? OpenToRead(nDrive, strPath, pstrReason)
                                         : OpenToMake(nDrive, strPath, pstrReason);
}

std::vector<disk::DriveFile> NameFluxFiles(unsigned nDrive, const std::string& strPath,
                                           disk::Access fAccess) {
    return {
        {.strPath = strPath,
         .strWhat = std::string("the flux file of drive ") + disk::DriveLetter(nDrive) + ": itself",
         .bMade = fAccess == disk::Access::Write}};
}

} // namespace scp
