// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Tests that run against the Linux kernel's own floppy driver: a QEMU guest
// with Debian's kernel, QEMU's emulated PC floppy controller and an image
// file on the host as the disk (scripts/guest.sh). The guest's serial
// console is the terminal the pty harness reads; QEMU's monitor changes the
// disk while a program waits, as a user would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/pty.h"

namespace {

using harness::WriteFile;

constexpr size_t DISK_BYTES = 819200;
constexpr int BOOT_MS = 90000; // a boot and a whole pass under TCG, with room

// A disk whose every sector says where it is and differs from its
// neighbours, so that a sector in the wrong place cannot go unseen.
std::string PatternImage() {
    std::string image;
    image.reserve(DISK_BYTES);
    for (int track = 0; track < 80; track++) {
        for (int head = 0; head < 2; head++) {
            for (int sector = 1; sector <= 10; sector++) {
                char tag[16];
                snprintf(tag, sizeof tag, "T%02dH%dS%02d", track, head, sector);
                std::string slot;
                while (slot.size() < 512) {
                    slot += tag;
                }
                slot.resize(512);
                for (int i = 500; i < 512; i++) {
                    slot[i] = static_cast<char>((track * 7 + head * 3 + sector * 11 + i) & 0xFF);
                }
                image += slot;
            }
        }
    }
    return image;
}

// The first sector whose bytes differ, for a failure message.
std::string FirstDifference(const std::string& got, const std::string& want) {
    if (got.size() != want.size()) {
        return "size " + std::to_string(got.size()) + ", want " + std::to_string(want.size());
    }
    for (size_t i = 0; i < got.size(); i += 512) {
        if (got.compare(i, 512, want, i, 512) != 0) {
            return "sector at byte " + std::to_string(i) + " holds \"" + got.substr(i, 8) +
                   "\", want \"" + want.substr(i, 8) + "\"";
        }
    }
    return "none";
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

struct GuestOptions {
    std::string floppy; // host image as drive A:'s disk; empty: none
    bool readonly = false;
    bool empty = false;
    std::vector<std::string> put; // files copied into the guest's /root

    GuestOptions& ReadOnly() {
        readonly = true;
        return *this;
    }
    GuestOptions& Put(const std::string& file) {
        put.push_back(file);
        return *this;
    }
};
GuestOptions Disk(const std::string& image) {
    GuestOptions options;
    options.floppy = image;
    return options;
}
GuestOptions EmptyDrive() {
    GuestOptions options;
    options.empty = true;
    return options;
}

// One boot of the guest running one case script.
class Guest {
  public:
    Guest(const std::string& caseScript, const GuestOptions& options) {
        WriteFile(dir / "case.sh", caseScript);
        strMonitor = "/tmp/tolvex-guest-" + std::to_string(getpid()) + "-" +
                     std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFFFF) + ".sock";
        std::vector<std::string> argv = {"/bin/bash",    GUEST_SH,    "run",
                                         "--out",        dir / "out", "--status",
                                         dir / "status", "--monitor", strMonitor};
        if (!options.floppy.empty()) {
            argv.insert(argv.end(), {"--floppy", options.floppy});
        }
        if (options.readonly) {
            argv.push_back("--readonly");
        }
        if (options.empty) {
            argv.push_back("--empty");
        }
        for (const std::string& file : options.put) {
            argv.insert(argv.end(), {"--put", file});
        }
        argv.push_back(dir / "case.sh");
        pPty = std::make_unique<harness::Pty>(argv);
    }
    ~Guest() { unlink(strMonitor.c_str()); }

    harness::Pty& Console() { return *pPty; }
    const harness::TempDir& Dir() const { return dir; }

    // Waits until the console has shown the text n times in all.
    bool WaitForCount(const std::string& text, int n, int timeoutMs = BOOT_MS) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Count(pPty->Output(), text) < n) {
            if (std::chrono::steady_clock::now() > end || !pPty->Running()) {
                ADD_FAILURE() << "the guest did not show \"" << text << "\" " << n
                              << " times; console:\n"
                              << pPty->Output();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Waits until the sector map shows at least n sectors done (the pass
    // reads and writes track by track, both sides, so 20 a track).
    bool WaitForDoneCells(int n, int timeoutMs = BOOT_MS) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (DoneCells() < n) {
            if (std::chrono::steady_clock::now() > end || !pPty->Running()) {
                ADD_FAILURE() << "the map did not show " << n << " sectors done; screen:\n"
                              << pPty->Dump();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    int DoneCells() { return Count(pPty->Screen(), "\u25A0"); }

    // A command to QEMU's monitor, as the user changing the disk.
    bool Monitor(const std::string& command) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", strMonitor.c_str());
        bool connected = false;
        for (int i = 0; i < 100 && !connected; i++) {
            connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (!connected) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (!connected) {
            close(fd);
            ADD_FAILURE() << "cannot reach QEMU's monitor at " << strMonitor;
            return false;
        }
        std::string line = command + "\n";
        bool sent = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        // The monitor answers with its prompt once the command is done.
        std::string reply;
        char buffer[4096];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sent && Count(reply, "(qemu)") < 2 && std::chrono::steady_clock::now() < end) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            reply.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return sent;
    }

    // Waits for the guest to power off; returns the case's exit status as
    // the guest reported it, or -1.
    int Finish() {
        harness::ExitStatus status = pPty->Wait(BOOT_MS);
        EXPECT_TRUE(status.exited && status.code == 0) << status << "\n" << pPty->Output();
        std::string report = harness::ReadFile(dir / "status");
        if (report.rfind("exit ", 0) != 0) {
            ADD_FAILURE() << "the guest reported nothing; console:\n" << pPty->Output();
            return -1;
        }
        strReport = report;
        return std::stoi(report.substr(5));
    }
    // The kernel's messages in the guest, after Finish.
    const std::string& Report() const { return strReport; }
    std::string Saved() { return harness::ReadFile(dir / "out"); }

  private:
    harness::TempDir dir;
    std::string strMonitor;
    std::unique_ptr<harness::Pty> pPty;
    std::string strReport;
};

class FloppyGuest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(GUEST_DIR "/ready", R_OK) != 0) {
            std::string why = harness::ReadFile(GUEST_DIR "/why");
            GTEST_SKIP() << "no QEMU guest: " << (why.empty() ? "not prepared\n" : why);
        }
        strPattern = PatternImage();
        WriteFile(images / "pattern.dsk", strPattern);
    }
    std::string ImagePath(const std::string& name, const std::string& bytes) {
        WriteFile(images / name, bytes);
        return images / name;
    }

    harness::TempDir images;
    std::string strPattern;
};

// The driver's settings, the read, the settings again: the run leaves the
// drive as it found it, guessing each disk's format and retrying on its own.
TEST_F(FloppyGuest, DriverReadsTheWholeDiskAndGivesTheSettingsBack) {
    Guest guest(R"(load_floppy
floppy_driver settings 0 >/tmp/before
floppy_driver read 0 /tmp/x.dsk
rc=$?
floppy_driver settings 0 >/tmp/after
cat /tmp/before /tmp/after
grep -q "geometry none" /tmp/before && ! grep -q "geometry 1600/10/2/80" /tmp/after &&
    grep maxerrors /tmp/before >/tmp/b && grep maxerrors /tmp/after >/tmp/a && cmp /tmp/a /tmp/b &&
    echo "SETTINGS KEPT"
save /tmp/x.dsk
exit $rc
)",
                Disk(ImagePath("disk.img", strPattern)));
    EXPECT_EQ(guest.Finish(), 0);
    const std::string console = guest.Console().Output();
    EXPECT_NE(console.find("DONE requests 1600 failed 0"), std::string::npos) << console;
    EXPECT_NE(console.find("SETTINGS KEPT"), std::string::npos) << console;
    std::string saved = guest.Saved();
    EXPECT_TRUE(saved == strPattern) << FirstDifference(saved, strPattern);
}

TEST_F(FloppyGuest, DriverWritesTheWholeDisk) {
    std::string disk = ImagePath("disk.img", std::string(DISK_BYTES, '\xE5'));
    Guest guest("load_floppy\nfloppy_driver write 0 /root/pattern.dsk\n",
                Disk(disk).Put(images / "pattern.dsk"));
    EXPECT_EQ(guest.Finish(), 0);
    EXPECT_NE(guest.Console().Output().find("DONE requests 1600 failed 0"), std::string::npos);
    std::string written = harness::ReadFile(disk);
    EXPECT_TRUE(written == strPattern) << FirstDifference(written, strPattern);
}

// Write-enabling a real disk means taking it out: the driver sees a disk
// change and forgets the geometry. The write must go on in the right places,
// whether the key comes at once or after the driver has looked at the drive.
class FloppyGuestWriteEnable : public FloppyGuest, public ::testing::WithParamInterface<int> {};

TEST_P(FloppyGuestWriteEnable, DriverWaitsForWriteEnableAndWritesAfterTheDiskChange) {
    std::string disk = ImagePath("disk.img", std::string(DISK_BYTES, '\xE5'));
    Guest guest("load_floppy\nfloppy_driver write 0 /root/pattern.dsk\n",
                Disk(disk).ReadOnly().Put(images / "pattern.dsk"));
    ASSERT_TRUE(guest.WaitForCount("WAIT 03h", 1));
    EXPECT_EQ(harness::ReadFile(disk), std::string(DISK_BYTES, '\xE5'));
    ASSERT_TRUE(guest.Monitor("change floppy0 " + disk + " raw read-write"));
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    guest.Console().SendKey(harness::Key::Enter);
    EXPECT_EQ(guest.Finish(), 0);
    const std::string console = guest.Console().Output();
    EXPECT_EQ(Count(console, "WAIT 03h"), 1) << console;
    EXPECT_NE(console.find("DONE requests 1601 failed 0"), std::string::npos) << console;
    std::string written = harness::ReadFile(disk);
    EXPECT_TRUE(written == strPattern) << FirstDifference(written, strPattern);
}
INSTANTIATE_TEST_SUITE_P(KeyAfterMs, FloppyGuestWriteEnable, ::testing::Values(0, 2000));

TEST_F(FloppyGuest, DriverTimesOutOnAnEmptyDriveUntilNotReady) {
    Guest guest("load_floppy\nfloppy_driver read 0 /tmp/x.dsk\n", EmptyDrive());
    for (int prompt = 1; prompt <= 8; prompt++) {
        ASSERT_TRUE(guest.WaitForCount("WAIT 80h", prompt));
        guest.Console().SendKey(harness::Key::Enter);
    }
    EXPECT_EQ(guest.Finish(), 3);
    const std::string console = guest.Console().Output();
    EXPECT_EQ(Count(console, "STATUS 80h track 0 head 0 sector 1"), 8) << console;
    EXPECT_NE(console.find("NOT READY"), std::string::npos) << console;
}

// The disk goes in while the timeout prompt waits; nothing may be read with
// a format the driver guessed for it.
TEST_F(FloppyGuest, DriverReadsADiskInsertedAtTheTimeoutPrompt) {
    std::string disk = ImagePath("disk.img", strPattern);
    Guest guest("load_floppy\nfloppy_driver read 0 /tmp/x.dsk\nrc=$?\nsave /tmp/x.dsk\nexit $rc\n",
                EmptyDrive());
    ASSERT_TRUE(guest.WaitForCount("WAIT 80h", 1));
    guest.Console().SendKey(harness::Key::Enter);
    ASSERT_TRUE(guest.WaitForCount("WAIT 80h", 2));
    ASSERT_TRUE(guest.Monitor("change floppy0 " + disk + " raw"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    guest.Console().SendKey(harness::Key::Enter);
    EXPECT_EQ(guest.Finish(), 0);
    const std::string console = guest.Console().Output();
    EXPECT_EQ(Count(console, "WAIT 80h"), 2) << console;
    std::string saved = guest.Saved();
    EXPECT_TRUE(saved == strPattern) << FirstDifference(saved, strPattern);
}

TEST_F(FloppyGuest, DriverWithoutTheFloppyModuleSaysHowToLoadIt) {
    Guest guest("floppy_driver read 0 /tmp/x.dsk\n", GuestOptions());
    EXPECT_EQ(guest.Finish(), 1);
    const std::string console = guest.Console().Output();
    EXPECT_NE(console.find("There is no /dev/fd0 for floppy drive A:"), std::string::npos)
        << console;
    EXPECT_NE(console.find("sudo modprobe floppy"), std::string::npos) << console;
}

} // namespace

// The real program in the guest: the whole run a user sees, on the guest's
// serial console, against the kernel's floppy driver.
namespace {

constexpr const char* FINISHED = "F I N I S H E D";
constexpr const char* WRITE_ENABLE = "please write-enable the floppy disk and press any key";
constexpr const char* TIMEOUT = "timeout error. check disk in drive and press any key";

TEST_F(FloppyGuest, TolvexReadsTheDiskIntoAnImageFile) {
    Guest guest("load_floppy\ntolvex a: copy.dsk\nrc=$?\nsave copy.dsk\nexit $rc\n",
                Disk(ImagePath("disk.img", strPattern)));
    ASSERT_TRUE(guest.Console().WaitForText(FINISHED, BOOT_MS));
    EXPECT_EQ(guest.Finish(), 0);
    std::string saved = guest.Saved();
    EXPECT_TRUE(saved == strPattern) << FirstDifference(saved, strPattern);
}

TEST_F(FloppyGuest, TolvexWritesTheImageFileOntoTheDisk) {
    std::string disk = ImagePath("disk.img", std::string(DISK_BYTES, '\xE5'));
    Guest guest("load_floppy\ntolvex pattern.dsk a:\n", Disk(disk).Put(images / "pattern.dsk"));
    ASSERT_TRUE(guest.Console().WaitForText(FINISHED, BOOT_MS));
    EXPECT_EQ(guest.Finish(), 0);
    std::string written = harness::ReadFile(disk);
    EXPECT_TRUE(written == strPattern) << FirstDifference(written, strPattern);
}

// The write-protect prompt, the tab slid (a disk change), a key: the write
// completes in the right places.
TEST_F(FloppyGuest, TolvexWaitsForTheWriteEnabledDiskAndWritesItWhole) {
    std::string disk = ImagePath("disk.img", std::string(DISK_BYTES, '\xE5'));
    Guest guest("load_floppy\ntolvex pattern.dsk a:\n",
                Disk(disk).ReadOnly().Put(images / "pattern.dsk"));
    ASSERT_TRUE(guest.Console().WaitForText(WRITE_ENABLE, BOOT_MS));
    ASSERT_TRUE(guest.Monitor("change floppy0 " + disk + " raw read-write"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    guest.Console().Send(" ");
    ASSERT_TRUE(guest.Console().WaitForText(FINISHED, BOOT_MS));
    EXPECT_EQ(guest.Finish(), 0);
    EXPECT_EQ(Count(guest.Console().Output(), WRITE_ENABLE), 1);
    std::string written = harness::ReadFile(disk);
    EXPECT_TRUE(written == strPattern) << FirstDifference(written, strPattern);
}

// The disk is taken out and put back while the head is far from track 0:
// the drive's change line stays up until the head moves, and the run must
// neither stop nor ask for the disk, nor read a sector from the wrong place.
// QEMU's "change" takes the disk out and puts it in again; a request that
// the guest sends in between finds the drive empty and asks for the disk,
// as it does when a user swaps disks by hand. This answers that prompt with
// a key, as the user would, until the text comes; returns how often.
int AnswerTimeoutPromptsUntil(Guest& guest, const std::string& text) {
    int nTimeouts = 0;
    for (int i = 0; i < 150 && Count(guest.Console().Output(), text) == 0; ++i) {
        if (Count(guest.Console().Output(), TIMEOUT) > nTimeouts) {
            ++nTimeouts;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            guest.Console().Send(" ");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return nTimeouts;
}

TEST_F(FloppyGuest, TolvexReadsOnWhenTheDiskIsChangedAwayFromTrackZero) {
    std::string disk = ImagePath("disk.img", strPattern);
    Guest guest("load_floppy\ntolvex a: copy.dsk\nrc=$?\nsave copy.dsk\nexit $rc\n", Disk(disk));
    ASSERT_TRUE(guest.WaitForDoneCells(24 * 20));
    ASSERT_TRUE(guest.Monitor("change floppy0 " + disk + " raw"));
    int nDoneAtChange = guest.DoneCells();
    int nTimeouts = AnswerTimeoutPromptsUntil(guest, FINISHED);
    ASSERT_TRUE(guest.Console().WaitForText(FINISHED, BOOT_MS));
    EXPECT_EQ(guest.Finish(), 0);
    EXPECT_LT(nDoneAtChange, 1600) << "the change came after the pass";
    const std::string console = guest.Console().Output();
    // The change itself asks nothing; at most the moment without a disk.
    EXPECT_LE(nTimeouts, 1) << guest.Console().Dump() << guest.Report();
    EXPECT_EQ(Count(console, TIMEOUT), nTimeouts) << guest.Console().Dump() << guest.Report();
    std::string saved = guest.Saved();
    EXPECT_TRUE(saved == strPattern) << FirstDifference(saved, strPattern);
}

// The write-protect tab is slid on in the middle of a write, far from
// track 0, and off again at the prompt: the write goes on from where it was
// and the disk ends up whole.
TEST_F(FloppyGuest, TolvexWaitsForTheWriteEnabledDiskWhenProtectedMidPass) {
    std::string disk = ImagePath("disk.img", std::string(DISK_BYTES, '\xE5'));
    Guest guest("load_floppy\ntolvex pattern.dsk a:\n", Disk(disk).Put(images / "pattern.dsk"));
    ASSERT_TRUE(guest.WaitForDoneCells(24 * 20));
    ASSERT_TRUE(guest.Monitor("change floppy0 " + disk + " raw read-only"));
    int nDoneAtChange = guest.DoneCells();
    // After the prompt for the disk, if the change showed an empty drive,
    // the write-enable prompt must follow.
    int nTimeouts = AnswerTimeoutPromptsUntil(guest, WRITE_ENABLE);
    ASSERT_TRUE(guest.Console().WaitForText(WRITE_ENABLE, BOOT_MS));
    EXPECT_LE(nTimeouts, 1) << guest.Console().Dump() << guest.Report();
    EXPECT_LT(nDoneAtChange, 1600) << "the change came after the pass";
    ASSERT_TRUE(guest.Monitor("change floppy0 " + disk + " raw read-write"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    guest.Console().Send(" ");
    ASSERT_TRUE(guest.Console().WaitForText(FINISHED, BOOT_MS));
    EXPECT_EQ(guest.Finish(), 0);
    const std::string console = guest.Console().Output();
    EXPECT_EQ(Count(console, WRITE_ENABLE), 1) << guest.Console().Dump();
    EXPECT_EQ(Count(console, TIMEOUT), nTimeouts) << guest.Console().Dump() << guest.Report();
    std::string written = harness::ReadFile(disk);
    EXPECT_TRUE(written == strPattern) << FirstDifference(written, strPattern);
}

TEST_F(FloppyGuest, TolvexAsksForTheDiskEightTimesThenStops) {
    Guest guest(
        "load_floppy\ntolvex a: copy.dsk\nrc=$?\n[ -s copy.dsk ] && echo IMAGE WRITTEN\nexit $rc\n",
        EmptyDrive());
    for (int prompt = 1; prompt <= 8; prompt++) {
        ASSERT_TRUE(guest.WaitForCount(TIMEOUT, prompt));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        guest.Console().Send(" ");
    }
    ASSERT_TRUE(guest.Console().WaitForText("Disk Drive / Controller not ready", BOOT_MS));
    EXPECT_EQ(guest.Finish(), 1);
    EXPECT_EQ(guest.Console().Output().find("IMAGE WRITTEN"), std::string::npos);
}

// The command docs/floppy.md gives for formatting a blank disk, as it
// stands there between <!-- format --> and <!-- /format -->, without its sudo.
std::string DocumentedFormatCommand() {
    const std::string notes = harness::ReadFile(FLOPPY_MD);
    const std::string opening = "<!-- format -->\n```sh\n";
    size_t begin = notes.find(opening);
    size_t end = notes.find("```\n<!-- /format -->", begin);
    if (begin == std::string::npos || end == std::string::npos) {
        return "";
    }
    begin += opening.size();
    std::string command = notes.substr(begin, end - begin);
    if (command.rfind("sudo ", 0) == 0) {
        command.erase(0, 5);
    }
    return command;
}

// docs/floppy.md's format command with Debian's kernel driver, then a whole write
// and a read back. QEMU's controller lays no sectors down (its image is
// always formatted), but it takes the sectors a track from the format
// command: a command that formatted other than 10 would fail the write.
TEST_F(FloppyGuest, TolvexWritesADiskFormattedWithTheDocumentedCommandAndReadsItBack) {
    const std::string format = DocumentedFormatCommand();
    ASSERT_NE(format.find("perl"), std::string::npos) << "docs/floppy.md has no format command";
    std::string disk = ImagePath("blank.img", std::string(DISK_BYTES, '\0'));
    Guest guest("load_floppy\n" + format +
                    "echo \"FORMAT STATUS $?\"\n"
                    "tolvex pattern.dsk a: || exit $?\n"
                    "tolvex a: back.dsk || exit $?\n"
                    "save back.dsk\n",
                Disk(disk).Put(images / "pattern.dsk"));
    ASSERT_TRUE(guest.WaitForCount(FINISHED, 2, 2 * BOOT_MS));
    EXPECT_EQ(guest.Finish(), 0);
    const std::string console = guest.Console().Output();
    EXPECT_NE(console.find("formatted: 80 tracks, 2 sides, 10 sectors of 512 bytes"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("FORMAT STATUS 0"), std::string::npos) << console;
    std::string written = harness::ReadFile(disk);
    EXPECT_TRUE(written == strPattern) << FirstDifference(written, strPattern);
    std::string saved = guest.Saved();
    EXPECT_TRUE(saved == strPattern) << FirstDifference(saved, strPattern);
}

// The image file may not be the drive itself, nor a file that another
// user's link in a shared directory leads to: the kernel, whose rules for
// such links are on here, is the one that follows it. Both are refused
// before any question and before the drive is touched.
TEST_F(FloppyGuest, TolvexRefusesTheDriveItselfASecondDriveItHasNotAndAPlantedLink) {
    Guest guest(R"CASE(load_floppy
tolvex a: /dev/fd0
echo "DRIVE rc=$?"
tolvex b: /tmp/new.dsk
echo "SECOND rc=$?"
[ -e /tmp/new.dsk ] && echo "NEW TOUCHED"
echo 1 >/proc/sys/fs/protected_symlinks
mkdir -p /etc /tmp/shared /tmp/mine
echo "me:x:1000:1000::/tmp/mine:/bin/sh" >/etc/passwd
echo "me:x:1000:" >/etc/group
busybox chmod 1777 /tmp/shared
echo "my old image" >/tmp/mine/mine.dsk
busybox chown -R 1000:1000 /tmp/mine
busybox ln -s /tmp/mine/mine.dsk /tmp/shared/pop.dsk
busybox chown -h 1001:1001 /tmp/shared/pop.dsk
busybox su -s /bin/sh me -c "cd /tmp/mine && tolvex a: /tmp/shared/pop.dsk"
echo "LINK rc=$?"
echo "MINE $(cat /tmp/mine/mine.dsk)"
)CASE",
                Disk(ImagePath("disk.img", strPattern)));
    ASSERT_TRUE(guest.WaitForCount("LINK rc=", 1));
    EXPECT_EQ(guest.Finish(), 0);
    const std::string console = guest.Console().Output();
    EXPECT_NE(console.find(". The .dsk file cannot be the floppy drive of the copy itself : "
                           "/dev/fd0"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("DRIVE rc=1"), std::string::npos) << console;
    // The machine has drive A: alone: the driver made no /dev/fd1. (The
    // message wraps at the screen's edge.)
    EXPECT_NE(console.find("There is no /dev/fd1 for floppy drive B:"), std::string::npos)
        << console;
    EXPECT_NE(console.find("computer has no second floppy drive: its floppy drive is A: "
                           "(/dev/fd0)."),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("SECOND rc=1"), std::string::npos) << console;
    EXPECT_EQ(console.find("NEW TOUCHED"), std::string::npos) << console;
    // The line is the kernel's refusal, "Permission denied", wrapped at the
    // screen's edge.
    EXPECT_NE(console.find("/tmp/shared/pop.dsk is a symbolic link that may not be followed: "
                           "Permission"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("LINK rc=1"), std::string::npos) << console;
    EXPECT_NE(console.find("MINE my old image"), std::string::npos) << console;
    EXPECT_EQ(console.find("Overwrite?"), std::string::npos) << console;
    std::string disk = harness::ReadFile(images / "disk.img");
    EXPECT_TRUE(disk == strPattern) << FirstDifference(disk, strPattern);
}

TEST_F(FloppyGuest, TolvexWithoutTheFloppyModuleSaysHowToLoadIt) {
    Guest guest("tolvex a: copy.dsk\nrc=$?\n[ -e copy.dsk ] && echo IMAGE TOUCHED\nexit $rc\n",
                GuestOptions());
    ASSERT_TRUE(guest.Console().WaitForText("sudo modprobe floppy", BOOT_MS));
    EXPECT_EQ(guest.Finish(), 1);
    EXPECT_NE(guest.Console().Screen().find("There is no /dev/fd0 for floppy drive A:"),
              std::string::npos)
        << guest.Console().Dump();
    EXPECT_EQ(guest.Console().Output().find("IMAGE TOUCHED"), std::string::npos);
}

} // namespace
