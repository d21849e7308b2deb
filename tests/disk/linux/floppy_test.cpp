// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The Linux floppy layer against a fake of the system calls: what the
// driver answers becomes the status code the transfer passes react to, the
// geometry is in force before every request that follows a failure, a read
// asks for the rest of its cylinder and answers the following requests from
// it, and the drive's settings are given back.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/linux/floppy.h"
#include "disk/linux/floppy_sys.h"
#include "harness/files.h"

namespace {

// A floppy drive as the kernel's driver shows it. A disk change sets the
// change flags and, for a geometry set with FDSETPRM (not FDDEFPRM), drops the
// geometry and shrinks the device, as the driver does; the driver then
// refuses requests until it takes the disk afresh (FDFLUSH), and a request to
// an empty drive fails with the change flag set again.
struct FakeDrive {
    int openErrno = 0;
    std::set<std::string> devices; // the /dev/fd<n> that stat finds; other paths are
                                   // looked up in the real file system
    bool hasGeometry = false;      // the drive holds a geometry (else it guesses)
    bool samGeometry = false;      // that geometry is the SAM one
    int keepData = 0;              // how it was set: FDDEFPRM -1, FDSETPRM 1
    bool geometryLostOnce = false; // the next look drops it
    bool diskIn = true;
    long sizeSectors = 1600; // the device's size
    floppy_max_errors maxErrors{3, 1, 2, 0, 2};
    long flags = FD_DISK_WRITABLE;
    int pollErrno = 0;
    std::vector<int> results;  // per request the driver lets through: 0 moves
                               // the sectors, -1 a short transfer, else the
                               // errno; empty: 0
    std::set<long> badSectors; // a request that covers one fails with EIO
    std::vector<std::string> log;
    std::string disk = std::string(819200, '\0');
    int64_t nowNs = 1'000'000'000; // the monotonic clock

    // A disk taken out or put in; a hand takes a second for that.
    void Change(bool bDiskIn) {
        nowNs += 1'000'000'000;
        diskIn = bDiskIn;
        flags |= FD_DISK_CHANGED | FD_VERIFY | FD_DISK_NEWCHANGE;
        if (keepData >= 0) {
            hasGeometry = false;
            sizeSectors = 8;
        }
    }
};

FakeDrive* pDrive = nullptr;
// The real system calls, before any test puts the fake in their place.
const floppy::SystemCalls* const REAL_CALLS = floppy::pSystem;

int FakeOpen(const char* strPath, int nFlags) {
    pDrive->log.push_back(std::string("open ") + strPath +
                          ((nFlags & O_NDELAY) && (nFlags & O_DIRECT) ? " ndelay direct" : ""));
    if (pDrive->openErrno != 0) {
        errno = pDrive->openErrno;
        return -1;
    }
    return 42;
}
int FakeClose(int) {
    pDrive->log.push_back("close");
    return 0;
}
int FakeFstat(int, struct stat* pStat) {
    *pStat = {};
    pStat->st_mode = S_IFBLK | 0660;
    return 0;
}
int FakeIoctl(int, unsigned long nRequest, void* pArgument) {
    switch (nRequest) {
    case FDGETPRM: {
        pDrive->log.push_back("FDGETPRM");
        if (pDrive->geometryLostOnce) {
            pDrive->geometryLostOnce = false;
            pDrive->hasGeometry = false;
        }
        if (!pDrive->hasGeometry) {
            errno = ENODEV;
            return -1;
        }
        floppy_struct* g = static_cast<floppy_struct*>(pArgument);
        *g = {};
        if (pDrive->samGeometry) {
            *g = {1600, 10, 2, 80, 0, 0x25, 0x02, 0xDF, 0x2E, nullptr};
        } else {
            *g = {1440, 9, 2, 80, 0, 0x2A, 0x02, 0xDF, 0x50, nullptr};
        }
        return 0;
    }
    case FDSETPRM:
    case FDDEFPRM: {
        const floppy_struct* g = static_cast<const floppy_struct*>(pArgument);
        pDrive->log.push_back((nRequest == FDSETPRM ? "FDSETPRM " : "FDDEFPRM ") +
                              std::to_string(g->size));
        pDrive->hasGeometry = true;
        pDrive->samGeometry = g->size == 1600 && g->sect == 10 && g->rate == 2;
        pDrive->keepData = nRequest == FDSETPRM ? 1 : -1;
        return 0;
    }
    case FDCLRPRM:
        pDrive->log.push_back("FDCLRPRM");
        pDrive->hasGeometry = false;
        pDrive->keepData = 0;
        return 0;
    case FDFLUSH: // the driver takes the disk afresh and sizes the device
        pDrive->log.push_back("FDFLUSH");
        pDrive->flags &= ~FD_DISK_CHANGED;
        pDrive->sizeSectors = pDrive->hasGeometry ? (pDrive->samGeometry ? 1600 : 1440) : 8;
        return 0;
    case FDGETMAXERRS:
        *static_cast<floppy_max_errors*>(pArgument) = pDrive->maxErrors;
        return 0;
    case FDSETMAXERRS: {
        const floppy_max_errors* e = static_cast<const floppy_max_errors*>(pArgument);
        pDrive->maxErrors = *e;
        pDrive->log.push_back("FDSETMAXERRS " + std::to_string(e->abort) + " " +
                              std::to_string(e->read_track) + " " + std::to_string(e->reset) + " " +
                              std::to_string(e->recal) + " " + std::to_string(e->reporting));
        return 0;
    }
    case FDPOLLDRVSTAT:
    case FDGETDRVSTAT: {
        pDrive->log.push_back(nRequest == FDPOLLDRVSTAT ? "FDPOLLDRVSTAT" : "FDGETDRVSTAT");
        if (pDrive->pollErrno != 0) {
            errno = pDrive->pollErrno;
            return -1;
        }
        floppy_drive_struct* s = static_cast<floppy_drive_struct*>(pArgument);
        *s = {};
        s->flags = static_cast<unsigned long>(pDrive->flags);
        s->keep_data = pDrive->keepData;
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}
// A request of the driver for nBytes at nOffset: the bytes moved, or -1.
// The log shows "pread OFFSET", and "xN" after it for N sectors at once.
ssize_t Result(const char* strWhat, off_t nOffset, size_t nBytes) {
    size_t nSectors = nBytes / 512;
    pDrive->log.push_back(std::string(strWhat) + " " + std::to_string(nOffset) +
                          (nSectors > 1 ? " x" + std::to_string(nSectors) : ""));
    if (pDrive->flags & FD_DISK_CHANGED) {
        errno = EIO; // "disk absent or changed during operation"
        return -1;
    }
    if (!pDrive->diskIn) {
        pDrive->flags |= FD_DISK_CHANGED; // the change line stays set after the seek
        errno = EIO;
        return -1;
    }
    if (nOffset >= pDrive->sizeSectors * 512) {
        return 0;
    }
    pDrive->flags &= ~FD_DISK_NEWCHANGE; // the seek cleared the change line
    int nResult = 0;
    if (!pDrive->results.empty()) {
        nResult = pDrive->results.front();
        pDrive->results.erase(pDrive->results.begin());
    }
    for (long n = nOffset / 512; n < static_cast<long>((nOffset + nBytes) / 512); ++n) {
        if (pDrive->badSectors.count(n) != 0) {
            nResult = EIO;
        }
    }
    if (nResult > 0) {
        errno = nResult;
        return -1;
    }
    return nResult < 0 ? 0 : static_cast<ssize_t>(nBytes);
}
void ExpectDirect(const void* pBuffer, size_t nBytes, off_t nOffset) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pBuffer) % 512, 0u) << "O_DIRECT needs an aligned buffer";
    EXPECT_TRUE(nBytes > 0 && nBytes % 512 == 0 && nOffset % 512 == 0) << nBytes << " " << nOffset;
    // Never past the end of the cylinder: the driver reads no further.
    EXPECT_EQ(nOffset / 10240, (nOffset + static_cast<off_t>(nBytes) - 1) / 10240);
}
ssize_t FakePread(int, void* pBuffer, size_t nBytes, off_t nOffset) {
    ExpectDirect(pBuffer, nBytes, nOffset);
    ssize_t n = Result("pread", nOffset, nBytes);
    if (n > 0) {
        memcpy(pBuffer, pDrive->disk.data() + nOffset, static_cast<size_t>(n));
    }
    return n;
}
ssize_t FakePwrite(int, const void* pBuffer, size_t nBytes, off_t nOffset) {
    EXPECT_EQ(nBytes, 512u) << "one sector a write";
    ExpectDirect(pBuffer, nBytes, nOffset);
    ssize_t n = Result("pwrite", nOffset, nBytes);
    if (n == 512) {
        memcpy(pDrive->disk.data() + nOffset, pBuffer, 512);
    }
    return n;
}
int FakeClockGettime(clockid_t nClock, struct timespec* pTime) {
    EXPECT_EQ(nClock, CLOCK_MONOTONIC);
    pTime->tv_sec = static_cast<time_t>(pDrive->nowNs / 1'000'000'000);
    pTime->tv_nsec = static_cast<long>(pDrive->nowNs % 1'000'000'000);
    return 0;
}
int FakeStat(const char* strPath, struct stat* pStat) {
    if (pDrive->devices.count(strPath) == 0) {
        if (std::string(strPath).rfind("/dev/fd", 0) == 0) {
            errno = ENOENT;
            return -1;
        }
        return ::stat(strPath, pStat);
    }
    *pStat = {};
    pStat->st_mode = S_IFBLK | 0660;
    return 0;
}
const floppy::SystemCalls FAKE_CALLS = {FakeOpen,  FakeClose,  FakeFstat,        FakeIoctl,
                                        FakePread, FakePwrite, FakeClockGettime, FakeStat};

class FloppyLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        pDrive = &fakeDrive;
        floppy::pSystem = &FAKE_CALLS;
    }
    void TearDown() override {
        pFloppy.reset();
        pDrive = nullptr;
    }
    // Opens /dev/fd<nDrive> through the layer; 0 when it opened.
    int Open(unsigned nDrive = 0) {
        pFloppy =
            floppy::OpenFloppyDrive(nDrive, "/dev/fd" + std::to_string(nDrive), &strOpenReason);
        fakeDrive.log.clear();
        return pFloppy == nullptr;
    }
    uint16_t Request(unsigned nFunction, unsigned nTrack, unsigned nHead, unsigned nSector) {
        disk::SectorRequest request{0, nHead, nTrack, nSector, 1, nSlot + 1};
        return disk::_bios_disk(*pFloppy, nFunction, &request).Word();
    }
    // The log from the first entry that starts with the text.
    std::vector<std::string> LogFrom(const std::string& first) {
        for (size_t i = 0; i < fakeDrive.log.size(); i++) {
            if (fakeDrive.log[i].rfind(first, 0) == 0) {
                return {fakeDrive.log.begin() + static_cast<long>(i), fakeDrive.log.end()};
            }
        }
        return {};
    }

    FakeDrive fakeDrive;
    std::unique_ptr<disk::Drive> pFloppy;
    std::string strOpenReason;
    unsigned char nSlot[513] = {}; // the request's slot starts one byte in: not aligned
};

// Drive B:, with nothing in the environment to say otherwise, is /dev/fd1.
TEST_F(FloppyLayer, OpensTheDeviceTurnsOffTheKernelRetriesAndSetsTheGeometry) {
    unsetenv("TOLVEX_DRIVE_B");
    pFloppy = disk::OpenDiskDrive(1, disk::Access::Read, &strOpenReason);
    ASSERT_NE(pFloppy, nullptr) << strOpenReason;
    EXPECT_EQ(fakeDrive.log.front(), "open /dev/fd1 ndelay direct");
    // Only the abort threshold: the driver's read path reads no other.
    EXPECT_NE(std::find(fakeDrive.log.begin(), fakeDrive.log.end(), "FDSETMAXERRS 0 1 2 0 2"),
              fakeDrive.log.end());
    // For every disk until the program ends, then sized afresh.
    EXPECT_EQ(LogFrom("FDDEFPRM"), (std::vector<std::string>{"FDDEFPRM 1600", "FDFLUSH"}));
    EXPECT_TRUE(fakeDrive.samGeometry);
    EXPECT_EQ(fakeDrive.sizeSectors, 1600);
}

TEST_F(FloppyLayer, ReadsAndWritesOneSectorAtItsPlaceThroughAnAlignedBuffer) {
    ASSERT_EQ(Open(), 0);
    fakeDrive.disk.replace(((1 * 2 + 1) * 10 + 2) * 512, 512, std::string(512, 'R'));
    EXPECT_EQ(Request(disk::DISK_READ, 1, 1, 3), 0x0001);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(nSlot + 1), 512), std::string(512, 'R'));

    memset(nSlot + 1, 'W', 512);
    EXPECT_EQ(Request(disk::DISK_WRITE, 79, 1, 10), 0x0001);
    EXPECT_EQ(fakeDrive.disk.substr(1599 * 512, 512), std::string(512, 'W'));
    EXPECT_EQ(fakeDrive.log.back(), "pwrite " + std::to_string(1599 * 512));
}

// Every sector of the fake disk filled with its own name, so that a sector
// answered from the wrong place shows.
std::string SectorName(unsigned nTrack, unsigned nHead, unsigned nSector) {
    char strName[16];
    snprintf(strName, sizeof strName, "T%02u H%u S%02u ", nTrack, nHead, nSector);
    std::string strText;
    while (strText.size() < 512) {
        strText += strName;
    }
    return strText.substr(0, 512);
}

class FloppySpans : public FloppyLayer {
  protected:
    void SetUp() override {
        FloppyLayer::SetUp();
        for (unsigned t = 0; t < 80; ++t) {
            for (unsigned h = 0; h < 2; ++h) {
                for (unsigned s = 1; s <= 10; ++s) {
                    fakeDrive.disk.replace(((t * 2 + h) * 10 + s - 1) * 512, 512,
                                           SectorName(t, h, s));
                }
            }
        }
        ASSERT_EQ(Open(), 0);
    }
    // Reads a sector; true when it came with its own bytes.
    bool Read(unsigned nTrack, unsigned nHead, unsigned nSector) {
        memset(nSlot + 1, '?', 512);
        return Request(disk::DISK_READ, nTrack, nHead, nSector) == 0x0001 &&
               std::string(reinterpret_cast<char*>(nSlot + 1), 512) ==
                   SectorName(nTrack, nHead, nSector);
    }
    // What went to the driver's data path since the log was last cleared.
    std::vector<std::string> Transfers() {
        std::vector<std::string> transfers;
        for (const std::string& entry : fakeDrive.log) {
            if (entry.rfind("pread", 0) == 0 || entry.rfind("pwrite", 0) == 0) {
                transfers.push_back(entry);
            }
        }
        fakeDrive.log.clear();
        return transfers;
    }
};

// The driver reads from any sector to the end of its cylinder in one
// command: the first read of a cylinder asks for all of it from head 0's
// sector 1, whatever sector the pass wants first, and the other nineteen
// come from what it got, in any order. Head 1 first asks for head 1 alone.
TEST_F(FloppySpans, AReadAsksForItsCylinderOnceAndTheOtherSectorsComeFromIt) {
    EXPECT_TRUE(Read(5, 0, 3));
    EXPECT_EQ(Transfers(), (std::vector<std::string>{"pread 51200 x20"}));
    for (unsigned nHead : {0u, 1u}) {
        for (unsigned nSector : {5u, 7u, 9u, 1u, 10u, 2u, 4u, 6u, 8u, 3u}) {
            if (nHead == 1 || nSector != 3) {
                EXPECT_TRUE(Read(5, nHead, nSector)) << nHead << " " << nSector;
            }
        }
    }
    EXPECT_TRUE(Transfers().empty());

    EXPECT_TRUE(Read(6, 1, 4));
    EXPECT_TRUE(Read(6, 1, 1));
    EXPECT_EQ(Transfers(), (std::vector<std::string>{"pread 66560 x10"}));
}

// A read of the cylinder that fails keeps nothing: the request is asked for
// its own sector, and so is every other request on that cylinder, so that a
// bad sector has its own status and retries, and the good ones theirs. The
// next cylinder is read whole again.
TEST_F(FloppySpans, ACylinderThatFailsIsReadOneSectorARequest) {
    fakeDrive.badSectors = {(5 * 2 + 1) * 10 + 6}; // track 5, head 1, sector 7
    EXPECT_TRUE(Read(5, 0, 3));
    EXPECT_TRUE(Read(5, 1, 6));
    EXPECT_EQ(Request(disk::DISK_READ, 5, 1, 7), 0x0400);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(nSlot + 1), 512), std::string(512, '\0'));
    EXPECT_EQ(Request(disk::DISK_READ, 5, 1, 7), 0x0400);
    EXPECT_EQ(LogFrom("pread").front(), "pread 51200 x20");
    EXPECT_EQ(Transfers(), (std::vector<std::string>{"pread 51200 x20", "pread 52224",
                                                     "pread 58880", "pread 59392", "pread 59392"}));
    fakeDrive.badSectors.clear(); // the ninth request got it after all
    EXPECT_TRUE(Read(5, 1, 7));
    EXPECT_TRUE(Read(6, 0, 1));
    EXPECT_EQ(Transfers(), (std::vector<std::string>{"pread 59392", "pread 61440 x20"}));
}

// What is kept answers one request each, for one revolution at most, and
// goes at a reset, at a disk change, at a write and at any failed request:
// the next request then goes to the disk.
struct DropCase {
    const char* name;
    std::function<void(FloppySpans&, FakeDrive&)> between; // after the cylinder came
    std::vector<std::string> transfers;                    // what the next read asks
};

class FloppyDrops : public FloppySpans, public ::testing::WithParamInterface<DropCase> {
  public:
    uint16_t Ask(unsigned nFunction, unsigned nTrack, unsigned nHead, unsigned nSector) {
        return Request(nFunction, nTrack, nHead, nSector);
    }
    disk::Drive& Floppy() { return *pFloppy; }
};

TEST_P(FloppyDrops, TheNextRequestGoesToTheDisk) {
    EXPECT_TRUE(Read(5, 0, 1));
    GetParam().between(*this, fakeDrive);
    Transfers();
    EXPECT_TRUE(Read(5, 0, 2));
    EXPECT_EQ(Transfers(), GetParam().transfers);
}

const std::vector<std::string> NONE = {};
const std::vector<std::string> CYLINDER_5 = {"pread 51200 x20"};

INSTANTIATE_TEST_SUITE_P(
    Kept, FloppyDrops,
    ::testing::Values(
        DropCase{.name = "NothingBetween",
                 .between = [](FloppySpans&, FakeDrive&) {},
                 .transfers = NONE},
        DropCase{.name = "WithinARevolution",
                 .between = [](FloppySpans&, FakeDrive& d) { d.nowNs += 150'000'000; },
                 .transfers = NONE},
        DropCase{.name = "AfterARevolution",
                 .between = [](FloppySpans&, FakeDrive& d) { d.nowNs += 250'000'000; },
                 .transfers = CYLINDER_5},
        DropCase{.name = "AskedTwice",
                 .between =
                     [](FloppySpans& f, FakeDrive&) {
                         EXPECT_EQ(static_cast<FloppyDrops&>(f).Ask(disk::DISK_READ, 5, 0, 2),
                                   0x0001);
                     },
                 .transfers = CYLINDER_5},
        DropCase{.name = "Reset",
                 .between =
                     [](FloppySpans& f, FakeDrive&) {
                         disk::SectorRequest request{};
                         static_cast<FloppyDrops&>(f).Floppy().Reset(request);
                     },
                 .transfers = CYLINDER_5},
        // Seen on the way to another cylinder: the disk is taken afresh.
        DropCase{.name = "DiskChange",
                 .between =
                     [](FloppySpans& f, FakeDrive& d) {
                         d.Change(true);
                         d.nowNs -= 1'000'000'000; // however quickly
                         EXPECT_EQ(static_cast<FloppyDrops&>(f).Ask(disk::DISK_READ, 9, 1, 1),
                                   0x0001);
                     },
                 .transfers = CYLINDER_5},
        DropCase{.name = "Write",
                 .between =
                     [](FloppySpans& f, FakeDrive&) {
                         EXPECT_EQ(static_cast<FloppyDrops&>(f).Ask(disk::DISK_WRITE, 5, 1, 9),
                                   0x0001);
                     },
                 .transfers = CYLINDER_5},
        DropCase{.name = "FailedRequest",
                 .between =
                     [](FloppySpans& f, FakeDrive& d) {
                         d.badSectors = {9 * 20};
                         EXPECT_EQ(static_cast<FloppyDrops&>(f).Ask(disk::DISK_READ, 9, 0, 1),
                                   0x0400);
                         d.badSectors.clear();
                     },
                 .transfers = CYLINDER_5}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

// What a failed request was, and the status word the passes see.
struct MappingCase {
    const char* name;
    unsigned function;
    int error; // of the request; -1: a short transfer both times
    long flags;
    int pollErrno;
    uint16_t status;
    bool empty = false;
};

class FloppyMapping : public FloppyLayer, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(FloppyMapping, GivesTheStatusWord) {
    const MappingCase& c = GetParam();
    ASSERT_EQ(Open(), 0);
    // A read asks for its cylinder first, then for its sector alone.
    fakeDrive.results = {c.error, c.error, c.error};
    fakeDrive.flags = c.flags;
    fakeDrive.pollErrno = c.pollErrno;
    if (c.empty) {
        fakeDrive.Change(false);
    }
    memset(nSlot + 1, 'S', 512);
    EXPECT_EQ(Request(c.function, 5, 0, 4), c.status);
    if (c.function == disk::DISK_READ) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(nSlot + 1), 512), std::string(512, '\0'))
            << "a failed read delivers zeros, not what the memory held";
    }
}

constexpr unsigned R = disk::DISK_READ, W = disk::DISK_WRITE;
constexpr long WRITABLE = FD_DISK_WRITABLE;
INSTANTIATE_TEST_SUITE_P(
    Failures, FloppyMapping,
    ::testing::Values(MappingCase{"EmptyDriveReading", R, 0, 0, 0, 0x8000, true},
                      MappingCase{"EmptyDriveWriting", W, 0, WRITABLE, 0, 0x8000, true},
                      MappingCase{"WriteProtectedDisk", W, EIO, 0, 0, 0x0300},
                      MappingCase{"BadSectorOnAProtectedDisk", R, EIO, 0, 0, 0x0400},
                      MappingCase{"BadSectorReading", R, EIO, WRITABLE, 0, 0x0400},
                      MappingCase{"BadSectorWriting", W, EIO, WRITABLE, 0, 0x0400},
                      MappingCase{"ReadOnlyDevice", W, EROFS, WRITABLE, 0, 0x0300},
                      MappingCase{"NoSuchDevice", R, ENXIO, WRITABLE, 0, 0x8000},
                      MappingCase{"DriverGoneAfterTheFailure", R, EIO, WRITABLE, ENODEV, 0x8000},
                      MappingCase{"AnythingElse", R, EINVAL, WRITABLE, 0, 0xBB00},
                      MappingCase{"ShortTransferTwice", R, -1, WRITABLE, 0, 0xBB00}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return info.param.name; });

// The driver refuses the first request after a disk change; the new disk is
// taken afresh and the request made again. A change line the driver's look
// did not clear (the head was off track 0) is no empty drive, and the SAM
// geometry stays through the change, so the sector lands in its place.
TEST_F(FloppyLayer, AfterADiskChangeTakesTheDiskAndAsksAgainAtTheSamePlace) {
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Request(disk::DISK_WRITE, 39, 1, 9), 0x0001);
    fakeDrive.Change(true); // swapped between two good sectors
    fakeDrive.log.clear();
    memset(nSlot + 1, 'N', 512);
    EXPECT_EQ(Request(disk::DISK_WRITE, 40, 0, 1), 0x0001);
    EXPECT_EQ(fakeDrive.log.front(), "pwrite 409600");
    EXPECT_EQ(LogFrom("FDPOLLDRVSTAT"),
              (std::vector<std::string>{"FDPOLLDRVSTAT", "FDDEFPRM 1600", "FDFLUSH", "FDGETPRM",
                                        "pwrite 409600"}));
    EXPECT_EQ(fakeDrive.disk.substr(409600, 512), std::string(512, 'N'));
}

// A disk taken out in the middle of a run and put back at the prompt.
TEST_F(FloppyLayer, AnEmptyDriveAsksForTheDiskAndTakesItWhenItIsBack) {
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Request(disk::DISK_READ, 30, 0, 5), 0x0001);
    fakeDrive.Change(false);
    EXPECT_EQ(Request(disk::DISK_READ, 30, 0, 6), 0x8000);
    EXPECT_EQ(Request(disk::DISK_READ, 30, 0, 6), 0x8000);
    fakeDrive.Change(true);
    fakeDrive.disk.replace((30 * 20 + 5) * 512, 512, std::string(512, 'B'));
    EXPECT_EQ(Request(disk::DISK_READ, 30, 0, 6), 0x0001);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(nSlot + 1), 512), std::string(512, 'B'));
}

// Another program set a geometry of its own, for this disk only: it is
// dropped at the change, and the device shrinks until it is set again.
TEST_F(FloppyLayer, AGeometryDroppedAtAChangeIsSetAgainBeforeTheRequest) {
    ASSERT_EQ(Open(), 0);
    fakeDrive.keepData = 1;
    fakeDrive.Change(true);
    EXPECT_EQ(Request(disk::DISK_READ, 79, 1, 10), 0x0001);
    EXPECT_TRUE(fakeDrive.samGeometry);
    EXPECT_EQ(fakeDrive.log.back(), "pread " + std::to_string(1599 * 512));
}

// After a failure the driver may have dropped the geometry and would guess
// a 720 KB disk: no request goes out until the SAM geometry is back.
TEST_F(FloppyLayer, AfterAFailureNoRequestGoesOutWithoutTheGeometry) {
    ASSERT_EQ(Open(), 0);
    fakeDrive.results = {EIO};
    fakeDrive.flags = 0;
    EXPECT_EQ(Request(disk::DISK_WRITE, 0, 0, 1), 0x0300);
    fakeDrive.flags = FD_DISK_WRITABLE;
    fakeDrive.samGeometry = false; // another program set a 720 KB format
    fakeDrive.log.clear();
    EXPECT_EQ(Request(disk::DISK_WRITE, 0, 0, 1), 0x0001);
    EXPECT_EQ(fakeDrive.log.front(), "FDGETPRM");
    EXPECT_EQ(LogFrom("FDDEFPRM").size(), fakeDrive.log.size() - 1);
    EXPECT_TRUE(fakeDrive.samGeometry);
}

TEST_F(FloppyLayer, ADriveWhoseGeometryCannotBeSetGetsNoRequest) {
    ASSERT_EQ(Open(), 0);
    fakeDrive.Change(false);
    EXPECT_EQ(Request(disk::DISK_READ, 0, 0, 1), 0x8000);
    fakeDrive.geometryLostOnce = true;
    fakeDrive.log.clear();
    // The geometry does not stick.
    struct Guard {
        ~Guard() { floppy::pSystem = &FAKE_CALLS; }
    } guard;
    static floppy::SystemCalls sticky;
    sticky = FAKE_CALLS;
    sticky.ioctl = [](int fdDevice, unsigned long nRequest, void* pArgument) {
        int n = FakeIoctl(fdDevice, nRequest, pArgument);
        if (nRequest == FDDEFPRM) {
            pDrive->hasGeometry = false;
        }
        return n;
    };
    floppy::pSystem = &sticky;
    EXPECT_EQ(Request(disk::DISK_READ, 0, 0, 1), 0x8000);
    EXPECT_TRUE(LogFrom("pread").empty()) << "a request went out while the driver guessed";
}

TEST_F(FloppyLayer, ARequestForADriveNotOpenedTimesOut) {
    ASSERT_EQ(Open(1), 0);
    EXPECT_EQ(Request(disk::DISK_READ, 0, 0, 1), 0x8000); // the request names drive 0
    ASSERT_EQ(Open(0), 0);
    pFloppy->GiveBack();
    EXPECT_EQ(Request(disk::DISK_READ, 0, 0, 1), 0x8000); // given back
    EXPECT_TRUE(LogFrom("pread").empty());
}

TEST_F(FloppyLayer, GivesTheSettingsBackAndCloses) {
    ASSERT_EQ(Open(), 0);
    pFloppy->GiveBack();
    // The track buffer goes too: after a failed write it holds data that
    // never reached the disk.
    EXPECT_EQ(fakeDrive.log,
              (std::vector<std::string>{"FDSETMAXERRS 3 1 2 0 2", "FDCLRPRM", "FDFLUSH", "close"}));
    pFloppy->GiveBack(); // harmless the second time
    pFloppy.reset();     // and when the drive goes
    EXPECT_EQ(fakeDrive.log.size(), 4u);

    // A geometry the drive had before is put back as it was, set the same
    // way: for this disk only, or for every disk.
    for (int keep : {1, -1}) {
        fakeDrive.hasGeometry = true;
        fakeDrive.samGeometry = false;
        fakeDrive.keepData = keep;
        ASSERT_EQ(Open(), 0);
        pFloppy.reset();
        EXPECT_EQ(fakeDrive.log,
                  (std::vector<std::string>{"FDSETMAXERRS 3 1 2 0 2",
                                            keep > 0 ? "FDSETPRM 1440" : "FDDEFPRM 1440", "FDFLUSH",
                                            "close"}));
        EXPECT_EQ(fakeDrive.keepData, keep);
    }
}

struct OpenCase {
    const char* name;
    int error;
    const char* hint;
};
class FloppyOpen : public FloppyLayer, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(FloppyOpen, NamesTheDeviceTheReasonAndWhatToDo) {
    fakeDrive.openErrno = GetParam().error;
    EXPECT_NE(Open(1), 0);
    std::string reason = strOpenReason;
    EXPECT_NE(reason.find("/dev/fd1"), std::string::npos) << reason;
    EXPECT_NE(reason.find("B:"), std::string::npos) << reason;
    EXPECT_NE(reason.find(strerror(GetParam().error)), std::string::npos) << reason;
    EXPECT_NE(reason.find(GetParam().hint), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(Refusals, FloppyOpen,
                         ::testing::Values(OpenCase{"NoDeviceNode", ENOENT, "sudo modprobe floppy"},
                                           OpenCase{"NoPermission", EACCES, "sudo adduser $USER"},
                                           OpenCase{"NoDriveThere", ENXIO, "BIOS set-up"},
                                           OpenCase{"NoController", ENODEV, "BIOS set-up"},
                                           OpenCase{"Mounted", EBUSY, "unmount it"}),
                         [](const ::testing::TestParamInfo<OpenCase>& info) {
                             return info.param.name;
                         });

// The driver is loaded, but the computer has fewer drives: the devices of
// those it has are there, and the message names them instead of the driver.
TEST_F(FloppyLayer, AMissingDriveBesideOthersIsNamedAsNotThere) {
    fakeDrive.openErrno = ENOENT;
    struct Case {
        unsigned nDrive;
        std::set<std::string> devices;
        std::string strSaid;
    } cases[] = {
        {1,
         {"/dev/fd0"},
         "There is no /dev/fd1 for floppy drive B: (No such file or directory). This computer "
         "has no second floppy drive: its floppy drive is A: (/dev/fd0). A drive that is "
         "connected but not found must be switched on in the computer's BIOS set-up."},
        {2,
         {"/dev/fd0", "/dev/fd1"},
         "There is no /dev/fd2 for floppy drive C: (No such file or directory). This computer "
         "has no such floppy drive: its floppy drives are A: (/dev/fd0) and B: (/dev/fd1). A "
         "drive that is connected but not found must be switched on in the computer's BIOS "
         "set-up."},
    };
    for (const Case& c : cases) {
        fakeDrive.devices = c.devices;
        EXPECT_NE(Open(c.nDrive), 0);
        EXPECT_EQ(strOpenReason, c.strSaid);
    }
}

// The driver numbers each drive once for each format; another drive, or
// another driver's device, is not the drive.
TEST(FloppyDeviceNumbers, AreOneDriveUnderEveryFormatsName) {
    struct Case {
        dev_t nA, nB;
        bool bSame;
    } cases[] = {
        {makedev(2, 0), makedev(2, 0), true},     // /dev/fd0 twice
        {makedev(2, 0), makedev(2, 120), true},   // /dev/fd0u800
        {makedev(2, 1), makedev(2, 29), true},    // /dev/fd1, /dev/fd1u1440
        {makedev(2, 128), makedev(2, 248), true}, // /dev/fd4, /dev/fd4u800
        {makedev(2, 0), makedev(2, 1), false},    // fd0, fd1
        {makedev(2, 0), makedev(2, 128), false},  // fd0, the second controller's fd4
        {makedev(2, 0), makedev(8, 0), false},    // fd0, /dev/sda
        {makedev(8, 0), makedev(8, 0), false},    // not the floppy driver's
    };
    for (const Case& c : cases) {
        EXPECT_EQ(floppy::SameDrive(c.nA, c.nB), c.bSame) << minor(c.nA) << " " << minor(c.nB);
    }
}

// A device of the group root: joining that group is no advice to give.
TEST_F(FloppyLayer, ANoPermissionOfTheGroupRootAdvisesNoJoiningIt) {
    harness::TempDir dir;
    const std::string strPath = dir / "fd0";
    if (mknod(strPath.c_str(), S_IFBLK | 0660, makedev(2, 0)) != 0 ||
        chown(strPath.c_str(), 0, 0)) {
        GTEST_SKIP() << "cannot make a block device of the group root: " << strerror(errno);
    }
    fakeDrive.openErrno = EACCES;
    EXPECT_EQ(floppy::OpenFloppyDrive(0, strPath, &strOpenReason), nullptr);
    EXPECT_EQ(strOpenReason.find("adduser"), std::string::npos) << strOpenReason;
    EXPECT_NE(strOpenReason.find(strerror(EACCES)), std::string::npos) << strOpenReason;
    EXPECT_NE(strOpenReason.find("group root"), std::string::npos) << strOpenReason;
    EXPECT_NE(strOpenReason.find("administrator"), std::string::npos) << strOpenReason;
    EXPECT_NE(strOpenReason.find("PERMISSIONS"), std::string::npos) << strOpenReason;
}

// The device's group is named as /etc/group names it (the group disk, with
// its warning), and by its number where the file names it not.
TEST_F(FloppyLayer, ANoPermissionNamesTheDevicesGroupFromTheGroupFile) {
    const group* pDisk = getgrnam("disk");
    if (pDisk == nullptr) {
        GTEST_SKIP() << "no group disk here";
    }
    gid_t nUnnamed = 54321;
    while (getgrgid(nUnnamed) != nullptr) {
        ++nUnnamed;
    }
    const struct {
        gid_t nGroup;
        std::string strSaid;
    } cases[] = {
        {pDisk->gr_gid, "membership of its group disk: \"sudo adduser $USER disk\""},
        {nUnnamed, "membership of its group " + std::to_string(nUnnamed) +
                       ": \"sudo adduser $USER " + std::to_string(nUnnamed) + "\""},
    };
    for (const auto& c : cases) {
        harness::TempDir dir;
        const std::string strPath = dir / "fd0";
        if (mknod(strPath.c_str(), S_IFBLK | 0660, makedev(2, 0)) != 0 ||
            chown(strPath.c_str(), 0, c.nGroup) != 0) {
            GTEST_SKIP() << "cannot make a block device of a group: " << strerror(errno);
        }
        fakeDrive.openErrno = EACCES;
        EXPECT_EQ(floppy::OpenFloppyDrive(0, strPath, &strOpenReason), nullptr);
        EXPECT_NE(strOpenReason.find(c.strSaid), std::string::npos) << strOpenReason;
        EXPECT_EQ(strOpenReason.find("every disk") != std::string::npos, c.nGroup == pDisk->gr_gid)
            << strOpenReason;
    }
}

// Something other than a block device where the drive's device should be,
// opened with the real system calls: it is named for what it is, not
// refused with the system's reason alone ("Invalid argument").
TEST(FloppyDevicePath, SomethingThatIsNoBlockDeviceIsNamedForWhatItIs) {
    struct RealCalls {
        const floppy::SystemCalls* pBefore = floppy::pSystem;
        RealCalls() { floppy::pSystem = REAL_CALLS; }
        ~RealCalls() { floppy::pSystem = pBefore; }
    } real;
    harness::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
    harness::WriteFile(dir / "file", "written while no driver was loaded");
    ASSERT_EQ(mkdir((dir / "directory").c_str(), 0755), 0);
    struct Case {
        std::string strPath;
        const char* strKind;
    } cases[] = {
        {dir / "fifo", "a FIFO"},
        {"/dev/null", "a character device"},
        {dir / "file", "a regular file"},
        {dir / "directory", "a directory"},
    };
    for (const Case& c : cases) {
        std::string strReason;
        EXPECT_EQ(floppy::OpenFloppyDrive(0, c.strPath, &strReason), nullptr) << c.strPath;
        EXPECT_EQ(strReason, c.strPath + " (drive A:) is not a floppy drive: it is " + c.strKind +
                                 ", not a block device. The kernel's floppy driver makes a block "
                                 "device there; \"ls -l " +
                                 c.strPath +
                                 "\" shows what took its name. Once that is gone, \"sudo "
                                 "modprobe floppy\" makes the drive's device.");
    }
}

} // namespace
