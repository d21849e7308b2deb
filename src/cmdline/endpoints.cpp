// Deciding which name is the floppy drive and which the image file.
#include "cmdline/endpoints.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cmdline/commands.h"
#include "image/dskfile.h"
#include "messages/prompts.h"
#include "messages/writer.h"
#include "screen/console.h"

int32_t fTransferDirection = DIRECTION_UNKNOWN;
int32_t nSAMDrive = 0;
int32_t nWorkingDrive = 0;

namespace {

// Non-zero for a drive letter and a colon, alone or with one slash or
// backslash behind it: a:, A:, a:\ and b:/, but not a:x, a:\\ or a.
int bBareDriveName(const char* s) {
    if (s[0] == '\0' || s[1] != ':') {
        return 0;
    }
    return s[2] == '\0' || ((s[2] == '\\' || s[2] == '/') && s[3] == '\0');
}

char UpperCase(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A drive letter's distance from A, after upper-casing.
int32_t DriveIndex(char c) {
    return static_cast<signed char>(UpperCase(c)) - 'A';
}

[[noreturn]] void Refuse(const char* strMessage, const char* strArgument) {
    error(strMessage, strArgument);
    exit(1);
}

[[noreturn]] void RefuseWithLine(const char* strLine) {
    conio::puts(strLine);
    exit(1);
}

} // namespace

void ValidateParameters() {
    if (strSource[0] == '\0' || strDestination[0] == '\0') {
        RefuseWithLine("You must specify both a source and a destination filename or path!");
    }
    if (bBareDriveName(strSource)) {
        fTransferDirection = DIRECTION_DISK_TO_FILE;
    }
    if (bBareDriveName(strDestination)) {
        if (fTransferDirection == DIRECTION_DISK_TO_FILE) {
            Refuse("Copying from one sam disk to another has not been implemented yet (sorry)",
                   nullptr);
        }
        fTransferDirection = DIRECTION_FILE_TO_DISK;
    }
    if (fTransferDirection == DIRECTION_UNKNOWN) {
        Refuse("Either the destination or source filename MUST be the floppy disk drive letter "
               "(example A:)",
               nullptr);
    }

    // The working drive. A Linux path starts with "/", which is no drive
    // letter, so the same-drive refusal below never fires here; without a
    // working directory it is skipped.
    bool bWorkingDriveKnown = false;
    if (char* strWorkingDirectory = getcwd(nullptr, 0)) {
        nWorkingDrive = DriveIndex(strWorkingDirectory[0]);
        bWorkingDriveKnown = true;
        free(strWorkingDirectory);
    }

    // Only the drive name is upper-cased: the image file's path is opened
    // as typed, since Linux file names are case-sensitive.
    char* strSAMName = fTransferDirection == DIRECTION_DISK_TO_FILE ? strSource : strDestination;
    strSAMName[0] = UpperCase(strSAMName[0]);
    if (!(strSAMName[0] >= 'A' && strSAMName[0] <= 'Z')) {
        Refuse("The floppy disk drive must be named by a letter (example A:)", strSAMName);
    }
    nSAMDrive = DriveIndex(strSAMName[0]);

    if (bWorkingDriveKnown && nSAMDrive == nWorkingDrive) {
        RefuseWithLine("Cannot run this program from the same floppy drive used for transfer!\n"
                       "(Not this version, anyway)");
    }
    if (nSAMDrive > 1) {
        conio::puts("SAM-format disk path appears to be a non-floppy drive path\n"
                    "Are you sure this is correct? (Y/N)\n");
        if (!bYesNoPrompt()) {
            exit(1);
        }
    }
    conio::printf("Attempting to copy from %s to %s...\n", strSource, strDestination);
    if (fTransferDirection == DIRECTION_FILE_TO_DISK) {
        OpenDskFileRead(strSource);
    } else {
        OpenDskFileWrite(strDestination);
    }
}
