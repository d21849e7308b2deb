// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The image file to be written: a new image takes the destination's place
// only once it is stored whole; on every other way out the destination is
// exactly as it was and no temporary file is left behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "disk/geometry.h"
#include "harness/files.h"
#include "image/dskfile.h"
#include "image/file_size_limit.h"
#include "messages/console_io.h"

namespace {

std::string NewImage() {
    std::string s(SAM_IMAGE_BYTES, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<char>((i * 13 + i / 512) & 0xFF);
    }
    return s;
}

void WriteFile(const std::string& strPath, const std::string& strBytes, mode_t nMode = 0644) {
    harness::WriteFile(strPath, strBytes);
    chmod(strPath.c_str(), nMode);
}

struct stat Stat(const std::string& strPath) {
    struct stat st {};
    EXPECT_EQ(lstat(strPath.c_str(), &st), 0) << strPath;
    return st;
}

bool bExists(const std::string& strPath) {
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0;
}

// How a run ends once the image file is open.
enum class Stop {
    Complete,  // the whole image is saved and put in place
    Failure,   // the pass stops with a failure before the save
    SaveFails, // the file system takes only part of the image
    Sigint,
    Sigterm,
    Sighup,
    Sigquit,
};

const char* Name(Stop s) {
    const char* names[] = {"complete", "failure", "save fails", "SIGINT",
                           "SIGTERM",  "SIGHUP",  "SIGQUIT"};
    return names[static_cast<int>(s)];
}

int SignalOf(Stop s) {
    switch (s) {
    case Stop::Sigint:
        return SIGINT;
    case Stop::Sigterm:
        return SIGTERM;
    case Stop::Sighup:
        return SIGHUP;
    case Stop::Sigquit:
        return SIGQUIT;
    default:
        return 0;
    }
}

// Copies from "a:" to strPath in strDirectory, answering yes when asked,
// and ends the run as stop says. A signal ends this process.
consoleio::Outcome Copy(const std::string& strDirectory, const std::string& strPath, Stop stop) {
    consoleio::WorkingDirectory cwd(strDirectory);
    mode_t nOldMask = umask(022);
    const std::string strImage = NewImage();
    consoleio::Outcome o = consoleio::Run(
        [&] {
            DskFile dskFile;
            dskFile.OpenDskFileWrite(strPath);
            switch (stop) {
            case Stop::Complete:
                break;
            case Stop::Failure:
                throw Failure::AtRow(24, "stopped");
            case Stop::SaveFails: {
                FileSizeLimit limit(100000);
                dskFile.SaveDskImage(reinterpret_cast<const unsigned char*>(strImage.data()));
                break;
            }
            default:
                rlimit noCore{0, 0};
                setrlimit(RLIMIT_CORE, &noCore);
                raise(SignalOf(stop));
                break;
            }
            dskFile.SaveDskImage(reinterpret_cast<const unsigned char*>(strImage.data()));
            dskFile.CloseDskFile();
        },
        bExists(strDirectory + "/" + strPath) ? "y" : "");
    umask(nOldMask);
    return o;
}

} // namespace

TEST(ImageFileWrite, NewImageGetsTheModeOfANewFile) {
    harness::TempDir dir;
    EXPECT_EQ(Copy(dir.path(), "new.dsk", Stop::Complete).nStatus, 0);
    EXPECT_TRUE(harness::ReadFile(dir / "new.dsk") == NewImage());
    EXPECT_EQ(Stat(dir / "new.dsk").st_mode & 07777, 0644u);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"new.dsk"});
}

TEST(ImageFileWrite, ReplacedImageKeepsModeOwnerAndGroup) {
    harness::TempDir dir;
    WriteFile(dir / "pop.dsk", "old image", 0640);
    // Only a privileged user can give a file away; others check the mode.
    const bool bRoot = geteuid() == 0;
    if (bRoot) {
        ASSERT_EQ(chown((dir / "pop.dsk").c_str(), 4321, 4322), 0);
    }
    const struct stat old = Stat(dir / "pop.dsk");
    consoleio::Outcome o = Copy(dir.path(), "pop.dsk", Stop::Complete);
    EXPECT_EQ(o.nStatus, 0);
    EXPECT_EQ(o.strOut, "Destination .dsk file already exists. Overwrite? (Y/N)\nYes\n");
    EXPECT_TRUE(harness::ReadFile(dir / "pop.dsk") == NewImage());
    const struct stat now = Stat(dir / "pop.dsk");
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    EXPECT_NE(now.st_ino, old.st_ino) << "a new file renamed over the old one";
    if (bRoot) {
        EXPECT_EQ(now.st_uid, 4321u);
        EXPECT_EQ(now.st_gid, 4322u);
    }
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"pop.dsk"});
}

TEST(ImageFileWrite, SymbolicLinkIsReplacedAtItsTarget) {
    harness::TempDir dir;
    mkdir((dir / "images").c_str(), 0755);
    WriteFile(dir / "images/real.dsk", "old image");
    ASSERT_EQ(symlink("images/real.dsk", (dir / "link.dsk").c_str()), 0);
    EXPECT_EQ(Copy(dir.path(), "link.dsk", Stop::Complete).nStatus, 0);
    EXPECT_TRUE(S_ISLNK(Stat(dir / "link.dsk").st_mode)) << "the link stays a link";
    EXPECT_TRUE(harness::ReadFile(dir / "images/real.dsk") == NewImage());
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"images", "link.dsk"}));
}

TEST(ImageFileWrite, FileWithSeveralLinksIsWrittenInPlace) {
    harness::TempDir dir;
    WriteFile(dir / "pop.dsk", "old image");
    ASSERT_EQ(link((dir / "pop.dsk").c_str(), (dir / "other.dsk").c_str()), 0);
    const ino_t nInode = Stat(dir / "pop.dsk").st_ino;
    EXPECT_EQ(Copy(dir.path(), "pop.dsk", Stop::Complete).nStatus, 0);
    EXPECT_EQ(Stat(dir / "pop.dsk").st_ino, nInode);
    EXPECT_EQ(Stat(dir / "pop.dsk").st_nlink, 2u);
    EXPECT_TRUE(harness::ReadFile(dir / "other.dsk") == NewImage());
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"other.dsk", "pop.dsk"}));
}

// Every way a run can stop before the image is in place leaves the
// destination exactly as it was: absent, or its old bytes. A failure comes
// back through the image file object, which removes the new image; a signal
// ends the process, and the exit guards remove it.
TEST(ImageFileWrite, StopsLeaveTheDestinationAsItWas) {
    enum Kind { ABSENT, REGULAR, HARD_LINKED, SYMLINK };
    const char* kindNames[] = {"absent", "regular", "hard-linked", "symlink"};
    for (Kind kind : {ABSENT, REGULAR, HARD_LINKED, SYMLINK}) {
        for (Stop stop : {Stop::Failure, Stop::SaveFails, Stop::Sigint, Stop::Sigterm, Stop::Sighup,
                          Stop::Sigquit}) {
            // A file written in place is emptied when the image is saved:
            // a failed save there cannot keep the old bytes.
            if (kind == HARD_LINKED && stop == Stop::SaveFails) {
                continue;
            }
            SCOPED_TRACE(std::string("destination ") + kindNames[kind] + ", stop: " + Name(stop));
            harness::TempDir dir;
            std::vector<std::string> names;
            if (kind == REGULAR) {
                WriteFile(dir / "pop.dsk", "old image");
                names = {"pop.dsk"};
            } else if (kind == HARD_LINKED) {
                WriteFile(dir / "pop.dsk", "old image");
                link((dir / "pop.dsk").c_str(), (dir / "other.dsk").c_str());
                names = {"other.dsk", "pop.dsk"};
            } else if (kind == SYMLINK) {
                WriteFile(dir / "real.dsk", "old image");
                symlink("real.dsk", (dir / "pop.dsk").c_str());
                names = {"pop.dsk", "real.dsk"};
            }
            if (int nSignal = SignalOf(stop)) {
                EXPECT_EXIT(Copy(dir.path(), "pop.dsk", stop), testing::KilledBySignal(nSignal),
                            "");
            } else {
                EXPECT_EQ(Copy(dir.path(), "pop.dsk", stop).nStatus, 1);
            }
            EXPECT_EQ(dir.Names(), names) << "no temporary file is left";
            if (kind != ABSENT) {
                EXPECT_EQ(harness::ReadFile(dir / "pop.dsk"), "old image");
            }
        }
    }
}

// A signal while the overwrite question waits leaves the old image.
TEST(ImageFileWrite, SignalAtTheQuestionLeavesTheOldImage) {
    for (int nSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(nSignal);
        harness::TempDir dir;
        WriteFile(dir / "pop.dsk", "old image");
        EXPECT_EXIT(
            {
                consoleio::WorkingDirectory cwd(dir.path());
                // The signal comes while the question waits for its answer.
                std::thread([nSignal] {
                    usleep(100000);
                    kill(getpid(), nSignal);
                }).detach();
                consoleio::Run([] {
                    DskFile dskFile;
                    dskFile.OpenDskFileWrite("pop.dsk");
                });
            },
            testing::KilledBySignal(nSignal), "");
        EXPECT_EQ(harness::ReadFile(dir / "pop.dsk"), "old image");
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"pop.dsk"});
    }
}

// The existence probe asks the file system, so a file that cannot be read
// still gets the question, and no leaves it alone.
TEST(ImageFileWrite, UnreadableFileStillGetsTheQuestion) {
    harness::TempDir dir;
    WriteFile(dir / "pop.dsk", "old image", 0200);
    consoleio::WorkingDirectory cwd(dir.path());
    consoleio::Outcome o = consoleio::Run(
        [] {
            DskFile dskFile;
            dskFile.OpenDskFileWrite("pop.dsk");
        },
        "n");
    EXPECT_EQ(o.nStatus, 1);
    EXPECT_EQ(consoleio::FormOf(o), "nothing");
    EXPECT_EQ(o.strOut, "Destination .dsk file already exists. Overwrite? (Y/N)\nNo\n");
    chmod((dir / "pop.dsk").c_str(), 0644);
    EXPECT_EQ(harness::ReadFile(dir / "pop.dsk"), "old image");
}
