// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The image file to be written: a new image takes the destination's place
// only once it is stored whole; on every other way out the destination is
// exactly as it was and no temporary file is left behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "disk/geometry.h"
#include "harness/files.h"
#include "image/dskfile.h"
#include "image/file_size_limit.h"
#include "image/temporary_directory.h"
#include "messages/console_io.h"

namespace {

std::string NewImage() {
    std::string s(disk::SAM_IMAGE_BYTES, '\0');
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

std::vector<std::string> NamesIn(const std::string& strDirectory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(strDirectory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool IsPresent(const std::string& strPath) {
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
            image::DskFile dskFile;
            dskFile.OpenDskFileWrite(strPath);
            switch (stop) {
            case Stop::Complete:
                break;
            case Stop::Failure:
                throw msg::Failure::AtRow(24, "stopped");
            case Stop::SaveFails: {
                harness::FileSizeLimit limit(100000);
                dskFile.SaveDskImage(reinterpret_cast<const unsigned char*>(strImage.data()), {});
                break;
            }
            default:
                rlimit noCore{0, 0};
                setrlimit(RLIMIT_CORE, &noCore);
                raise(SignalOf(stop));
                break;
            }
            dskFile.SaveDskImage(reinterpret_cast<const unsigned char*>(strImage.data()), {});
            dskFile.CloseDskFile();
        },
        IsPresent(strDirectory + "/" + strPath) ? "y" : "");
    umask(nOldMask);
    return o;
}

} // namespace

TEST(ImageFileWrite, NewImageGetsTheModeOfANewFile) {
    harness::TempDir dir;
    EXPECT_EQ(Copy(dir.Path(), "new.dsk", Stop::Complete).nStatus, 0);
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
    consoleio::Outcome o = Copy(dir.Path(), "pop.dsk", Stop::Complete);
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

// The question names the file that will be replaced when a symbolic link
// (the name's own, or a directory's on the way) leads elsewhere.
TEST(ImageFileWrite, SymbolicLinkIsReplacedAtItsTargetAndTheQuestionNamesIt) {
    for (const char* strName : {"link.dsk", "through/real.dsk"}) {
        SCOPED_TRACE(strName);
        harness::TempDir dir;
        mkdir((dir / "images").c_str(), 0755);
        WriteFile(dir / "images/real.dsk", "old image");
        ASSERT_EQ(symlink("images/real.dsk", (dir / "link.dsk").c_str()), 0);
        ASSERT_EQ(symlink("images", (dir / "through").c_str()), 0);
        const std::string strReal = std::filesystem::canonical(dir / "images/real.dsk");
        consoleio::Outcome o = Copy(dir.Path(), strName, Stop::Complete);
        EXPECT_EQ(o.nStatus, 0);
        EXPECT_EQ(o.strOut, std::string(strName) + " leads through a symbolic link to " + strReal +
                                "\nDestination .dsk file already exists. Overwrite? (Y/N)\nYes\n");
        EXPECT_TRUE(S_ISLNK(Stat(dir / "link.dsk").st_mode)) << "the link stays a link";
        EXPECT_TRUE(harness::ReadFile(dir / "images/real.dsk") == NewImage());
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"images", "link.dsk", "through"}));
        EXPECT_EQ(NamesIn(dir / "images"), std::vector<std::string>{"real.dsk"});
    }
}

// A symbolic link to nothing is refused before anything is made: the kernel
// follows no link to make a file, so neither does the image file.
TEST(ImageFileWrite, LinkToNothingIsRefused) {
    harness::TempDir dir;
    ASSERT_EQ(symlink("images/real.dsk", (dir / "link.dsk").c_str()), 0);
    mkdir((dir / "images").c_str(), 0755);
    consoleio::Outcome o = Copy(dir.Path(), "link.dsk", Stop::Complete);
    EXPECT_EQ(o.nStatus, 1);
    EXPECT_EQ(o.strOut, "Could not create/open .dsk file.\n"
                        "link.dsk is a symbolic link to a file that does not exist.\n");
    EXPECT_EQ(NamesIn(dir / "images"), std::vector<std::string>{});
}

TEST(ImageFileWrite, FileWithSeveralLinksIsWrittenInPlace) {
    harness::TempDir dir;
    WriteFile(dir / "pop.dsk", "old image");
    ASSERT_EQ(link((dir / "pop.dsk").c_str(), (dir / "other.dsk").c_str()), 0);
    const ino_t nInode = Stat(dir / "pop.dsk").st_ino;
    EXPECT_EQ(Copy(dir.Path(), "pop.dsk", Stop::Complete).nStatus, 0);
    EXPECT_EQ(Stat(dir / "pop.dsk").st_ino, nInode);
    EXPECT_EQ(Stat(dir / "pop.dsk").st_nlink, 2u);
    EXPECT_TRUE(harness::ReadFile(dir / "other.dsk") == NewImage());
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"other.dsk", "pop.dsk"}));
}

// Every way a run can stop before the image is in place leaves the
// destination exactly as it was: absent, or its old bytes, also where it is
// written in place (a file with several links). A failure comes back through
// the image file object, which removes the new image; a signal ends the
// process, and the exit guards remove it.
TEST(ImageFileWrite, StopsLeaveTheDestinationAsItWas) {
    enum class Kind { Absent, Regular, HardLinked, Symlink };
    const char* kindNames[] = {"absent", "regular", "hard-linked", "symlink"};
    for (Kind kind : {Kind::Absent, Kind::Regular, Kind::HardLinked, Kind::Symlink}) {
        for (Stop stop : {Stop::Failure, Stop::SaveFails, Stop::Sigint, Stop::Sigterm, Stop::Sighup,
                          Stop::Sigquit}) {
            SCOPED_TRACE(std::string("destination ") + kindNames[static_cast<int>(kind)] +
                         ", stop: " + Name(stop));
            harness::TempDir dir;
            std::vector<std::string> names;
            if (kind == Kind::Regular) {
                WriteFile(dir / "pop.dsk", "old image");
                names = {"pop.dsk"};
            } else if (kind == Kind::HardLinked) {
                WriteFile(dir / "pop.dsk", "old image");
                link((dir / "pop.dsk").c_str(), (dir / "other.dsk").c_str());
                names = {"other.dsk", "pop.dsk"};
            } else if (kind == Kind::Symlink) {
                WriteFile(dir / "real.dsk", "old image");
                symlink("real.dsk", (dir / "pop.dsk").c_str());
                names = {"pop.dsk", "real.dsk"};
            }
            if (int nSignal = SignalOf(stop)) {
                harness::ChildrenTempDir childrenTmp;
                EXPECT_EXIT(Copy(dir.Path(), "pop.dsk", stop), testing::KilledBySignal(nSignal),
                            "");
            } else {
                EXPECT_EQ(Copy(dir.Path(), "pop.dsk", stop).nStatus, 1);
            }
            EXPECT_EQ(dir.Names(), names) << "no temporary file is left";
            if (kind != Kind::Absent) {
                EXPECT_EQ(harness::ReadFile(dir / "pop.dsk"), "old image");
            }
        }
    }
}

// Waits until this process's main thread sleeps in a wait for input (twice
// in a row: not a passing look), for up to 60 s.
bool MainThreadWaitsForInput() {
    const std::string strSyscall =
        "/proc/self/task/" + std::to_string(getpid()) + "/syscall"; // the main thread's id
    int nSeen = 0;
    for (int i = 0; i < 20000 && nSeen < 2; ++i) {
        std::ifstream in(strSyscall);
        long nr = -1;
        bool bWaits = (in >> nr) && (nr == SYS_read || nr == SYS_poll || nr == SYS_ppoll ||
                                     nr == SYS_select || nr == SYS_pselect6);
        nSeen = bWaits ? nSeen + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return nSeen == 2;
}

// A signal while the overwrite question waits leaves the old image.
TEST(ImageFileWrite, SignalAtTheQuestionLeavesTheOldImage) {
    for (int nSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(nSignal);
        harness::TempDir dir;
        WriteFile(dir / "pop.dsk", "old image");
        harness::ChildrenTempDir childrenTmp;
        EXPECT_EXIT(
            {
                consoleio::WorkingDirectory cwd(dir.Path());
                // The signal comes while the question waits for its answer.
                std::thread([nSignal] {
                    if (!MainThreadWaitsForInput()) {
                        fprintf(stderr, "the question did not wait for its answer\n");
                        _exit(3);
                    }
                    kill(getpid(), nSignal);
                }).detach();
                consoleio::Run([] {
                    image::DskFile dskFile;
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
    consoleio::WorkingDirectory cwd(dir.Path());
    consoleio::Outcome o = consoleio::Run(
        [] {
            image::DskFile dskFile;
            dskFile.OpenDskFileWrite("pop.dsk");
        },
        "n");
    EXPECT_EQ(o.nStatus, 1);
    EXPECT_EQ(consoleio::FormOf(o), "nothing");
    EXPECT_EQ(o.strOut, "Destination .dsk file already exists. Overwrite? (Y/N)\nNo\n");
    chmod((dir / "pop.dsk").c_str(), 0644);
    EXPECT_EQ(harness::ReadFile(dir / "pop.dsk"), "old image");
}

namespace {

// Opens strPath in strDirectory for writing, answering yes when asked, and
// goes on as the program does; what between tells what happens between
// the open and the save, and the file-size limit holds from the save on.
consoleio::Outcome Write(const std::string& strDirectory, const std::string& strPath,
                         const std::function<void()>& between, rlim_t nLimitAtTheClose = 0) {
    consoleio::WorkingDirectory cwd(strDirectory);
    const std::string strImage = NewImage();
    return consoleio::Run(
        [&] {
            image::DskFile dskFile;
            dskFile.OpenDskFileWrite(strPath);
            between();
            dskFile.SaveDskImage(reinterpret_cast<const unsigned char*>(strImage.data()), {});
            std::optional<harness::FileSizeLimit> limit;
            if (nLimitAtTheClose != 0) {
                limit.emplace(nLimitAtTheClose);
            }
            dskFile.CloseDskFile();
        },
        IsPresent(strDirectory + "/" + strPath) ? "y" : "");
}

// The one file whose name says it is the program's temporary file, or "".
std::string TemporaryFileIn(const std::string& strDirectory) {
    std::string strFound;
    for (const std::string& strName : NamesIn(strDirectory)) {
        if (strName.find(".tolvex-") != std::string::npos) {
            EXPECT_EQ(strFound, "") << "two temporary files";
            strFound = strDirectory + "/" + strName;
        }
    }
    return strFound;
}

} // namespace

// The room for the image is reserved when the file is opened: a file system
// that cannot take the image (here: a file-size limit below it) is refused
// then, before the disk is touched, and every kind of destination stays as
// it was.
TEST(ImageFileWrite, NoRoomForTheImageIsRefusedAtTheOpen) {
    for (const char* strKind : {"absent", "regular", "hard-linked"}) {
        SCOPED_TRACE(strKind);
        harness::TempDir dir;
        harness::TempDir tmp;
        harness::ScopedTemporaryDirectory tmpdir(tmp.Path());
        std::vector<std::string> names;
        if (std::string(strKind) != "absent") {
            WriteFile(dir / "pop.dsk", "old image");
            names = {"pop.dsk"};
        }
        if (std::string(strKind) == "hard-linked") {
            link((dir / "pop.dsk").c_str(), (dir / "other.dsk").c_str());
            names = {"other.dsk", "pop.dsk"};
        }
        bool bOpened = false;
        consoleio::WorkingDirectory cwd(dir.Path());
        consoleio::Outcome o = consoleio::Run(
            [&] {
                image::DskFile dskFile;
                harness::FileSizeLimit limit(400000);
                dskFile.OpenDskFileWrite("pop.dsk");
                bOpened = true;
            },
            names.empty() ? "" : "y");
        EXPECT_FALSE(bOpened);
        EXPECT_EQ(o.nStatus, 1);
        EXPECT_EQ(o.strOut, std::string(names.empty() ? ""
                                                      : "Destination .dsk file already exists. "
                                                        "Overwrite? (Y/N)\nYes\n") +
                                "Could not create/open .dsk file.\n"
                                "There is no room for the image's 819200 bytes: File too large\n");
        EXPECT_EQ(dir.Names(), names);
        for (const std::string& strName : names) {
            EXPECT_EQ(harness::ReadFile(dir / strName), "old image");
        }
        EXPECT_EQ(tmp.Names(), std::vector<std::string>{});
    }
}

// A file with several links is written in place, from a whole copy of the
// new image beside it. When that write fails (here: a file-size limit that
// comes after the save), the copy stays whole, and the message names it.
TEST(ImageFileWrite, FailedWriteInPlaceKeepsTheNewImageWhole) {
    harness::TempDir dir;
    WriteFile(dir / "pop.dsk", "old image");
    ASSERT_EQ(link((dir / "pop.dsk").c_str(), (dir / "other.dsk").c_str()), 0);
    consoleio::Outcome o = Write(
        dir.Path(), "pop.dsk", [] {}, 100000);
    EXPECT_EQ(o.nStatus, 1);
    const std::string strKept = TemporaryFileIn(std::filesystem::canonical(dir.Path()));
    ASSERT_NE(strKept, "") << o.strOut;
    EXPECT_EQ(o.strOut, "Destination .dsk file already exists. Overwrite? (Y/N)\nYes\n"
                        "Could not write .dsk file pop.dsk: File too large\n"
                        "The existing file pop.dsk now holds only part of the new image.\n"
                        "The new image is kept whole in " +
                            strKept + "\n");
    EXPECT_TRUE(harness::ReadFile(strKept) == NewImage());
    EXPECT_TRUE(harness::ReadFile(dir / "other.dsk") == NewImage().substr(0, 100000));
}

// A new file's name that someone else takes during the copy keeps their
// file: the new image does not replace it, and stays whole beside it.
TEST(ImageFileWrite, FileMadeMeanwhileIsNotReplaced) {
    harness::TempDir dir;
    consoleio::Outcome o =
        Write(dir.Path(), "new.dsk", [&] { WriteFile(dir / "new.dsk", "someone else's"); });
    EXPECT_EQ(o.nStatus, 1);
    EXPECT_EQ(harness::ReadFile(dir / "new.dsk"), "someone else's");
    const std::string strKept = TemporaryFileIn(std::filesystem::canonical(dir.Path()));
    ASSERT_NE(strKept, "") << o.strOut;
    EXPECT_EQ(o.strOut, "Could not write .dsk file new.dsk: the name was taken during the copy\n"
                        "The file that took it has been left as it was.\n"
                        "The new image is kept whole in " +
                            strKept + "\n");
    EXPECT_TRUE(harness::ReadFile(strKept) == NewImage());
}

// Two runs into one existing image file: the commit replaces only the file
// that the user was asked about. One that another run put in its place
// meanwhile is kept, and the new image stays whole beside it; a name whose
// file has gone takes the new image.
TEST(ImageFileWrite, FilePutInTheOldOnesPlaceMeanwhileIsNotReplaced) {
    const struct {
        const char* strName;
        bool bPutAnother; // another file is put in its place, or it is removed
    } cases[] = {{"replaced by another run", true}, {"removed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        harness::TempDir dir;
        WriteFile(dir / "pop.dsk", "the image the user was asked about");
        consoleio::Outcome o = Write(dir.Path(), "pop.dsk", [&] {
            if (c.bPutAnother) {
                WriteFile(dir / "other.dsk", "the other run's image");
                ASSERT_EQ(rename((dir / "other.dsk").c_str(), (dir / "pop.dsk").c_str()), 0);
            } else {
                ASSERT_EQ(unlink((dir / "pop.dsk").c_str()), 0);
            }
        });
        const std::string strAsked =
            "Destination .dsk file already exists. Overwrite? (Y/N)\nYes\n";
        if (!c.bPutAnother) {
            EXPECT_EQ(o.nStatus, 0) << o.strOut;
            EXPECT_EQ(o.strOut, strAsked);
            EXPECT_TRUE(harness::ReadFile(dir / "pop.dsk") == NewImage());
            EXPECT_EQ(dir.Names(), std::vector<std::string>{"pop.dsk"});
            continue;
        }
        EXPECT_EQ(o.nStatus, 1);
        EXPECT_TRUE(harness::ReadFile(dir / "pop.dsk") == "the other run's image")
            << "the other run's image is kept";
        const std::string strKept = TemporaryFileIn(std::filesystem::canonical(dir.Path()));
        ASSERT_NE(strKept, "") << o.strOut;
        EXPECT_EQ(o.strOut, strAsked +
                                "Could not write .dsk file pop.dsk: another file took its place "
                                "during the copy\n"
                                "The file that took it has been left as it was.\n"
                                "The new image is kept whole in " +
                                strKept + "\n");
        EXPECT_TRUE(harness::ReadFile(strKept) == NewImage());
    }
}

// The image file may not be the run's floppy drive: the disk would be
// written with its own image. It is refused before any question, in either
// direction; another device is no drive of the run.
TEST(ImageFile, TheFloppyDriveItselfIsRefused) {
    std::string strDevice;
    for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
        struct stat st {};
        if (stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            strDevice = entry.path();
            break;
        }
    }
    if (strDevice.empty()) {
        GTEST_SKIP() << "no block device in /dev";
    }
    const dev_t nDevice = Stat(strDevice).st_rdev;
    const image::DskFile::OfTheDrive ofTheDrive = [nDevice](const std::string&,
                                                            const struct stat* pSt) {
        return pSt != nullptr && S_ISBLK(pSt->st_mode) && pSt->st_rdev == nDevice
                   ? std::string("the floppy drive of the copy itself")
                   : std::string();
    };
    for (bool bWrite : {true, false}) {
        SCOPED_TRACE(bWrite ? "write" : "read");
        consoleio::Outcome o = consoleio::Run(
            [&] {
                image::DskFile dskFile;
                if (bWrite) {
                    dskFile.OpenDskFileWrite(strDevice, ofTheDrive);
                } else {
                    dskFile.OpenDskFileRead(strDevice, ofTheDrive);
                }
            },
            "n");
        EXPECT_EQ(consoleio::FormOf(o), "error line");
        EXPECT_EQ(o.strOut, "\n. The .dsk file cannot be the floppy drive of the copy itself : " +
                                strDevice + "\n\n");
        EXPECT_EQ(o.strKeysLeft, "n") << "nothing is asked";
    }
    consoleio::Outcome o = consoleio::Run(
        [&] {
            image::DskFile dskFile;
            dskFile.OpenDskFileWrite(
                strDevice, [nDevice](const std::string&, const struct stat* pSt) {
                    return pSt->st_rdev == nDevice + 1 ? std::string("another") : std::string();
                });
        },
        "n");
    EXPECT_EQ(o.strOut, "Destination .dsk file already exists. Overwrite? (Y/N)\nNo\n");
}
