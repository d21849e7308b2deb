// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Deciding which name is the floppy drive and which the image file.
#include "cmdline/endpoints.h"

#include <string>
#include <vector>

#include "disk/disk.h"
#include "image/dskfile.h"
#include "messages/failure.h"
#include "messages/prompts.h"
#include "screen/console.h"
#include "system/atomic_file.h"

namespace cmdline {

namespace {

// A drive letter and a colon, alone or with one slash or backslash behind
// it: a:, A:, a:\ and b:/, but not a:x, a:\\ or a.
bool IsBareDriveName(const std::string& s) {
    if (s.size() < 2 || s[1] != ':') {
        return false;
    }
    return s.size() == 2 || (s.size() == 3 && (s[2] == '\\' || s[2] == '/'));
}

char UpperCase(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A drive letter's distance from A, after upper-casing.
int32_t DriveIndex(char c) {
    return static_cast<signed char>(UpperCase(c)) - 'A';
}

// Asks before a file that the drive makes (a flux file written) replaces
// one that is there, as before an image file: before anything is read or
// written. The answer no raises Failure::Nothing().
void AskBeforeReplacingDriveFiles(const std::vector<disk::DriveFile>& driveFiles) {
    for (const disk::DriveFile& driveFile : driveFiles) {
        sys::AtomicFile found;
        std::string strReason;
        // One that cannot be found is refused by the drive when it opens.
        if (!driveFile.bMade || !found.Resolve(driveFile.strPath, &strReason) ||
            !found.IsExisting()) {
            continue;
        }
        std::string strLinked = found.LinkedPath(driveFile.strPath);
        if (!strLinked.empty()) {
            conio::puts(
                (driveFile.strPath + " leads through a symbolic link to " + strLinked).c_str());
        }
        conio::puts("Destination flux file already exists. Overwrite? (Y/N)");
        if (!msg::bYesNoPrompt()) {
            throw msg::Failure::Nothing();
        }
    }
}

} // namespace

// A Linux path never starts with a drive letter, so there is no working
// drive that the floppy could be; the one check on the drive is that it is
// named by a letter.
void ValidateParameters(Settings& settings, image::DskFile& dskFile) {
    if (settings.strSource.empty() || settings.strDestination.empty()) {
        msg::RefuseWithLine("You must specify both a source and a destination filename or path!");
    }
    Direction fDirection = Direction::Unknown;
    if (IsBareDriveName(settings.strSource)) {
        fDirection = Direction::DiskToFile;
    }
    if (IsBareDriveName(settings.strDestination)) {
        if (fDirection == Direction::DiskToFile) {
            throw msg::Failure::ErrorLine(
                "Copying from one sam disk to another has not been implemented yet (sorry)");
        }
        fDirection = Direction::FileToDisk;
    }
    if (fDirection == Direction::Unknown) {
        throw msg::Failure::ErrorLine(
            "Either the destination or source filename MUST be the floppy "
            "disk drive letter (example A:)");
    }
    settings.fTransferDirection = fDirection;

    // Only the drive name is upper-cased: the image file's path is opened
    // as typed, since Linux file names are case-sensitive.
    std::string& strSAMName =
        fDirection == Direction::DiskToFile ? settings.strSource : settings.strDestination;
    strSAMName[0] = UpperCase(strSAMName[0]);
    if (!(strSAMName[0] >= 'A' && strSAMName[0] <= 'Z')) {
        throw msg::Failure::ErrorLine(
            "The floppy disk drive must be named by a letter (example A:)", strSAMName);
    }
    settings.nSAMDrive = DriveIndex(strSAMName[0]);

    if (settings.nSAMDrive > 1) {
        conio::puts("SAM-format disk path appears to be a non-floppy drive path\n"
                    "Are you sure this is correct? (Y/N)\n");
        if (!msg::bYesNoPrompt()) {
            throw msg::Failure::Nothing();
        }
    }
    conio::printf("Attempting to copy from %s to %s...\n", settings.strSource.c_str(),
                  settings.strDestination.c_str());
    // The image file must not be any of the drive's own files or its device:
    // the drive would read or write the image as itself.
    const disk::Access fAccess =
        fDirection == Direction::FileToDisk ? disk::Access::Write : disk::Access::Read;
    const std::vector<disk::DriveFile> driveFiles =
        disk::NameDriveFiles(static_cast<unsigned>(settings.nSAMDrive), fAccess);
    const image::DskFile::OfTheDrive ofTheDrive = [&driveFiles](const std::string& strPath,
                                                                const struct stat* pSt) {
        for (const disk::DriveFile& driveFile : driveFiles) {
            if (disk::IsDriveFile(driveFile, strPath, pSt)) {
                return driveFile.strWhat;
            }
        }
        return std::string();
    };
    if (fDirection == Direction::FileToDisk) {
        dskFile.OpenDskFileRead(settings.strSource, ofTheDrive);
        AskBeforeReplacingDriveFiles(driveFiles);
    } else {
        dskFile.OpenDskFileWrite(settings.strDestination, ofTheDrive);
    }
}

} // namespace cmdline
