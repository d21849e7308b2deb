// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The table of backends: which backend a TOLVEX_DRIVE_<letter> value
// chooses and what it hands it, and what the user is told when the value
// names nothing usable.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "disk/backends.h"
#include "disk/disk.h"
#include "disk/geometry.h"
#include "harness/files.h"

namespace {

// The first block device of this machine, or empty.
std::string SomeBlockDevice() {
    // With an error code passed in, a /dev that cannot be opened gives an empty listing rather
    // than an exception, and the function returns an empty string.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        struct stat st {};
        // stat follows symbolic links, so a link to a block device counts too. An entry that
        // cannot be examined is passed over.
        if (stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            return entry.path().string();
        }
    }
    return "";
}

// One row of the table below. A non-null strBackend marks a row whose value must be accepted; left
// null, the row expects a refusal and only reason is compared.
struct ChoiceCase {
    const char* strName;
    unsigned nDrive = 0;
    std::string strValue;
    // Kept apart from strValue because a variable that is not set and one set to an empty string
    // have different results: the first falls back to /dev/fdN, the second is refused.
    bool bUnset = false;
    // Chosen: the backend and what it opens. Refused: every piece of the message.
    const char* strBackend = nullptr;
    std::string strTarget;
    // Each piece is looked for on its own, so a row can quote just the parts of a long message
    // that matter to it.
    std::vector<std::string> reason;
};

TEST(Backends, EachValueChoosesItsBackendOrIsRefusedWithWhatWasExpected) {
    harness::TempDir dir;
    harness::WriteFile(dir / "disk.dsk", "not a drive");
    // The upper-case extension and the text inside, which is no flux data, show that the choice
    // goes by the name in either letter case and does not depend on the contents.
    harness::WriteFile(dir / "dump.SCP", "a flux file, as far as its name goes");
    // Its name ends like a flux file's, yet the row that uses it expects a refusal: being a
    // directory outweighs the extension.
    std::filesystem::create_directory(dir / "folder.scp");
    // Opening a FIFO for reading normally waits for a writer, so a choice that opened this one
    // that way would hang the test instead of failing it.
    mkfifo((dir / "pipe").c_str(), 0600);
    // What every refusal says of drive A: and B:.
    const std::string strFormsA =
        "TOLVEX_DRIVE_A must name what drive A: is: sim:FILE, a simulated drive set up by the "
        "file FILE (sim: alone is one with no faults), or the path of an SCP flux file, such as "
        "dump.scp (read, or made by a write), or the path of a Greaseweazle's serial device, "
        "such as /dev/ttyACM0 (its drive A is A:, its drive B is B:), or the path of a floppy "
        "drive's block device, such as /dev/fd0. Unset, drive A: is /dev/fd0, or without it the "
        "Greaseweazle plugged in.";
    // Rows that leave out nDrive are about drive A:, number 0. The row for drive 40 carries the
    // value "sim:" and still expects /dev/fd40, since numbers past 25 have no letter and their
    // value must be ignored.
    const ChoiceCase cases[] = {
        {.strName = "unset: A: is /dev/fd0",
         .bUnset = true,
         .strBackend = "floppy",
         .strTarget = "/dev/fd0"},
        {.strName = "unset: C: is /dev/fd2",
         .nDrive = 2,
         .bUnset = true,
         .strBackend = "floppy",
         .strTarget = "/dev/fd2"},
        {.strName = "a drive number without a letter has no variable",
         .nDrive = 40,
         .strValue = "sim:",
         .strBackend = "floppy",
         .strTarget = "/dev/fd40"},
        {.strName = "a set-up file",
         .strValue = "sim:drive.conf",
         .strBackend = "sim",
         .strTarget = "drive.conf"},
        {.strName = "no set-up", .strValue = "sim:", .strBackend = "sim", .strTarget = ""},
        {.strName = "a set-up path with colons",
         .strValue = "sim:/a:b/c.conf",
         .strBackend = "sim",
         .strTarget = "/a:b/c.conf"},
        {.strName = "empty",
         .strValue = "",
         .reason = {"TOLVEX_DRIVE_A is set but empty. " + strFormsA}},
        {.strName = "empty, drive B:",
         .nDrive = 1,
         .strValue = "",
         .reason = {"TOLVEX_DRIVE_B is set but empty. TOLVEX_DRIVE_B must name what drive B: is:",
                    "Unset, drive B: is /dev/fd1, or without it the Greaseweazle plugged in."}},
        {.strName = "an unknown prefix",
         .strValue = "xyz:foo",
         .reason = {"TOLVEX_DRIVE_A=xyz:foo names no kind of drive that tolvex knows "
                    "(\"xyz:\"). " +
                    strFormsA}},
        {.strName = "prefixes are lower case",
         .strValue = "SIM:drive.conf",
         .reason = {"names no kind of drive that tolvex knows (\"SIM:\")"}},
        {.strName = "a path that names nothing",
         .strValue = dir / "fd0",
         .reason = {"TOLVEX_DRIVE_A=" + (dir / "fd0") + " names nothing: " + (dir / "fd0") +
                        ": No such file or directory. " + strFormsA,
                    "(\"sudo modprobe floppy\")"}},
        {.strName = "a path with a colon in it is a path",
         .strValue = "./sim:drive.conf",
         .reason = {"TOLVEX_DRIVE_A=./sim:drive.conf names nothing"}},
        {.strName = "a regular file",
         .strValue = dir / "disk.dsk",
         .reason = {"TOLVEX_DRIVE_A=" + (dir / "disk.dsk") +
                        " names a regular file, not a drive. " + strFormsA,
                    "on a line \"image PATH\""}},
        {.strName = "a directory",
         .strValue = dir.Path(),
         .reason = {"TOLVEX_DRIVE_A=" + dir.Path() + " names a directory, not a drive. " +
                    strFormsA}},
        {.strName = "a character device",
         .strValue = "/dev/null",
         .reason =
             {"TOLVEX_DRIVE_A=/dev/null names a character device, not a drive.",
              "A floppy drive is a block device; a Greaseweazle's is a serial terminal device"}},
        {.strName = "a FIFO", .strValue = dir / "pipe", .reason = {"names a FIFO, not a drive."}},
        {.strName = "a flux file that is there",
         .strValue = dir / "dump.SCP",
         .strBackend = "scp",
         .strTarget = dir / "dump.SCP"},
        {.strName = "a flux file to be made",
         .strValue = dir / "new.scp",
         .strBackend = "scp",
         .strTarget = dir / "new.scp"},
        {.strName = "a directory named like a flux file",
         .strValue = dir / "folder.scp",
         .reason = {"names a directory, not a drive."}},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.strName);
        // A null pointer stands for a variable that is not set, as getenv would return it; an
        // empty strValue goes in as "" instead.
        disk::DriveChoice choice =
            disk::ChooseBackend(c.nDrive, c.bUnset ? nullptr : c.strValue.c_str());
        if (c.strBackend != nullptr) {
            // This must stop the test when it fails, because the next line dereferences the
            // pointer. The rows after it are then not run.
            ASSERT_NE(choice.pBackend, nullptr) << choice.strReason;
            EXPECT_STREQ(choice.pBackend->strName, c.strBackend);
            EXPECT_EQ(choice.strTarget, c.strTarget);
            continue;
        }
        EXPECT_EQ(choice.pBackend, nullptr);
        for (const std::string& strPiece : c.reason) {
            EXPECT_NE(choice.strReason.find(strPiece), std::string::npos)
                << "\"" << strPiece << "\" not in:\n"
                << choice.strReason;
        }
    }
}

// Uses whatever block device the machine has, as a test cannot create one without privileges. Only
// the choice is asked for; the test does not open a drive on the device.
TEST(Backends, ABlockDeviceIsTheLinuxFloppyLayers) {
    std::string strDevice = SomeBlockDevice();
    if (strDevice.empty()) {
        GTEST_SKIP() << "this machine has no block device to name";
    }
    disk::DriveChoice choice = disk::ChooseBackend(0, strDevice.c_str());
    ASSERT_NE(choice.pBackend, nullptr) << choice.strReason;
    EXPECT_STREQ(choice.pBackend->strName, "floppy");
    EXPECT_EQ(choice.strTarget, strDevice);
}

// Every drive letter has its variable; the program reads it when it opens
// the drive.
TEST(Backends, OpenDiskDriveReadsTheLettersVariable) {
    // Numbers 0 to 25 map to the letters A to Z. 26 is the first number past the end, and its
    // empty name means that no variable exists.
    EXPECT_EQ(disk::DriveVariable(0), "TOLVEX_DRIVE_A");
    EXPECT_EQ(disk::DriveVariable(25), "TOLVEX_DRIVE_Z");
    EXPECT_EQ(disk::DriveVariable(26), "");

    harness::TempDir dir;
    // This set-up makes the simulated drive answer as number 2, so the same file opens for C: and
    // is refused for A: in the cases below.
    harness::WriteFile(dir / "drive.conf", "drive 2\n");
    harness::WriteFile(dir / "bad.conf", "# a drive\nspin 300\n");
    // DIR stands for the temporary directory, whose path is known only at run time. It is replaced
    // in both the value and the expected message.
    struct Case {
        const char* strValue;
        unsigned nDrive;
        std::string strReason; // empty: the drive opens
    } cases[] = {
        {"sim:", 2, ""},
        {"sim:DIR/drive.conf", 2, ""},
        {"sim:DIR/drive.conf", 0,
         "There is no floppy drive A: on this computer (simulated drive). Check the drive letter."},
        {"sim:DIR/missing.conf", 0,
         "Simulated drive A: cannot read its set-up file DIR/missing.conf: No such file or "
         "directory"},
        {"sim:DIR/bad.conf", 1,
         "Simulated drive B: its set-up file DIR/bad.conf, line 2: unknown directive \"spin\""},
        {"", 0, "TOLVEX_DRIVE_A is set but empty."},
    };
    for (const Case& c : cases) {
        std::string strValue = c.strValue, strExpected = c.strReason;
        for (std::string* p : {&strValue, &strExpected}) {
            // Each search starts again from the beginning, so the directory's own path must not
            // contain DIR, or the loop would never end.
            for (size_t n; (n = p->find("DIR")) != std::string::npos;) {
                p->replace(n, 3, dir.Path());
            }
        }
        SCOPED_TRACE(strValue);
        std::string strVariable = disk::DriveVariable(c.nDrive);
        // The last argument replaces a value already in the environment, so the user's own setting
        // cannot change the result.
        setenv(strVariable.c_str(), strValue.c_str(), 1);
        std::string strReason;
        std::unique_ptr<disk::Drive> pDrive =
            disk::OpenDiskDrive(c.nDrive, disk::Access::Read, &strReason);
        // Removed before the checks, because a failing ASSERT_NE leaves the test at once and would
        // let the variable reach later tests.
        unsetenv(strVariable.c_str());
        if (strExpected.empty()) {
            ASSERT_NE(pDrive, nullptr) << strReason;
            EXPECT_EQ(pDrive->DriveNumber(), c.nDrive);
            unsigned char buffer[disk::SAM_SECTOR_BYTES];
            // The fields are drive, head, cylinder, sector, count and buffer: one sector, number
            // 3, from cylinder 7, head 1.
            disk::SectorRequest request{c.nDrive, 1, 7, 3, 1, buffer};
            // The high byte holds the error, here none, and the low byte the number of sectors
            // transferred, here 1.
            EXPECT_EQ(disk::_bios_disk(*pDrive, disk::DISK_READ, &request).Word(), 0x0001);
            // The simulated disk's sector begins with its own address, 11 characters here, so data
            // from a wrong track, head or sector would show.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 11), "T07 H1 S03 ");
        } else {
            EXPECT_EQ(pDrive, nullptr);
            // Only the start is compared, as a message may go on with advice, such as the accepted
            // forms after "set but empty". substr stops at the end of a shorter message, which
            // then simply fails to match.
            EXPECT_EQ(strReason.substr(0, strExpected.size()), strExpected);
        }
    }
}

} // namespace
