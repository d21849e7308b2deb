// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Faults and bad input, end to end: whole runs of tolvex on a simulated drive
// in a terminal (or without one) that meet a full disk, permissions, image
// files of the wrong kind or size, signals at every stage, odd terminal sizes
// and a resize mid-pass. Each case checks what the user sees, how the program
// ends, the terminal it leaves and the files in the directory it was given.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness/pty.h"

namespace {

constexpr size_t IMAGE_BYTES = 819200;
constexpr size_t SECTOR_BYTES = 512;
const std::string OLD_IMAGE = "an older image, kept byte for byte\n";
const std::string FINISHED = "\u2588  F I N I S H E D  \u2588";
const std::string TIMEOUT_PROMPT =
    "\u2588 timeout error. check disk in drive and press any key \u2588";
constexpr char32_t DONE = U'\u25A0';
constexpr char32_t NOT_REACHED = U'\u253C';
constexpr char32_t BUSY = U'+';

using harness::NamedDisk;

// Bytes unlike the named disk, one longer than a disk.
std::string LongImage() {
    std::string image(IMAGE_BYTES + 1, '\0');
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>((i * 131 + i / 512 * 7) & 0xFF);
    }
    return image;
}

// A directory's entries: a regular file by its bytes, anything else by its kind.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        auto type = e.symlink_status().type();
        if (type == std::filesystem::file_type::regular) {
            entries[name] = harness::ReadFile(e.path().string());
        } else {
            entries[name] = "<kind " + std::to_string(static_cast<int>(type)) + ">";
        }
    }
    return entries;
}

// Where the run is held while the test acts.
enum class Stage {
    None,       // runs to its end; a question is answered yes
    Question,   // at the overwrite question
    MidPass,    // between two requests of the pass (the request log is full)
    Prompt,     // at a timeout prompt
    Save,       // while the image goes to its destination (a FIFO that takes no more)
    Resize,     // mid-pass, the terminal made small and large again
    Commit,     // once the destination begins to hold the new image, while a system
                // call of its commit is held up (under strace)
    ReaderGoes, // the save has begun on a FIFO, whose reader then goes
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    void (*prepare)(const harness::TempDir& dir) = nullptr; // the user's files
    std::string setUp;                                      // the simulated drive
    Stage stage = Stage::None;
    int signal = 0;            // sent at the stage; SIGINT comes as Ctrl-C
    bool unprivileged = false; // run as an ordinary user: root passes every permission
    rlim_t fileSizeLimit = 0;
    int columns = 80, rows = 25;
    bool overwrite = false;  // the overwrite question comes (and is answered yes)
    bool noTerminal = false; // run with standard input at its end, no terminal
    std::string input;       // without a terminal: what standard input holds

    // What must come of it.
    int exitCode = 0;                // unless it dies of the signal
    std::vector<std::string> shown;  // rows that stand on the screen, in this order (without a
                                     // terminal: texts standard output holds, in this order)
    std::vector<std::string> errors; // without a terminal: texts standard error holds
    bool driveUntouched = false;     // refused before the drive was opened
    const char* image = nullptr;     // the file that now holds the disk read
    const char* diskFrom = nullptr;  // the file whose first 819,200 bytes the disk holds
    bool saveDisk = false;           // the drive saves its disk (also with diskFrom)

    // The image file's faults and races.
    std::vector<std::string> strace; // run under strace with these options, the
                                     // faults it injects ("{dir}": the directory)
    void (*duringPass)(const harness::TempDir& dir) = nullptr; // Stage::MidPass: done,
                                                               // then the pass goes on
    bool (*runsHere)(std::string* why) = nullptr;              // what the case needs of the machine
    bool userOwnsFiles = false;    // the prepared files are the user's (links: another's)
    bool otherUserWatches = false; // another user tries to read every temporary file
    const char* drive = nullptr;   // drive A: is this file of the directory
    void (*expectFiles)(std::map<std::string, std::string>& files) = nullptr; // as they must be
    bool kept = false; // a file that the message names holds the whole new image
};

void WithOldImage(const harness::TempDir& dir) {
    harness::WriteFile(dir / "pop.dsk", OLD_IMAGE);
}
void WithReadOnlyDirectory(const harness::TempDir& dir) {
    chmod(dir.Path().c_str(), 0555);
}
void WithWritableImageInReadOnlyDirectory(const harness::TempDir& dir) {
    WithOldImage(dir);
    chmod((dir / "pop.dsk").c_str(), 0666);
    chmod(dir.Path().c_str(), 0555);
}
void WithDirectory(const harness::TempDir& dir) {
    mkdir((dir / "sub").c_str(), 0755);
}
void WithEmptyImage(const harness::TempDir& dir) {
    harness::WriteFile(dir / "pop.dsk", "");
}
void WithShortImage(const harness::TempDir& dir) {
    harness::WriteFile(dir / "pop.dsk", NamedDisk().substr(1));
}
void WithLongImage(const harness::TempDir& dir) {
    harness::WriteFile(dir / "pop.dsk", LongImage());
}
void WithUnreadableImage(const harness::TempDir& dir) {
    harness::WriteFile(dir / "pop.dsk", NamedDisk());
    chmod((dir / "pop.dsk").c_str(), 0);
}
void WithFifo(const harness::TempDir& dir) {
    mkfifo((dir / "pipe.dsk").c_str(), 0644);
}
void WithImageToWrite(const harness::TempDir& dir) {
    harness::WriteFile(dir / "pop.dsk", NamedDisk());
}

void WithHardLinkedImage(const harness::TempDir& dir) {
    WithOldImage(dir);
    link((dir / "pop.dsk").c_str(), (dir / "other.dsk").c_str());
}
// An image that only its owner may read, in a directory that everyone may
// write, as /tmp.
void WithSecretImageInASharedDirectory(const harness::TempDir& dir) {
    WithOldImage(dir);
    chmod((dir / "pop.dsk").c_str(), 0600);
    chmod(dir.Path().c_str(), 01777);
}
// The user's image, and another user's link to it in a directory that
// everyone may write.
void WithLinkPlantedInASharedDirectory(const harness::TempDir& dir) {
    WithOldImage(dir);
    symlink("pop.dsk", (dir / "link.dsk").c_str());
    chmod(dir.Path().c_str(), 01777);
}
// Two nodes of one block device: the drive's and another name for it.
// The drive as fd0, the same device as fd0.dsk, and as fd0u800.dsk, the
// driver's name for the drive opened as an 800 KB disk.
void WithTwoNamesOfTheDrive(const harness::TempDir& dir) {
    for (const char* name : {"fd0", "fd0.dsk"}) {
        EXPECT_EQ(mknod((dir / name).c_str(), S_IFBLK | 0660, makedev(2, 0)), 0) << name;
    }
    EXPECT_EQ(mknod((dir / "fd0u800.dsk").c_str(), S_IFBLK | 0660, makedev(2, 120)), 0);
}
void TakeTheNameMeanwhile(const harness::TempDir& dir) {
    harness::WriteFile(dir / "new.dsk", "someone else's image\n");
}

bool AsRoot(std::string* why) {
    *why = "only root can be two users, or make a device node";
    return geteuid() == 0;
}
bool WithProtectedSymlinks(std::string* why) {
    *why = "fs.protected_symlinks is not 1 here, so the kernel follows any link";
    return AsRoot(why) && harness::ReadFile("/proc/sys/fs/protected_symlinks").substr(0, 1) == "1";
}

void HardLinksHoldTheFirstPieces(std::map<std::string, std::string>& files) {
    files["pop.dsk"] = files["other.dsk"] = NamedDisk().substr(0, 65536);
}
void HardLinksHoldTheImage(std::map<std::string, std::string>& files) {
    files["pop.dsk"] = files["other.dsk"] = NamedDisk();
}
void ImageInPop(std::map<std::string, std::string>& files) {
    files["pop.dsk"] = NamedDisk();
}
void SomeoneElsesFile(std::map<std::string, std::string>& files) {
    files["new.dsk"] = "someone else's image\n";
}

const std::string COULD_NOT_OPEN = "Could not create/open .dsk file.";
const std::string OVERWRITE = "Destination .dsk file already exists. Overwrite? (Y/N)";
const std::string NO_ROOM = "There is no room for the image's 819200 bytes: ";
// What a signal leaves, said below the screen.
const std::string LEFT_AS_IT_WAS = "The existing file pop.dsk has been left as it was.";
const std::string HELD_INTERRUPTION =
    "Interrupted while the new image was put in place: it is whole in pop.dsk.";

const Case CASES[] = {
    // The destination.
    {.name = "FileSizeLimitBelowAnImage",
     .args = {"a:", "pop.dsk"},
     .prepare = WithOldImage,
     .fileSizeLimit = 400000,
     .overwrite = true,
     .exitCode = 1,
     .shown = {OVERWRITE, "Yes", COULD_NOT_OPEN, NO_ROOM + "File too large"},
     .driveUntouched = true},
    {.name = "HardLinkedImageAndFileSizeLimit",
     .args = {"a:", "pop.dsk"},
     .prepare = WithHardLinkedImage,
     .fileSizeLimit = 400000,
     .overwrite = true,
     .exitCode = 1,
     .shown = {OVERWRITE, "Yes", COULD_NOT_OPEN, NO_ROOM + "File too large"},
     .driveUntouched = true},
    {.name = "NoRoomForTheImage",
     .args = {"a:", "new.dsk"},
     .exitCode = 1,
     .shown = {"Attempting to copy from A: to new.dsk...", COULD_NOT_OPEN,
               NO_ROOM + "No space left on device"},
     .driveUntouched = true,
     .strace = {"-e", "inject=fallocate:error=ENOSPC"}},
    {.name = "NoReservationOnThisFileSystem",
     .args = {"a:", "new.dsk"},
     .shown = {FINISHED},
     .image = "new.dsk",
     .strace = {"-e", "inject=fallocate:error=EOPNOTSUPP"}},
    {.name = "SyncOfTheNewImageFails",
     .args = {"a:", "pop.dsk"},
     .prepare = WithOldImage,
     .overwrite = true,
     .exitCode = 1,
     .shown = {"Could not write .dsk file pop.dsk: Input/output error",
               "The existing file pop.dsk has been left as it was."},
     .strace = {"-e", "inject=fsync:error=EIO:when=1"},
     .kept = true},
    {.name = "RenameAcrossFileSystems",
     .args = {"a:", "pop.dsk"},
     .prepare = WithOldImage,
     .overwrite = true,
     .exitCode = 1,
     .shown = {"Could not write .dsk file pop.dsk: Invalid cross-device link",
               "The existing file pop.dsk has been left as it was."},
     .strace = {"-e", "inject=rename,renameat,renameat2:error=EXDEV"},
     .kept = true},
    {.name = "RenameOntoABusyName",
     .args = {"a:", "new.dsk"},
     .exitCode = 1,
     .shown = {"Could not write .dsk file new.dsk: Device or resource busy"},
     .strace = {"-e", "inject=rename,renameat,renameat2:error=EBUSY"},
     .kept = true},
    {.name = "HardLinkedImageFirstWriteFailsInPlace",
     .args = {"a:", "pop.dsk"},
     .prepare = WithHardLinkedImage,
     .overwrite = true,
     .exitCode = 1,
     .shown = {"Could not write .dsk file pop.dsk: Input/output error",
               "The existing file pop.dsk has been left as it was."},
     .strace = {"-P", "{dir}/pop.dsk", "-e", "inject=write:error=EIO:when=1"},
     .kept = true},
    {.name = "HardLinkedImageWriteFailsInPlace",
     .args = {"a:", "pop.dsk"},
     .prepare = WithHardLinkedImage,
     .overwrite = true,
     .exitCode = 1,
     .shown = {"Could not write .dsk file pop.dsk: Input/output error",
               "The existing file pop.dsk now holds only part of the new image."},
     .strace = {"-P", "{dir}/pop.dsk", "-e", "inject=write:error=EIO:when=2"},
     .expectFiles = HardLinksHoldTheFirstPieces,
     .kept = true},
    {.name = "HardLinkedImageSyncFailsInPlace",
     .args = {"a:", "pop.dsk"},
     .prepare = WithHardLinkedImage,
     .overwrite = true,
     .exitCode = 1,
     .shown = {"Could not write .dsk file pop.dsk: Input/output error",
               "pop.dsk holds the new image, but it may not be stored safely yet."},
     .strace = {"-P", "{dir}/pop.dsk", "-e", "inject=fsync:error=EIO"},
     .expectFiles = HardLinksHoldTheImage,
     .kept = true},
    {.name = "ReaderOfAFifoGoesAway",
     .args = {"a:", "pipe.dsk"},
     .prepare = WithFifo,
     .stage = Stage::ReaderGoes,
     .overwrite = true,
     .exitCode = 1,
     .shown = {"Could not write .dsk file pipe.dsk: Broken pipe"},
     .kept = true},
    {.name = "TheNameIsTakenDuringThePass",
     .args = {"-S", "1", "-H", "0", "-T", "0", "a:", "new.dsk"},
     .stage = Stage::MidPass,
     .exitCode = 1,
     .shown = {"Could not write .dsk file new.dsk: the name was taken during the copy",
               "The file that took it has been left as it was."},
     .duringPass = TakeTheNameMeanwhile,
     .expectFiles = SomeoneElsesFile,
     .kept = true},
    {.name = "TemporaryFileNeverReadableByOthers",
     .args = {"a:", "pop.dsk"},
     .prepare = WithSecretImageInASharedDirectory,
     .unprivileged = true,
     .overwrite = true,
     .shown = {FINISHED},
     .image = "pop.dsk",
     .strace = {"-e", "inject=fchmod:delay_enter=300000"},
     .runsHere = AsRoot,
     .userOwnsFiles = true,
     .otherUserWatches = true},
    {.name = "LinkPlantedInASharedDirectory",
     .args = {"a:", "link.dsk"},
     .prepare = WithLinkPlantedInASharedDirectory,
     .unprivileged = true,
     .exitCode = 1,
     .shown = {COULD_NOT_OPEN,
               "link.dsk is a symbolic link that may not be followed: Permission denied"},
     .driveUntouched = true,
     .runsHere = WithProtectedSymlinks,
     .userOwnsFiles = true},
    {.name = "ImageIsTheFloppyDrive",
     .args = {"a:", "fd0.dsk"},
     .prepare = WithTwoNamesOfTheDrive,
     .exitCode = 1,
     .shown = {"Attempting to copy from A: to fd0.dsk...",
               ". The .dsk file cannot be the floppy drive of the copy itself : fd0.dsk"},
     .runsHere = AsRoot,
     .drive = "fd0"},
    {.name = "ImageIsTheFloppyDriveUnderAFormatsName",
     .args = {"a:", "fd0u800.dsk"},
     .prepare = WithTwoNamesOfTheDrive,
     .exitCode = 1,
     .shown = {"Attempting to copy from A: to fd0u800.dsk...",
               ". The .dsk file cannot be the floppy drive of the copy itself : fd0u800.dsk"},
     .runsHere = AsRoot,
     .drive = "fd0"},
    {.name = "ImageFromTheFloppyDrive",
     .args = {"fd0.dsk", "a:"},
     .prepare = WithTwoNamesOfTheDrive,
     .exitCode = 1,
     .shown = {"Attempting to copy from fd0.dsk to A:...",
               ". The .dsk file cannot be the floppy drive of the copy itself : fd0.dsk"},
     .runsHere = AsRoot,
     .drive = "fd0"},
    {.name = "SignalWhileTheImageIsRenamedIntoPlace",
     .args = {"a:", "pop.dsk"},
     .prepare = WithOldImage,
     .stage = Stage::Commit,
     .signal = SIGTERM,
     .overwrite = true,
     .shown = {OVERWRITE, "Yes", HELD_INTERRUPTION},
     .strace = {"-e", "inject=rename,renameat,renameat2:delay_exit=1500000"},
     .expectFiles = ImageInPop},
    {.name = "SignalWhileTheImageIsWrittenInPlace",
     .args = {"a:", "pop.dsk"},
     .prepare = WithHardLinkedImage,
     .stage = Stage::Commit,
     .signal = SIGHUP,
     .overwrite = true,
     .shown = {OVERWRITE, "Yes", HELD_INTERRUPTION},
     .strace = {"-P", "{dir}/pop.dsk", "-e", "inject=write:delay_exit=1500000:when=1"},
     .expectFiles = HardLinksHoldTheImage},
    {.name = "ReadOnlyDirectory",
     .args = {"a:", "new.dsk"},
     .prepare = WithReadOnlyDirectory,
     .unprivileged = true,
     .exitCode = 1,
     .shown = {"Attempting to copy from A: to new.dsk...", COULD_NOT_OPEN,
               "new.dsk: Permission denied"},
     .driveUntouched = true},
    {.name = "WritableImageInReadOnlyDirectory",
     .args = {"a:", "pop.dsk"},
     .prepare = WithWritableImageInReadOnlyDirectory,
     .unprivileged = true,
     .overwrite = true,
     .shown = {OVERWRITE, "Yes", FINISHED},
     .image = "pop.dsk"},
    {.name = "DestinationIsADirectory",
     .args = {"a:", "sub"},
     .prepare = WithDirectory,
     .exitCode = 1,
     .shown = {"Attempting to copy from A: to sub...", COULD_NOT_OPEN, "sub: Is a directory"},
     .driveUntouched = true},

    // The source.
    {.name = "SourceIsADirectory",
     .args = {"sub", "a:"},
     .prepare = WithDirectory,
     .exitCode = 1,
     .shown = {"The source .dsk file sub is a directory, not a disk image."},
     .driveUntouched = true},
    {.name = "SourceIsEmpty",
     .args = {"pop.dsk", "a:"},
     .prepare = WithEmptyImage,
     .exitCode = 1,
     .shown = {"The source .dsk file pop.dsk holds 0 bytes;",
               "a SAM Coupe disk image holds 819200."},
     .driveUntouched = true},
    {.name = "SourceShorterByOneByte",
     .args = {"pop.dsk", "a:"},
     .prepare = WithShortImage,
     .exitCode = 1,
     .shown = {"The source .dsk file pop.dsk holds 819199 bytes;",
               "a SAM Coupe disk image holds 819200."},
     .driveUntouched = true},
    {.name = "SourceLongerByOneByte",
     .args = {"pop.dsk", "a:"},
     .prepare = WithLongImage,
     .shown = {FINISHED},
     .diskFrom = "pop.dsk"},
    {.name = "SourceUnreadable",
     .args = {"pop.dsk", "a:"},
     .prepare = WithUnreadableImage,
     .unprivileged = true,
     .exitCode = 1,
     .shown = {"Could not open source .dsk file.", "pop.dsk: Permission denied"},
     .driveUntouched = true},
    {.name = "SourceIsAFifoWithoutWriter",
     .args = {"pipe.dsk", "a:"},
     .prepare = WithFifo,
     .exitCode = 1,
     .shown = {"The source .dsk file pipe.dsk holds 0 bytes;",
               "a SAM Coupe disk image holds 819200."},
     .driveUntouched = true},

    // Signals at each stage.
    {.name = "SigintAtTheQuestion",
     .args = {"a:", "pop.dsk"},
     .prepare = WithOldImage,
     .stage = Stage::Question,
     .signal = SIGINT,
     .overwrite = true,
     .shown = {OVERWRITE},
     .driveUntouched = true},
    {.name = "SigtermAtTheQuestion",
     .args = {"a:", "pop.dsk"},
     .prepare = WithOldImage,
     .stage = Stage::Question,
     .signal = SIGTERM,
     .overwrite = true,
     .shown = {OVERWRITE},
     .driveUntouched = true},
    {.name = "SighupAtTheQuestion",
     .args = {"a:", "pop.dsk"},
     .prepare = WithOldImage,
     .stage = Stage::Question,
     .signal = SIGHUP,
     .overwrite = true,
     .shown = {OVERWRITE},
     .driveUntouched = true},
    {.name = "SigintMidPass",
     .args = {"-S", "1", "-H", "0", "-T", "0", "a:", "pop.dsk"},
     .prepare = WithOldImage,
     .stage = Stage::MidPass,
     .signal = SIGINT,
     .overwrite = true,
     .shown = {LEFT_AS_IT_WAS}},
    {.name = "SigintMidPassIntoANewFile",
     .args = {"-S", "1", "-H", "0", "-T", "0", "a:", "new.dsk"},
     .stage = Stage::MidPass,
     .signal = SIGINT,
     .shown = {"No file new.dsk has been made."}},
    {.name = "SigtermMidPass",
     .args = {"-S", "1", "-H", "0", "-T", "0", "a:", "pop.dsk"},
     .prepare = WithOldImage,
     .stage = Stage::MidPass,
     .signal = SIGTERM,
     .overwrite = true,
     .shown = {LEFT_AS_IT_WAS}},
    {.name = "SighupMidPass",
     .args = {"-S", "1", "-H", "0", "-T", "0", "a:", "pop.dsk"},
     .prepare = WithOldImage,
     .stage = Stage::MidPass,
     .signal = SIGHUP,
     .overwrite = true,
     .shown = {LEFT_AS_IT_WAS}},
    {.name = "SigintAtATimeoutPrompt",
     .args = {"a:", "pop.dsk"},
     .prepare = WithOldImage,
     .setUp = "fault 40 * * 0x8000 ...\n",
     .stage = Stage::Prompt,
     .signal = SIGINT,
     .overwrite = true,
     .shown = {TIMEOUT_PROMPT, LEFT_AS_IT_WAS}},
    {.name = "SigtermAtATimeoutPrompt",
     .args = {"a:", "pop.dsk"},
     .prepare = WithOldImage,
     .setUp = "fault 40 * * 0x8000 ...\n",
     .stage = Stage::Prompt,
     .signal = SIGTERM,
     .overwrite = true,
     .shown = {TIMEOUT_PROMPT, LEFT_AS_IT_WAS}},
    {.name = "SighupAtATimeoutPrompt",
     .args = {"a:", "pop.dsk"},
     .prepare = WithOldImage,
     .setUp = "fault 40 * * 0x8000 ...\n",
     .stage = Stage::Prompt,
     .signal = SIGHUP,
     .overwrite = true,
     .shown = {TIMEOUT_PROMPT, LEFT_AS_IT_WAS}},
    {.name = "SigintDuringTheSave",
     .args = {"a:", "pipe.dsk"},
     .prepare = WithFifo,
     .stage = Stage::Save,
     .signal = SIGINT,
     .overwrite = true},
    {.name = "SigtermDuringTheSave",
     .args = {"a:", "pipe.dsk"},
     .prepare = WithFifo,
     .stage = Stage::Save,
     .signal = SIGTERM,
     .overwrite = true},
    {.name = "SighupDuringTheSave",
     .args = {"a:", "pipe.dsk"},
     .prepare = WithFifo,
     .stage = Stage::Save,
     .signal = SIGHUP,
     .overwrite = true},

    // The terminal.
    {.name = "NoTerminalAndInputAtItsEnd",
     .args = {"a:", "pop.dsk"},
     .prepare = WithOldImage,
     .setUp = "fault 40 * * 0x8000 ...\n",
     .noTerminal = true,
     .input = "y",
     .exitCode = 1,
     .shown = {OVERWRITE + "\nYes\n"},
     .errors = {"standard input has ended while a key was awaited"}},
    // The guards are there from the start, also where nothing else installs
    // them: a file-size limit met before any image file is opened for writing
    // (here by the simulated drive's disk file) is a write that fails and is
    // reported, not a death by SIGXFSZ.
    {.name = "NoTerminalAndAFileSizeLimit",
     .args = {"pop.dsk", "a:"},
     .prepare = WithImageToWrite,
     .fileSizeLimit = 400000,
     .noTerminal = true,
     .exitCode = 1,
     .shown = {"Simulated drive A: cannot write the disk to ", "File too large"},
     .saveDisk = true},
    {.name = "WholeRunOn80x24",
     .args = {"a:", "new.dsk"},
     .rows = 24,
     .shown = {FINISHED},
     .image = "new.dsk"},
    {.name = "WholeRunOn132x50",
     .args = {"a:", "new.dsk"},
     .columns = 132,
     .rows = 50,
     .shown = {"Attempting to copy from A: to new.dsk...", FINISHED},
     .image = "new.dsk"},
    {.name = "ResizedMidPass",
     .args = {"-S", "1", "-H", "0", "-T", "0", "a:", "new.dsk"},
     .stage = Stage::Resize,
     .shown = {"Attempting to copy from A: to new.dsk...", FINISHED},
     .image = "new.dsk"},
};

// The other signals whose default action ends the program, each mid-pass,
// with a new image not yet in place beside the old one and the terminal in
// its raw modes: the signals sent to end it, and the crash signals, which
// give the terminal back and remove the temporary file before they end it.
struct SignalRow {
    const char* name;
    int signal;
};
const SignalRow ENDING_SIGNALS[] = {
    {"SigquitMidPass", SIGQUIT},     {"Sigusr1MidPass", SIGUSR1},     {"Sigusr2MidPass", SIGUSR2},
    {"SigalrmMidPass", SIGALRM},     {"SigvtalrmMidPass", SIGVTALRM}, {"SigprofMidPass", SIGPROF},
    {"SigioMidPass", SIGIO},         {"SigpwrMidPass", SIGPWR},       {"SigxcpuMidPass", SIGXCPU},
    {"SigstkfltMidPass", SIGSTKFLT}, {"SigrtminMidPass", SIGRTMIN},   {"SigrtmaxMidPass", SIGRTMAX},
    {"SigsegvMidPass", SIGSEGV},     {"SigbusMidPass", SIGBUS},       {"SigfpeMidPass", SIGFPE},
    {"SigillMidPass", SIGILL},       {"SigabrtMidPass", SIGABRT},     {"SigtrapMidPass", SIGTRAP},
    {"SigsysMidPass", SIGSYS},
};
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

std::vector<Case> AllCases() {
    std::vector<Case> all(std::begin(CASES), std::end(CASES));
    for (const SignalRow& row : ENDING_SIGNALS) {
        std::vector<std::string> shown = {LEFT_AS_IT_WAS};
#ifdef TOLVEX_SANITIZED
        // A sanitizer's report of the crash comes after the line and
        // scrolls it away.
        if (std::find(std::begin(CRASH_SIGNALS), std::end(CRASH_SIGNALS), row.signal) !=
            std::end(CRASH_SIGNALS)) {
            shown.clear();
        }
#endif
        all.push_back({.name = row.name,
                       .args = {"-S", "1", "-H", "0", "-T", "0", "a:", "pop.dsk"},
                       .prepare = WithOldImage,
                       .stage = Stage::MidPass,
                       .signal = row.signal,
                       .overwrite = true,
                       .shown = shown});
    }
    return all;
}

bool IsCrashSignal(int signal) {
    return std::find(std::begin(CRASH_SIGNALS), std::end(CRASH_SIGNALS), signal) !=
           std::end(CRASH_SIGNALS);
}

// The user the unprivileged cases run as, or 0 when the test is no root
// (its own permissions then apply as they are).
bool UnprivilegedUser(uid_t* pUser, gid_t* pGroup) {
    *pUser = 0;
    *pGroup = 0;
    if (geteuid() != 0) {
        return true;
    }
    passwd* pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0) {
        return false;
    }
    *pUser = pw->pw_uid;
    *pGroup = pw->pw_gid;
    return true;
}

// A FIFO whose reader is this test, with the smallest buffer the system
// allows: a writer blocks as soon as the test stops reading.
struct HeldFifo {
    int fd = -1;
    explicit HeldFifo(const std::string& path) {
        if (access(path.c_str(), F_OK) != 0) {
            mkfifo(path.c_str(), 0666);
        }
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        fcntl(fd, F_SETPIPE_SZ, 4096);
    }
    ~HeldFifo() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Takes one pipe's worth of what is there now, so that a writer that
    // was held is held again soon after; returns the bytes taken.
    size_t TakeSome() {
        char buf[4096];
        ssize_t r = read(fd, buf, sizeof buf);
        return r > 0 ? static_cast<size_t>(r) : 0;
    }
    // Takes all there is now; returns the bytes taken.
    size_t Take() {
        char buf[65536];
        size_t n = 0;
        ssize_t r;
        while ((r = read(fd, buf, sizeof buf)) > 0) {
            n += static_cast<size_t>(r);
        }
        return n;
    }
};

// Waits until the program sleeps in a write to the file at path (a FIFO
// that is full), not only passing through one.
bool WaitUntilWritingTo(pid_t pid, const std::string& path) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const auto file = std::filesystem::canonical(path, ec);
    int nSeen = 0;
    for (int i = 0; i < 12000 && nSeen < 2; ++i) { // 60 s
        std::ifstream f(proc + "/syscall");
        long nr = -1;
        std::string fd;
        bool bWriting = (f >> nr >> fd) && nr == SYS_write &&
                        std::filesystem::read_symlink(
                            proc + "/fd/" + std::to_string(std::stol(fd, nullptr, 16)), ec) == file;
        nSeen = bWriting ? nSeen + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(nSeen, 2) << "the program did not block in a write to " << path;
    return nSeen == 2;
}

// The map's cell of a sector, from the map's top row.
std::pair<int, int> CellOf(int track, int head, int sector, int top) {
    return {sector + track % 8 * 10, top + track / 8 + head * 10};
}

// The map as it must stand after the sectors of a pass in the order
// track, head, sector: each cell done up to the first that is not, that one
// busy or not reached, every later one not reached. Returns the number done.
int ExpectMapInOrder(harness::Pty& p, int top) {
    int nDone = 0;
    bool bEnded = false;
    for (int t = 0; t < 80; ++t) {
        for (int h = 0; h < 2; ++h) {
            for (int s = 1; s <= 10; ++s) {
                auto [x, y] = CellOf(t, h, s, top);
                char32_t c = p.Cell(x, y);
                if (!bEnded && c == DONE) {
                    ++nDone;
                    continue;
                }
                char32_t expected = bEnded ? NOT_REACHED : c == BUSY ? BUSY : NOT_REACHED;
                bEnded = true;
                if (c != expected) {
                    ADD_FAILURE() << "cell of track " << t << " head " << h << " sector " << s
                                  << " after " << nDone << " done\n"
                                  << p.Dump();
                    return nDone;
                }
            }
        }
    }
    return nDone;
}

// The row of a text standing whole on the screen, or 0.
int RowOf(harness::Pty& p, const std::string& text, int rows, int from = 1) {
    for (int y = from; y <= rows; ++y) {
        if (p.Row(y) == text) {
            return y;
        }
    }
    return 0;
}

// The screen's lines, each line that the terminal wrapped at its right edge
// made whole again.
std::string LinesOf(harness::Pty& p, int rows, int columns) {
    std::string text;
    for (int y = 1; y <= rows; ++y) {
        std::string row = p.Row(y);
        text += row;
        if (p.Cell(columns, y) == U' ') {
            text += "\n";
        }
    }
    return text;
}

// The program's temporary files in the directories, by their paths.
std::vector<std::string> TemporaryFiles(const std::vector<std::string>& dirs) {
    std::vector<std::string> found;
    for (const std::string& d : dirs) {
        const std::string canonical = std::filesystem::canonical(d);
        for (const auto& e : std::filesystem::directory_iterator(canonical)) {
            if (e.path().filename().string().find(".tolvex-") != std::string::npos) {
                found.push_back(e.path().string());
            }
        }
    }
    return found;
}

// strace, to inject faults into the program's system calls, or "" with the
// reason it cannot be used here.
std::string Strace(std::string* why) {
    static const std::string path = [] {
        for (const char* p : {"/usr/bin/strace", "/bin/strace"}) {
            if (access(p, X_OK) == 0 &&
                harness::Run({p, "-o", "/dev/null", "true"}, {}, {}, 10000).status.code == 0) {
                return std::string(p);
            }
        }
        return std::string();
    }();
    *why = "strace is not installed, or may not trace here";
    return path;
}

// Waits until the program sleeps in a wait for a key (twice in a row: not
// a passing look), as the harness does for the program it started.
bool WaitUntilReading(pid_t pid) {
    int nSeen = 0;
    for (int i = 0; i < 20000 && nSeen < 2; ++i) { // 60 s
        std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
        long nr = -1;
        bool reading = (f >> nr) && (nr == SYS_poll || nr == SYS_ppoll || nr == SYS_select ||
                                     nr == SYS_pselect6 || nr == SYS_read);
        nSeen = reading ? nSeen + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(nSeen, 2) << "the program did not wait for a key";
    return nSeen == 2;
}

// The program that strace runs: its one child.
pid_t TracedProgram(pid_t strace) {
    std::ifstream children("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) +
                           "/children");
    pid_t pid = 0;
    children >> pid;
    EXPECT_GT(pid, 0) << "strace has started no program";
    return pid;
}

// The user the prepared files are given to, for cases run as an
// unprivileged user: every file is the user's, but a symbolic link, which
// another user has made.
uid_t OtherUser(uid_t user) {
    return user - 1;
}
void GiveAway(const std::string& dir, uid_t user, gid_t group) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        bool link = e.symlink_status().type() == std::filesystem::file_type::symlink;
        EXPECT_EQ(lchown(e.path().c_str(), link ? OtherUser(user) : user, group), 0) << e.path();
    }
}

// Another user who tries, all the time, to open for reading every file
// that looks like the program's temporary file in a directory; what it
// read says whether it ever could.
class Watcher {
  public:
    Watcher(const std::string& dir, uid_t other) {
        int fdPipe[2];
        EXPECT_EQ(pipe2(fdPipe, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            dup2(fdPipe[1], STDOUT_FILENO);
            if (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0) {
                _exit(127);
            }
            const char* script = "while :; do for f in \"$1\"/.*tolvex-*; do"
                                 " if [ -e \"$f\" ] && : <\"$f\"; then echo \"read $f\"; exit; fi"
                                 " done 2>/dev/null; done";
            execl("/bin/sh", "sh", "-c", script, "sh", dir.c_str(), nullptr);
            _exit(127);
        }
        close(fdPipe[1]);
        fdReport = fdPipe[0];
        fcntl(fdReport, F_SETFL, O_NONBLOCK);
    }
    ~Watcher() {
        Stop();
        close(fdReport);
    }
    // Stops it, and returns what it reported.
    std::string Read() {
        Stop();
        char buf[4096];
        ssize_t n = read(fdReport, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

  private:
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    pid_t pid = -1;
    int fdReport = -1;
};

// Lets a pass that a FIFO held go on to its end.
void DrainUntilTheEnd(harness::Pty& p, HeldFifo& fifo) {
    while (p.Running()) {
        fifo.Take();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A case by its name in failure messages.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Faults : public testing::TestWithParam<Case> {};

TEST_P(Faults, ShowEndAndLeaveTheFilesAsTheyMust) {
    const Case& c = GetParam();
    uid_t user = 0;
    gid_t group = 0;
    if (c.unprivileged && !UnprivilegedUser(&user, &group)) {
        GTEST_SKIP() << "no unprivileged user to run as: root passes every permission";
    }
    std::string why;
    if (c.runsHere && !c.runsHere(&why)) {
        GTEST_SKIP() << why;
    }
    const std::string strace = c.strace.empty() ? "" : Strace(&why);
    if (!c.strace.empty() && strace.empty()) {
        GTEST_SKIP() << why;
    }
    if (IsCrashSignal(c.signal)) {
        rlimit noCore{0, 0}; // the program inherits it: no core file among the user's files
        setrlimit(RLIMIT_CORE, &noCore);
    }
    harness::TempDir dir;   // the user's files
    harness::TempDir drive; // the simulated drive's set-up and its records
    chmod(dir.Path().c_str(), 0755);
    chmod(drive.Path().c_str(), 0777);
    struct Writable { // again, so that the directory can be removed
        std::string path;
        ~Writable() { chmod(path.c_str(), 0755); }
    } writable{dir.Path()};
    if (c.prepare) {
        c.prepare(dir);
    }
    if (c.userOwnsFiles) {
        GiveAway(dir.Path(), user, group);
    }
    // The system's temporary directory of the run, where a copy of an image
    // written in place goes.
    const std::string tmp = drive / "tmp";
    mkdir(tmp.c_str(), 0777);
    chmod(tmp.c_str(), 01777);
    const std::string log = drive / "requests.log";
    const std::string disk = drive / "disk.dsk";
    // The FIFO that holds the run: the request log mid-pass, the destination
    // during the save.
    std::string held;
    if (c.stage == Stage::MidPass || c.stage == Stage::Resize) {
        held = log;
    } else if (c.stage == Stage::Save || c.stage == Stage::ReaderGoes) {
        held = dir / "pipe.dsk";
    }
    std::unique_ptr<HeldFifo> fifo;
    if (!held.empty()) {
        fifo = std::make_unique<HeldFifo>(held);
    }
    harness::WriteFile(drive / "drive.conf",
                       c.setUp + "log " + log + (c.diskFrom || c.saveDisk ? "\nsave " + disk : "") +
                           "\n");
    const auto before = Snapshot(dir.Path());

    // An unprivileged user runs a copy of the program that it can reach,
    // wherever the build is.
    harness::TempDir bin;
    std::string program = TOLVEX_PATH;
    if (user != 0) {
        chmod(bin.Path().c_str(), 0755);
        std::filesystem::copy_file(program, bin / "tolvex");
        program = bin / "tolvex";
    }
    std::vector<std::string> argv;
    if (!c.strace.empty()) {
        argv = {strace, "-f", "-qq", "-o", "/dev/null"};
        const std::string canonical = std::filesystem::canonical(dir.Path());
        for (std::string option : c.strace) {
            if (size_t at = option.find("{dir}"); at != std::string::npos) {
                option.replace(at, 5, canonical);
            }
            argv.push_back(option);
        }
        argv.push_back("--");
    }
    argv.push_back(program);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    harness::PtyOptions options = {.columns = c.columns,
                                   .rows = c.rows,
                                   .cwd = dir.Path(),
                                   .env = harness::SimulatedDrives(drive / "drive.conf"),
                                   .fileSizeLimit = c.fileSizeLimit,
                                   .user = user,
                                   .group = group};
    options.env.push_back("TMPDIR=" + tmp);
    if (!c.strace.empty()) {
        // A sanitized program's leak check cannot run under ptrace.
        const char* asan = getenv("ASAN_OPTIONS");
        options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                              (asan && *asan ? ":" : "") + "detect_leaks=0");
    }
    if (c.drive) {
        options.env.push_back("TOLVEX_DRIVE_A=" + dir / c.drive);
    }
    std::unique_ptr<Watcher> watcher;
    if (c.otherUserWatches) {
        watcher = std::make_unique<Watcher>(dir.Path(), OtherUser(user));
    }
    harness::ExitStatus status;
    std::string shownText; // the screen's lines, a line wrapped at its edge made whole
    if (c.noTerminal) {
        harness::RunResult r = harness::Run(argv, c.input, options, 60000);
        status = r.status;
        EXPECT_EQ(status.code, c.exitCode) << status << "\n" << r.out << r.err;
        size_t at = 0;
        for (const std::string& text : c.shown) {
            size_t found = r.out.find(text, at);
            EXPECT_NE(found, std::string::npos) << "\"" << text << "\" in\n" << r.out;
            at = found == std::string::npos ? at : found + text.size();
        }
        for (const std::string& text : c.errors) {
            EXPECT_NE(r.err.find(text), std::string::npos) << "\"" << text << "\" in\n" << r.err;
        }
    } else {
        harness::Pty p(argv, options);
        auto stop = [&p, &c] {
            if (c.signal == SIGINT) {
                p.SendKey(harness::Key::CtrlC);
            } else if (c.signal) {
                p.Signal(c.signal);
            }
        };
        if (c.overwrite) {
            ASSERT_TRUE(p.WaitForText(OVERWRITE));
            if (c.stage == Stage::Question) {
                ASSERT_TRUE(p.WaitUntilReading());
                stop();
            } else if (!c.strace.empty()) {
                // The program that reads the key is strace's.
                ASSERT_TRUE(WaitUntilReading(TracedProgram(p.Pid())));
                p.Send("y");
            } else {
                p.AnswerKey("y");
            }
        }
        switch (c.stage) {
        case Stage::MidPass:
            ASSERT_TRUE(WaitUntilWritingTo(p.Pid(), held));
            p.WaitForQuiet(100);
            EXPECT_GT(ExpectMapInOrder(p, c.overwrite ? 5 : 3), 0) << "a part of the pass is done";
            stop();
            if (c.duringPass) {
                c.duringPass(dir);
                DrainUntilTheEnd(p, *fifo);
            }
            break;
        case Stage::Commit: {
            // The destination begins to hold the new image while the commit
            // is held up in a system call.
            const std::string destination = dir / c.args.back();
            bool begun = false;
            for (int i = 0; i < 6000 && p.Running() && !begun; ++i) {
                begun = harness::ReadFile(destination).substr(0, 11) == "T00 H0 S01 ";
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_TRUE(begun) << p.Dump();
            ASSERT_EQ(kill(TracedProgram(p.Pid()), c.signal), 0);
            break;
        }
        case Stage::ReaderGoes:
            ASSERT_TRUE(WaitUntilWritingTo(p.Pid(), held));
            EXPECT_GT(fifo->TakeSome(), 0u) << "the save has begun";
            ASSERT_TRUE(WaitUntilWritingTo(p.Pid(), held));
            fifo.reset();
            break;
        case Stage::Prompt:
            ASSERT_TRUE(p.WaitForText(TIMEOUT_PROMPT, 60000));
            ASSERT_TRUE(p.WaitUntilReading());
            stop();
            break;
        case Stage::Save:
            ASSERT_TRUE(WaitUntilWritingTo(p.Pid(), held));
            EXPECT_GT(fifo->TakeSome(), 0u) << "the save has begun";
            ASSERT_TRUE(WaitUntilWritingTo(p.Pid(), held));
            stop();
            break;
        case Stage::Resize: {
            ASSERT_TRUE(WaitUntilWritingTo(p.Pid(), held));
            p.WaitForQuiet(100);
            // Shrunk, the terminal loses the map's right part and its lower
            // rows; grown again, it shows them only when the program draws
            // them again.
            p.Resize(60, 20);
            p.WaitForQuiet(50);
            p.Resize(80, 25);
            p.WaitForQuiet(50);
            fifo->TakeSome();
            ASSERT_TRUE(WaitUntilWritingTo(p.Pid(), held));
            p.WaitForQuiet(100);
            int nDone = ExpectMapInOrder(p, 3);
            EXPECT_GT(nDone, 0) << p.Dump();
            EXPECT_LT(nDone, 1600) << p.Dump();
            EXPECT_EQ(p.Row(1).rfind("Tol-Vex", 0), 0u) << p.Dump();
            std::thread drain([&fifo, &p] {
                while (p.Running()) {
                    fifo->Take();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            status = p.Wait(60000);
            drain.join();
            break;
        }
        default:
            break;
        }
        if (c.stage != Stage::Resize) {
            status = p.Wait(60000);
        }
#ifdef TOLVEX_SANITIZED
        if (IsCrashSignal(c.signal)) {
            // The sanitizer's own handler, which the guards hand the crash
            // on to, reports it and ends the program with a status.
            EXPECT_TRUE(status.signal == c.signal || (status.exited && status.code != 0)) << status;
        } else
#endif
            if (c.signal) {
            EXPECT_EQ(status.signal, c.signal) << status << "\n" << p.Dump();
        } else {
            EXPECT_EQ(status.code, c.exitCode) << status << "\n" << p.Dump();
        }

        // The rows to be seen, in order; the terminal as a shell wants it,
        // the cursor below all the program left on the screen.
        int y = 1;
        for (const std::string& text : c.shown) {
            int found = RowOf(p, text, c.rows, y);
            EXPECT_NE(found, 0) << "\"" << text << "\" below row " << y << "\n" << p.Dump();
            y = found ? found + 1 : y;
        }
        if (c.image) {
            // The map complete above the finishing line, one blank row between.
            int nFinished = RowOf(p, FINISHED, c.rows);
            ASSERT_GT(nFinished, 21) << p.Dump();
            EXPECT_EQ(p.Row(nFinished - 1), "") << p.Dump();
            EXPECT_EQ(ExpectMapInOrder(p, nFinished - 21), 1600) << p.Dump();
            for (int row = 1; row <= c.rows; ++row) {
                for (int col = 81; col <= c.columns; ++col) {
                    ASSERT_EQ(p.Cell(col, row), U' ') << "beyond 80 columns\n" << p.Dump();
                }
            }
        }
        shownText = LinesOf(p, c.rows, c.columns);
        termios t = p.Modes();
        EXPECT_TRUE(t.c_lflag & ECHO) << "echo is back";
        EXPECT_TRUE(t.c_lflag & ICANON) << "line editing is back";
        auto [x, cursorRow] = p.Cursor();
        EXPECT_EQ(x, 1) << p.Dump();
        for (int row = cursorRow; row <= c.rows; ++row) {
            EXPECT_EQ(p.Row(row), "") << "row " << row << " below the cursor\n" << p.Dump();
        }
    }

    if (watcher) {
        EXPECT_EQ(watcher->Read(), "") << "another user could read a temporary file";
    }

    // The files: as they were, but for an image read whole. A new image that
    // could not be put in place is whole in the one temporary file, which
    // the message names; no other temporary file is left anywhere.
    auto expected = before;
    if (c.image) {
        expected[c.image] = NamedDisk();
    }
    if (c.expectFiles) {
        c.expectFiles(expected);
    }
    auto after = Snapshot(dir.Path());
    std::vector<std::string> temporary = TemporaryFiles({dir.Path(), tmp});
    if (c.kept) {
        ASSERT_EQ(temporary.size(), 1u) << "the new image is kept";
        EXPECT_TRUE(harness::ReadFile(temporary[0]) == NamedDisk()) << temporary[0];
        EXPECT_NE(shownText.find("The new image is kept whole in " + temporary[0]),
                  std::string::npos)
            << shownText;
        after.erase(std::filesystem::path(temporary[0]).filename().string());
    } else {
        EXPECT_EQ(temporary, std::vector<std::string>{}) << "a temporary file is left";
    }
    EXPECT_EQ(after.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
        EXPECT_TRUE(after.count(name) && after[name] == bytes) << name << " is not as it must be";
    }
    for (const auto& [name, bytes] : after) {
        EXPECT_TRUE(expected.count(name)) << name << " is left behind";
    }
    if (c.driveUntouched) {
        EXPECT_FALSE(std::filesystem::exists(log)) << "the drive was opened";
    }
    if (c.diskFrom) {
        EXPECT_TRUE(harness::ReadFile(disk) == before.at(c.diskFrom).substr(0, IMAGE_BYTES));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Faults, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
