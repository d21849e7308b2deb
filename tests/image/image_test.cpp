// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Saving the whole image to the image file and loading it back; image files
// that cannot give a whole disk are refused before anything else happens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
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

// An image in which every sector's bytes differ from every other's.
std::vector<unsigned char> Pattern(unsigned nSeed) {
    std::vector<unsigned char> image(disk::SAM_IMAGE_BYTES);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<unsigned char>((i * 7 + i / 512 + nSeed) & 0xFF);
    }
    return image;
}

std::string Bytes(const std::vector<unsigned char>& image) {
    return std::string(image.begin(), image.end());
}

std::atomic<int> nAlarms{0};
void CountAlarm(int) {
    ++nAlarms;
}

// A timer whose signals interrupt the blocked writes of the thread that
// makes it (and no other), for as long as the object lives.
class InterruptingTimer {
  public:
    InterruptingTimer() {
        struct sigaction action {};
        action.sa_handler = CountAlarm; // no SA_RESTART: writes return early
        sigaction(SIGALRM, &action, &saved);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = gettid();
        EXPECT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
        itimerspec every{{0, 300000}, {0, 300000}};
        timer_settime(timer, 0, &every, nullptr);
    }
    ~InterruptingTimer() {
        timer_delete(timer);
        sigaction(SIGALRM, &saved, nullptr);
    }

  private:
    struct sigaction saved {};
    timer_t timer{};
};

} // namespace

// A FIFO whose reader is slow, and a timer whose signals interrupt the
// blocked writes: the save goes on after each short or interrupted write,
// at the right place in the image.
TEST(SaveDskImage, GoesOnAfterShortAndInterruptedWrites) {
    harness::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "f.dsk").c_str(), 0644), 0);
    // The reader is there first: the image file does not wait for one.
    int fdRead = open((dir / "f.dsk").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fdRead, 0);
    fcntl(fdRead, F_SETFL, 0);
    const std::vector<unsigned char> image = Pattern(1);
    std::string strRead;
    std::thread reader;
    nAlarms = 0;
    consoleio::Outcome o = consoleio::Run(
        [&] {
            image::DskFile dskFile;
            dskFile.OpenDskFileWrite(dir / "f.dsk");
            reader = std::thread([&] {
                char buffer[1000];
                for (ssize_t n; (n = read(fdRead, buffer, sizeof buffer)) > 0;) {
                    strRead.append(buffer, static_cast<std::size_t>(n));
                    if (strRead.size() % 50000 < 1000) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                }
            });
            // The FIFO is written in place from the whole copy of the image.
            InterruptingTimer timer;
            dskFile.SaveDskImage(image.data(), {});
            dskFile.CloseDskFile();
        },
        "y");
    if (reader.joinable()) {
        reader.join();
    }
    close(fdRead);
    EXPECT_EQ(o.nStatus, 0) << o.strOut;
    EXPECT_GT(nAlarms, 0) << "no write was interrupted";
    EXPECT_EQ(strRead.size(), disk::SAM_IMAGE_BYTES);
    EXPECT_TRUE(strRead == Bytes(image)) << "the image's bytes in their order";
}

namespace {

// Opens strPath as the source image and loads it; *pbLoaded tells whether
// the buffer then holds strExpected.
consoleio::Outcome Load(const std::string& strPath, const std::string& strExpected,
                        bool* pbLoaded) {
    *pbLoaded = false;
    return consoleio::Run([&] {
        image::DskFile dskFile;
        dskFile.OpenDskFileRead(strPath);
        std::vector<unsigned char> image(disk::SAM_IMAGE_BYTES, 0x55);
        dskFile.LoadDskImage(image.data());
        *pbLoaded = Bytes(image) == strExpected;
    });
}

} // namespace

TEST(LoadDskImage, WholeDiskOrRefusal) {
    const std::string strImage = Bytes(Pattern(2));
    struct {
        std::size_t nSize;
        std::string strOut; // empty: loaded
    } const cases[] = {
        {disk::SAM_IMAGE_BYTES, ""},
        // A longer file gives its first 819,200 bytes.
        {disk::SAM_IMAGE_BYTES + 1, ""},
        {disk::SAM_IMAGE_BYTES + 100000, ""},
        // A shorter one would put whatever memory held on the disk.
        {0, "The source .dsk file x.dsk holds 0 bytes;\na SAM Coupe disk image holds 819200.\n"},
        {1, "The source .dsk file x.dsk holds 1 bytes;\na SAM Coupe disk image holds 819200.\n"},
        {disk::SAM_IMAGE_BYTES - 1,
         "The source .dsk file x.dsk holds 819199 bytes;\na SAM Coupe disk "
         "image holds 819200.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nSize);
        harness::TempDir dir;
        std::string strFile = strImage + std::string(100000, 'x');
        strFile.resize(c.nSize);
        harness::WriteFile(dir / "x.dsk", strFile);
        consoleio::WorkingDirectory cwd(dir.Path());
        bool bLoaded;
        consoleio::Outcome o = Load("x.dsk", strImage, &bLoaded);
        EXPECT_EQ(o.strOut, c.strOut);
        EXPECT_EQ(o.nStatus, c.strOut.empty() ? 0 : 1);
        EXPECT_EQ(consoleio::FormOf(o), c.strOut.empty() ? "returned" : "text");
        EXPECT_EQ(bLoaded, c.strOut.empty());
    }
}

TEST(LoadDskImage, DirectoryIsRefused) {
    harness::TempDir dir;
    mkdir((dir / "d.dsk").c_str(), 0755);
    consoleio::WorkingDirectory cwd(dir.Path());
    bool bLoaded;
    consoleio::Outcome o = Load("d.dsk", "", &bLoaded);
    EXPECT_EQ(o.nStatus, 1);
    EXPECT_EQ(o.strOut, "The source .dsk file d.dsk is a directory, not a disk image.\n");
}

TEST(LoadDskImage, FifoWithoutWriterIsRefusedAtOnce) {
    harness::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "f.dsk").c_str(), 0644), 0);
    consoleio::WorkingDirectory cwd(dir.Path());
    bool bLoaded;
    consoleio::Outcome o = Load("f.dsk", "", &bLoaded);
    EXPECT_EQ(o.nStatus, 1) << "it must neither hang nor go on";
    EXPECT_EQ(o.strOut,
              "The source .dsk file f.dsk holds 0 bytes;\na SAM Coupe disk image holds 819200.\n");
}

// An image that comes through a pipe in small pieces, as from a
// decompressor, is read whole.
TEST(LoadDskImage, FifoIsReadWhole) {
    harness::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "f.dsk").c_str(), 0644), 0);
    const std::string strImage = Bytes(Pattern(3));
    // The writer is there before the reader opens (a FIFO without one reads
    // as empty), as when a program pipes an image in.
    int fd = open((dir / "f.dsk").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::thread writer([&] {
        for (std::size_t i = 0; i < strImage.size(); i += 777) {
            std::size_t n = std::min<std::size_t>(777, strImage.size() - i);
            EXPECT_EQ(write(fd, strImage.data() + i, n), static_cast<ssize_t>(n));
        }
        close(fd);
    });
    bool bLoaded;
    consoleio::Outcome o = Load(dir / "f.dsk", strImage, &bLoaded);
    writer.join();
    EXPECT_EQ(o.nStatus, 0) << o.strOut;
    EXPECT_TRUE(bLoaded);
}

namespace {

// Opens strPath as the image to write (answering yes when it exists) and
// saves an image into it, with the file size limited to nSizeLimit bytes.
consoleio::Outcome SaveLimited(const std::string& strPath, rlim_t nSizeLimit) {
    return consoleio::Run(
        [&] {
            image::DskFile dskFile;
            dskFile.OpenDskFileWrite(strPath);
            std::vector<unsigned char> image = Pattern(4);
            {
                harness::FileSizeLimit limit(nSizeLimit);
                dskFile.SaveDskImage(image.data(), {});
            }
            dskFile.CloseDskFile();
        },
        "y");
}

} // namespace

// A full disk (here: the file size limit) stops the save with the file's
// name and the system's reason; the old image stays as it was.
TEST(SaveDskImage, NoProgressStopsAndKeepsTheOldImage) {
    harness::TempDir dir;
    harness::WriteFile(dir / "pop.dsk", "old image");
    consoleio::WorkingDirectory cwd(dir.Path());
    consoleio::Outcome o = SaveLimited("pop.dsk", 300000);
    EXPECT_EQ(o.nStatus, 1);
    EXPECT_EQ(consoleio::FormOf(o), "text");
    EXPECT_EQ(o.strOut, "Destination .dsk file already exists. Overwrite? (Y/N)\nYes\n"
                        "Could not write .dsk file pop.dsk: File too large\n"
                        "The existing file pop.dsk has been left as it was.\n");
    EXPECT_EQ(harness::ReadFile(dir / "pop.dsk"), "old image");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"pop.dsk"}) << "the new image is removed";
}

// A device that takes no more is written in place from a whole copy of the
// new image in the temporary directory: that copy stays, and is named.
TEST(SaveDskImage, FullDeviceKeepsTheNewImageAndNamesIt) {
    harness::TempDir tmp;
    harness::ScopedTemporaryDirectory tmpdir(tmp.Path());
    consoleio::Outcome o = SaveLimited("/dev/full", RLIM_INFINITY);
    EXPECT_EQ(o.nStatus, 1);
    std::vector<std::string> kept = tmp.Names();
    ASSERT_EQ(kept.size(), 1u) << o.strOut;
    EXPECT_EQ(o.strOut, "Destination .dsk file already exists. Overwrite? (Y/N)\nYes\n"
                        "Could not write .dsk file /dev/full: No space left on device\n"
                        "The new image is kept whole in " +
                            (tmp / kept[0]) + "\n");
    EXPECT_TRUE(harness::ReadFile(tmp / kept[0]) == Bytes(Pattern(4)));
    struct stat st {};
    EXPECT_EQ(stat((tmp / kept[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the copy is its owner's alone";
}

// After a pass the cursor stands behind the map's last cell: the failure's
// lines start on a line of their own.
TEST(SaveDskImage, FailureStartsOnALineOfItsOwn) {
    harness::TempDir tmp;
    harness::ScopedTemporaryDirectory tmpdir(tmp.Path());
    consoleio::Outcome o = consoleio::Run(
        [] {
            image::DskFile dskFile;
            dskFile.OpenDskFileWrite("/dev/full");
            conio::gotoxy(40, 20);
            std::vector<unsigned char> image = Pattern(5);
            dskFile.SaveDskImage(image.data(), {});
            dskFile.CloseDskFile();
        },
        "y");
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->strMessage.rfind(
                  "\nCould not write .dsk file /dev/full: No space left on device\n", 0),
              0u)
        << o.failure->strMessage;
}
