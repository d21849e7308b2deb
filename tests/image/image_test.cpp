// Saving the whole image to the image file and loading it back; image files
// that cannot give a whole disk are refused before anything else happens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmdline/child.h"
#include "cmdline/commands.h"
#include "cmdline/endpoints.h"
#include "disk/geometry.h"
#include "image/dskfile.h"
#include "image/image.h"

namespace {

// An image in which every sector's bytes differ from every other's.
std::vector<unsigned char> Pattern(unsigned nSeed) {
    std::vector<unsigned char> image(SAM_IMAGE_BYTES);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<unsigned char>((i * 7 + i / 512 + nSeed) & 0xFF);
    }
    return image;
}

std::string Bytes(const std::vector<unsigned char>& image) {
    return std::string(image.begin(), image.end());
}

void WriteFile(const std::string& strPath, const std::string& strBytes) {
    FILE* f = fopen(strPath.c_str(), "wb");
    ASSERT_NE(f, nullptr) << strPath;
    fwrite(strBytes.data(), 1, strBytes.size(), f);
    fclose(f);
}

int nAlarms = 0;
void CountAlarm(int) {
    ++nAlarms;
}

} // namespace

// A pipe whose reader is slow, and a timer whose signals interrupt the
// blocked writes: the save goes on after each short or interrupted write,
// at the right place in the image.
TEST(SaveDskImage, GoesOnAfterShortAndInterruptedWrites) {
    int fdPipe[2];
    ASSERT_EQ(pipe(fdPipe), 0);
    const std::vector<unsigned char> image = Pattern(1);
    child::Child save([&] {
        close(fdPipe[0]);
        struct sigaction action {};
        action.sa_handler = CountAlarm; // no SA_RESTART: writes return early
        sigaction(SIGALRM, &action, nullptr);
        itimerval timer{{0, 300}, {0, 300}};
        setitimer(ITIMER_REAL, &timer, nullptr);
        dskfile = fdopen(fdPipe[1], "wb");
        SaveDskImage(const_cast<unsigned char*>(image.data()));
        fprintf(stderr, "%d", nAlarms);
    });
    close(fdPipe[1]);
    std::string strRead;
    char buffer[1000];
    for (ssize_t n; (n = read(fdPipe[0], buffer, sizeof buffer)) > 0;) {
        strRead.append(buffer, static_cast<std::size_t>(n));
        if (strRead.size() % 50000 < 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    close(fdPipe[0]);
    EXPECT_EQ(save.Wait().code, 0);
    EXPECT_GT(std::stoi("0" + save.Err()), 0) << "no write was interrupted";
    EXPECT_EQ(strRead.size(), SAM_IMAGE_BYTES);
    EXPECT_TRUE(strRead == Bytes(image)) << "the image's bytes in their order";
}

namespace {

// Opens strPath as the source image in a child and loads it; reports on
// standard error whether the buffer then holds strExpected.
child::Result Load(const std::string& strDirectory, const std::string& strPath,
                   const std::string& strExpected) {
    return child::Run(
        [&] {
            OpenDskFileRead(strPath.c_str());
            std::vector<unsigned char> image(SAM_IMAGE_BYTES, 0x55);
            LoadDskImage(image.data());
            fputs(Bytes(image) == strExpected ? "loaded" : "other bytes", stderr);
        },
        strDirectory);
}

} // namespace

TEST(LoadDskImage, WholeDiskOrRefusal) {
    const std::string strImage = Bytes(Pattern(2));
    struct {
        std::size_t nSize;
        std::string strOut; // empty: loaded
    } const cases[] = {
        {SAM_IMAGE_BYTES, ""},
        // A longer file gives its first 819,200 bytes.
        {SAM_IMAGE_BYTES + 1, ""},
        {SAM_IMAGE_BYTES + 100000, ""},
        // A shorter one would put whatever memory held on the disk.
        {0, "The source .dsk file x.dsk holds 0 bytes;\na SAM Coupe disk image holds 819200.\n"},
        {1, "The source .dsk file x.dsk holds 1 bytes;\na SAM Coupe disk image holds 819200.\n"},
        {SAM_IMAGE_BYTES - 1, "The source .dsk file x.dsk holds 819199 bytes;\na SAM Coupe disk "
                              "image holds 819200.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nSize);
        child::TempDir dir;
        std::string strFile = strImage + std::string(100000, 'x');
        strFile.resize(c.nSize);
        WriteFile(dir / "x.dsk", strFile);
        child::Result r = Load(dir.path(), "x.dsk", strImage);
        EXPECT_EQ(r.out, c.strOut);
        EXPECT_EQ(r.ending.code, c.strOut.empty() ? 0 : 1);
        EXPECT_EQ(r.err, c.strOut.empty() ? "loaded" : "");
    }
}

TEST(LoadDskImage, DirectoryIsRefused) {
    child::TempDir dir;
    mkdir((dir / "d.dsk").c_str(), 0755);
    child::Result r = Load(dir.path(), "d.dsk", "");
    EXPECT_EQ(r.ending.code, 1);
    EXPECT_EQ(r.out, "The source .dsk file d.dsk is a directory, not a disk image.\n");
}

TEST(LoadDskImage, FifoWithoutWriterIsRefusedAtOnce) {
    child::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "f.dsk").c_str(), 0644), 0);
    child::Result r = Load(dir.path(), "f.dsk", "");
    EXPECT_EQ(r.ending.code, 1) << "it must neither hang nor go on";
    EXPECT_EQ(r.out,
              "The source .dsk file f.dsk holds 0 bytes;\na SAM Coupe disk image holds 819200.\n");
}

// An image that comes through a pipe in small pieces, as from a
// decompressor, is read whole.
TEST(LoadDskImage, FifoIsReadWhole) {
    child::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "f.dsk").c_str(), 0644), 0);
    const std::string strImage = Bytes(Pattern(3));
    // The writer is there before the reader opens (a FIFO without one reads
    // as empty), as when a program pipes an image in.
    int fd = open((dir / "f.dsk").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    child::Child load(
        [&] {
            OpenDskFileRead("f.dsk");
            std::vector<unsigned char> image(SAM_IMAGE_BYTES);
            LoadDskImage(image.data());
            fputs(Bytes(image) == strImage ? "loaded" : "other bytes", stderr);
        },
        dir.path());
    for (std::size_t i = 0; i < strImage.size(); i += 777) {
        std::size_t n = std::min<std::size_t>(777, strImage.size() - i);
        ASSERT_EQ(write(fd, strImage.data() + i, n), static_cast<ssize_t>(n));
    }
    close(fd);
    EXPECT_EQ(load.Wait().code, 0);
    EXPECT_EQ(load.Err(), "loaded");
}

namespace {

// Opens pop.dsk in strDirectory as the image to write (answering yes when it
// exists) and saves an image into it, with the file size limited to
// nSizeLimit bytes.
child::Result SaveLimited(const std::string& strDirectory, const std::string& strPath,
                          rlim_t nSizeLimit) {
    child::Child save(
        [&] {
            strcpy(strSource, "a:");
            strcpy(strDestination, strPath.c_str());
            ValidateParameters();
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{nSizeLimit, nSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::vector<unsigned char> image = Pattern(4);
            SaveDskImage(image.data());
            CloseDskFile();
        },
        strDirectory);
    if (save.WaitForOutput("(Y/N)\n")) {
        save.Type("y");
    }
    child::Result r;
    r.ending = save.Wait();
    r.out = save.Out();
    return r;
}

} // namespace

// A full disk (here: the file size limit) stops the save with the file's
// name and the system's reason; the old image stays as it was.
TEST(SaveDskImage, NoProgressStopsAndKeepsTheOldImage) {
    child::TempDir dir;
    WriteFile(dir / "pop.dsk", "old image");
    child::Result r = SaveLimited(dir.path(), "pop.dsk", 300000);
    EXPECT_EQ(r.ending.code, 1) << r.ending;
    const std::string strTail = "Yes\nCould not write .dsk file pop.dsk: File too large\n"
                                "The existing file pop.dsk has been left as it was.\n";
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), strTail.size())), strTail);
    EXPECT_EQ(child::ReadWhole(dir / "pop.dsk"), "old image");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"pop.dsk"}) << "the new image is removed";
}

TEST(SaveDskImage, FullDeviceStopsWithTheReason) {
    child::TempDir dir;
    child::Result r = SaveLimited(dir.path(), "/dev/full", RLIM_INFINITY);
    EXPECT_EQ(r.ending.code, 1) << r.ending;
    EXPECT_NE(r.out.find("Yes\nCould not write .dsk file /dev/full: No space left on device\n"),
              std::string::npos)
        << r.out;
}
