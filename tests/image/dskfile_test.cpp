// The image file to be written: a new image takes the destination's place
// only once it is stored whole; on every other way out the destination is
// exactly as it was and no temporary file is left behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline/child.h"
#include "cmdline/commands.h"
#include "cmdline/endpoints.h"
#include "disk/geometry.h"
#include "image/dskfile.h"
#include "image/image.h"

namespace {

std::string NewImage() {
    std::string s(SAM_IMAGE_BYTES, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<char>((i * 13 + i / 512) & 0xFF);
    }
    return s;
}

void WriteFile(const std::string& strPath, const std::string& strBytes, mode_t nMode = 0644) {
    FILE* f = fopen(strPath.c_str(), "wb");
    ASSERT_NE(f, nullptr) << strPath;
    fwrite(strBytes.data(), 1, strBytes.size(), f);
    fclose(f);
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
    Complete, // the whole image is saved and put in place
    Exit,     // a fatal stop of the pass: exit with status 1
    Sigint,
    Sigterm,
    Sighup,
    Sigquit,
    SaveFails, // the file system takes only part of the image
};

const char* Name(Stop s) {
    const char* names[] = {"complete", "exit",    "SIGINT",    "SIGTERM",
                           "SIGHUP",   "SIGQUIT", "save fails"};
    return names[static_cast<int>(s)];
}

// Copies from "a:" to strPath in strDirectory (answering yes when
// asked) and ends the run as stop says.
child::Ending Copy(const std::string& strDirectory, const std::string& strPath, Stop stop) {
    child::Child run(
        [&] {
            umask(022);
            rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            strcpy(strSource, "a:");
            strcpy(strDestination, strPath.c_str());
            ValidateParameters();
            const std::string strImage = NewImage();
            switch (stop) {
            case Stop::Complete:
                break;
            case Stop::Exit:
                exit(1);
            case Stop::Sigint:
                raise(SIGINT);
                break;
            case Stop::Sigterm:
                raise(SIGTERM);
                break;
            case Stop::Sighup:
                raise(SIGHUP);
                break;
            case Stop::Sigquit:
                raise(SIGQUIT);
                break;
            case Stop::SaveFails: {
                rlimit limit{100000, 100000};
                setrlimit(RLIMIT_FSIZE, &limit);
                break;
            }
            }
            SaveDskImage(reinterpret_cast<unsigned char*>(const_cast<char*>(strImage.data())));
            CloseDskFile();
        },
        strDirectory);
    if (bExists(strDirectory + "/" + strPath)) {
        if (run.WaitForOutput("(Y/N)\n")) {
            run.Type("y");
        }
    }
    run.CloseKeys();
    return run.Wait();
}

} // namespace

TEST(ImageFileWrite, NewImageGetsTheModeOfANewFile) {
    child::TempDir dir;
    EXPECT_EQ(Copy(dir.path(), "new.dsk", Stop::Complete).code, 0);
    EXPECT_TRUE(child::ReadWhole(dir / "new.dsk") == NewImage());
    EXPECT_EQ(Stat(dir / "new.dsk").st_mode & 07777, 0644u);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"new.dsk"});
}

TEST(ImageFileWrite, ReplacedImageKeepsModeOwnerAndGroup) {
    child::TempDir dir;
    WriteFile(dir / "pop.dsk", "old image", 0640);
    // Only a privileged user can give a file away; others check the mode.
    const bool bRoot = geteuid() == 0;
    if (bRoot) {
        ASSERT_EQ(chown((dir / "pop.dsk").c_str(), 4321, 4322), 0);
    }
    const struct stat old = Stat(dir / "pop.dsk");
    EXPECT_EQ(Copy(dir.path(), "pop.dsk", Stop::Complete).code, 0);
    EXPECT_TRUE(child::ReadWhole(dir / "pop.dsk") == NewImage());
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
    child::TempDir dir;
    mkdir((dir / "images").c_str(), 0755);
    WriteFile(dir / "images/real.dsk", "old image");
    ASSERT_EQ(symlink("images/real.dsk", (dir / "link.dsk").c_str()), 0);
    EXPECT_EQ(Copy(dir.path(), "link.dsk", Stop::Complete).code, 0);
    EXPECT_TRUE(S_ISLNK(Stat(dir / "link.dsk").st_mode)) << "the link stays a link";
    EXPECT_TRUE(child::ReadWhole(dir / "images/real.dsk") == NewImage());
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"images", "link.dsk"}));
}

TEST(ImageFileWrite, FileWithSeveralLinksIsWrittenInPlace) {
    child::TempDir dir;
    WriteFile(dir / "pop.dsk", "old image");
    ASSERT_EQ(link((dir / "pop.dsk").c_str(), (dir / "other.dsk").c_str()), 0);
    const ino_t nInode = Stat(dir / "pop.dsk").st_ino;
    EXPECT_EQ(Copy(dir.path(), "pop.dsk", Stop::Complete).code, 0);
    EXPECT_EQ(Stat(dir / "pop.dsk").st_ino, nInode);
    EXPECT_EQ(Stat(dir / "pop.dsk").st_nlink, 2u);
    EXPECT_TRUE(child::ReadWhole(dir / "other.dsk") == NewImage());
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"other.dsk", "pop.dsk"}));
}

// Every way a run can stop before the image is in place leaves the
// destination exactly as it was: absent, or its old bytes.
TEST(ImageFileWrite, StopsLeaveTheDestinationAsItWas) {
    const Stop stops[] = {Stop::Exit,   Stop::Sigint,  Stop::Sigterm,
                          Stop::Sighup, Stop::Sigquit, Stop::SaveFails};
    const int signals[] = {0, SIGINT, SIGTERM, SIGHUP, SIGQUIT, 0};
    enum Kind { ABSENT, REGULAR, HARD_LINKED, SYMLINK };
    const char* kindNames[] = {"absent", "regular", "hard-linked", "symlink"};
    for (Kind kind : {ABSENT, REGULAR, HARD_LINKED, SYMLINK}) {
        for (int i = 0; i < 6; ++i) {
            // A file written in place is emptied when the image is saved:
            // a failed save there cannot keep the old bytes.
            if (kind == HARD_LINKED && stops[i] == Stop::SaveFails) {
                continue;
            }
            SCOPED_TRACE(std::string("destination ") + kindNames[kind] +
                         ", stop: " + Name(stops[i]));
            child::TempDir dir;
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
            child::Ending e = Copy(dir.path(), "pop.dsk", stops[i]);
            if (signals[i] != 0) {
                EXPECT_EQ(e.signal, signals[i]) << e;
            } else {
                EXPECT_EQ(e.code, 1) << e;
            }
            EXPECT_EQ(dir.Names(), names) << "no temporary file is left";
            if (kind != ABSENT) {
                EXPECT_EQ(child::ReadWhole(dir / "pop.dsk"), "old image");
            }
        }
    }
}

// A signal while the overwrite question waits leaves the old image.
TEST(ImageFileWrite, SignalAtTheQuestionLeavesTheOldImage) {
    for (int nSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(nSignal);
        child::TempDir dir;
        WriteFile(dir / "pop.dsk", "old image");
        child::Child run(
            [] {
                strcpy(strSource, "a:");
                strcpy(strDestination, "pop.dsk");
                ValidateParameters();
            },
            dir.path());
        ASSERT_TRUE(run.WaitForOutput("Overwrite? (Y/N)\n"));
        run.Signal(nSignal);
        EXPECT_EQ(run.Wait().signal, nSignal);
        EXPECT_EQ(child::ReadWhole(dir / "pop.dsk"), "old image");
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"pop.dsk"});
    }
}

// The existence probe asks the file system, so a file that cannot be read
// still gets the question, and no leaves it alone.
TEST(ImageFileWrite, UnreadableFileStillGetsTheQuestion) {
    child::TempDir dir;
    WriteFile(dir / "pop.dsk", "old image", 0200);
    child::Child run(
        [] {
            strcpy(strSource, "a:");
            strcpy(strDestination, "pop.dsk");
            ValidateParameters();
        },
        dir.path());
    ASSERT_TRUE(run.WaitForOutput("Destination .dsk file already exists. Overwrite? (Y/N)\n"));
    run.Type("n");
    EXPECT_EQ(run.Wait().code, 1);
    chmod((dir / "pop.dsk").c_str(), 0644);
    EXPECT_EQ(child::ReadWhole(dir / "pop.dsk"), "old image");
}
