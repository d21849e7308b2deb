// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The simulated drive: its set-up text, its fault plan and its timing, and
// the drive object with the files it keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/geometry.h"
#include "disk/sim/sim.h"
#include "harness/files.h"

namespace {

// A helper that returns a value cannot use ASSERT, so a set-up that fails to parse is reported
// here and the test goes on with whatever the config then holds.
sim::Config Parsed(const std::string& strText) {
    sim::Config config;
    std::string strError;
    EXPECT_TRUE(sim::ParseConfig(strText, &config, &strError)) << strError;
    return config;
}

// A model and a buffer; Do makes a request and gives its status word.
struct Sim {
    sim::Model model;
    // One buffer serves reads and writes alike and starts uninitialised, so a test that judges
    // what a request left in it or wrote from it fills it first.
    unsigned char buffer[disk::SAM_SECTOR_BYTES];
    explicit Sim(const std::string& strText) { sim::InitModel(&model, Parsed(strText)); }
    // Goes straight to sim::Request rather than through disk::_bios_disk, as the SimDrive tests
    // do, so the model alone gives the status word. A caller who leaves out pWritten has that
    // answer dropped.
    uint16_t Do(unsigned nFunction, int track, int head, int sector, bool* pWritten = nullptr) {
        // The request wants drive, head, track, sector, count and buffer in that order, while Do
        // takes the track before the head; swapping the two would still compile.
        disk::SectorRequest request{0,
                                    static_cast<uint32_t>(head),
                                    static_cast<uint32_t>(track),
                                    static_cast<uint32_t>(sector),
                                    1,
                                    buffer};
        bool bWritten;
        return sim::Request(&model, nFunction, request, pWritten ? pWritten : &bWritten).Word();
    }
    // Eleven characters are one whole name with its closing space, as in "T07 H1 S03 ". The length
    // is given because no zero byte ends the name.
    std::string Text() const { return std::string(reinterpret_cast<const char*>(buffer), 11); }
};

TEST(SimConfig, ReadsEveryDirective) {
    sim::Config config = Parsed("# a drive\n"
                                "drive 1\n"
                                "image /tmp/in.dsk  # its contents\n"
                                "save /tmp/out dir/disk.dsk\n"
                                "log /tmp/log\n"
                                "result /tmp/result\n"
                                "nodisk 3\n"
                                "protected\n"
                                "fault 4 1 7 0x0400 0x1000 ok\n"
                                "fault * * * 0x8000 ...\n"
                                "failed-read fill 0xE5\n"
                                "rpm 360\n"
                                "order 1 6 2 7 3 8 4 9 5 10\n"
                                "track-skew 2\n"
                                "head-skew 1\n"
                                "step-ms 6\n"
                                "settle-ms 0.5\n"
                                "head-switch-ms 1\n"
                                "overhead-ms 2.25\n"
                                "real-time\n");
    EXPECT_EQ(config.nDriveNumber, 1);
    EXPECT_TRUE(config.bRealTime);
    // The comment after the path, and the spaces before it, are not part of the path; the space
    // inside the save path below is kept.
    EXPECT_EQ(config.strImagePath, "/tmp/in.dsk");
    EXPECT_EQ(config.strSavePath, "/tmp/out dir/disk.dsk");
    EXPECT_EQ(config.nNoDiskRequests, 3);
    // "protected" with no number gives -1, where "nodisk 3" above gives its count.
    EXPECT_EQ(config.nProtectedWrites, -1);
    ASSERT_EQ(config.faults.size(), 2u);
    EXPECT_EQ(config.faults[0].nTrack, 4);
    EXPECT_EQ(config.faults[0].nSector, 7);
    // A status word has the status in its high byte and the count of sectors in its low byte:
    // 0x0400 is SectorNotFound with 0 sectors, and "ok" stands for 0x0001, one sector done.
    EXPECT_EQ(config.faults[0].words,
              (std::vector<disk::StatusWord>{{disk::Status::SectorNotFound, 0},
                                             {disk::Status::Crc, 0},
                                             {disk::Status::Ok, 1}}));
    EXPECT_FALSE(config.faults[0].bRepeatLast);
    EXPECT_EQ(config.faults[1].nTrack, sim::ANY);
    // The "..." adds no word of its own; it sets this flag, and the last word before it goes on
    // being given.
    EXPECT_TRUE(config.faults[1].bRepeatLast);
    EXPECT_EQ(config.fFailedRead, sim::FailedReadFill::Byte);
    EXPECT_EQ(config.nFailedReadByte, 0xE5);
    // At 360 rpm a tenth of a turn is 16,666,666.7 ns. It is rounded to whole nanoseconds first
    // and then taken ten times, so ten slots make exactly one revolution: 166,666,670 ns, not
    // 166,666,667.
    EXPECT_EQ(config.timing.nRotationNs, 10 * 16'666'667LL);
    // The order is indexed by place on the track, counted from 0, and holds sector numbers: in "1
    // 6 2 7 ..." the second sector to pass is 6.
    EXPECT_EQ(config.timing.nOrder[1], 6);
    EXPECT_EQ(config.timing.nTrackSkew, 2);
    // Times are given in milliseconds, fractions allowed, and kept as whole nanoseconds: 0.5
    // becomes 500,000.
    EXPECT_EQ(config.timing.nSettleNs, 500'000);
    EXPECT_EQ(config.timing.nOverheadNs, 2'250'000);
}

TEST(SimConfig, RefusesWhatItCannotUnderstandNamingTheLine) {
    // The limits shown here: tracks end at 79, heads at 1 and sectors at 10; a fault needs at
    // least one word, each within 16 bits, and "..." must follow a word and come last; an order
    // names ten different sectors; a skew stays below ten slots.
    const char* const strBad[] = {
        "spin 300",
        "fault 80 0 1 0x0400",
        "fault 0 2 1 0x0400",
        "fault 0 0 11 0x0400",
        "fault 0 0 1",
        "fault 0 0 1 ...",
        "fault 0 0 1 0x0400 ... 0x0400",
        "fault 0 0 1 0x10000",
        "fault 0 0 1 later",
        "order 1 2 3 4 5 6 7 8 9",
        "order 1 1 3 4 5 6 7 8 9 10",
        "order 1 2 3 4 5 6 7 8 9 10 1",
        "rpm 0",
        "step-ms -1",
        "settle-ms fast",
        "gap-ms 20",
        "nodisk -2",
        "protected 1 2",
        "failed-read zero",
        "failed-read fill 256",
        "track-skew 10",
        "drive",
        "log",
        "absent now",
    };
    for (const char* strLine : strBad) {
        sim::Config config;
        std::string strError;
        EXPECT_FALSE(
            sim::ParseConfig(std::string("# first\n") + strLine + "\n", &config, &strError))
            << strLine;
        EXPECT_EQ(strError.rfind("line 2: ", 0), 0u) << strLine << " -> " << strError;
    }
}

TEST(SimDisk, EverySectorCarriesItsName) {
    Sim s("");
    EXPECT_EQ(s.Do(disk::DISK_READ, 7, 1, 3), sim::STATUS_WORD_OK.Word());
    EXPECT_EQ(s.Text(), "T07 H1 S03 ");
    // Forty-six whole names fill 506 of the 512 bytes, leaving room for six characters of a 47th;
    // the first five of them are compared.
    EXPECT_EQ(memcmp(s.buffer + 11 * 46, "T07 H", 6 - 1), 0); // repeated to the sector's end
    EXPECT_EQ(s.Do(disk::DISK_READ, 79, 0, 10), sim::STATUS_WORD_OK.Word());
    EXPECT_EQ(s.Text(), "T79 H0 S10 ");
}

TEST(SimDisk, AWriteChangesOnlyItsSector) {
    Sim s("");
    memset(s.buffer, 0xAA, sizeof s.buffer);
    bool bWritten = false;
    EXPECT_EQ(s.Do(disk::DISK_WRITE, 40, 1, 5, &bWritten), sim::STATUS_WORD_OK.Word());
    EXPECT_TRUE(bWritten);
    std::vector<unsigned char> expected;
    // The expected disk is built apart from the model, as the name pattern with one sector
    // overwritten. Comparing whole disks then shows a stray byte anywhere, not just in the sector
    // written.
    sim::FillNamePattern(&expected);
    memset(expected.data() + disk::SectorOffset(40, 1, 5), 0xAA, disk::SAM_SECTOR_BYTES);
    EXPECT_TRUE(s.model.disk == expected);
}

TEST(SimFaults, EachSectorGetsItsOwnSequence) {
    Sim s("fault * * * 0x0400 ok 0x1000\n"
          "fault 3 0 2 0x8000 0x8000\n"
          "fault 5 1 * 0x2000 ...\n");
    // every sector: 04h, success, 10h, then success
    EXPECT_EQ(s.Do(disk::DISK_READ, 0, 0, 1), 0x0400);
    // Sector 2 still gets the first word after sector 1 has used its own: a rule with wildcards is
    // one plan, but each sector keeps its own place in it.
    EXPECT_EQ(s.Do(disk::DISK_READ, 0, 0, 2), 0x0400);
    EXPECT_EQ(s.Do(disk::DISK_READ, 0, 0, 1), 0x0001);
    // Reads and writes move along the same sequence, so this write takes the third word, 0x1000.
    EXPECT_EQ(s.Do(disk::DISK_WRITE, 0, 0, 1), 0x1000);
    EXPECT_EQ(s.Do(disk::DISK_READ, 0, 0, 1), 0x0001);
    // the last matching rule applies
    EXPECT_EQ(s.Do(disk::DISK_READ, 3, 0, 2), 0x8000);
    EXPECT_EQ(s.Do(disk::DISK_READ, 3, 0, 2), 0x8000);
    // Once its own rule has run out the sector succeeds; it does not fall back to the earlier
    // wildcard rule, which would give 0x0400.
    EXPECT_EQ(s.Do(disk::DISK_READ, 3, 0, 2), 0x0001);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(s.Do(disk::DISK_READ, 5, 1, 9), 0x2000);
    }
    // Head 0 is outside the "5 1 *" rule, so the first rule applies here, from its first word.
    EXPECT_EQ(s.Do(disk::DISK_READ, 5, 0, 9), 0x0400);
}

TEST(SimFaults, AFailedReadLeavesWhatTheSetUpSays) {
    struct Case {
        const char* strFill;
        int nByte; // every byte of the buffer, or -1 for the sector's data
    } cases[] = {
        {"keep", 0x55}, // untouched
        {"data", -1},
        {"fill 0xE5", 0xE5},
    };
    for (const Case& c : cases) {
        Sim s(std::string("fault 1 0 1 0x1000\nfailed-read ") + c.strFill + "\n");
        // A known byte beforehand is what lets "keep" be told from a buffer that was changed.
        memset(s.buffer, 0x55, sizeof s.buffer);
        EXPECT_EQ(s.Do(disk::DISK_READ, 1, 0, 1), 0x1000);
        unsigned char expected[disk::SAM_SECTOR_BYTES];
        if (c.nByte < 0) {
            memcpy(expected, s.model.disk.data() + disk::SectorOffset(1, 0, 1),
                   disk::SAM_SECTOR_BYTES);
        } else {
            memset(expected, c.nByte, disk::SAM_SECTOR_BYTES);
        }
        EXPECT_EQ(memcmp(s.buffer, expected, disk::SAM_SECTOR_BYTES), 0) << c.strFill;
    }
    // A failed write leaves the disk as it was.
    Sim s("fault 1 0 1 0x0400\n");
    memset(s.buffer, 0x55, sizeof s.buffer);
    // Starts true so that the false expected below has to come from the request itself.
    bool bWritten = true;
    EXPECT_EQ(s.Do(disk::DISK_WRITE, 1, 0, 1, &bWritten), 0x0400);
    EXPECT_FALSE(bWritten);
    // The first letter of the sector's name is still there; had the write gone through it would be
    // 0x55.
    EXPECT_EQ(s.model.disk[disk::SectorOffset(1, 0, 1)], 'T');
}

TEST(SimFaults, NoDiskAndWriteProtectAreTheDrivesNotTheSectors) {
    Sim s("nodisk 2\nprotected 3\nfault 0 0 1 0x0400\n");
    // A reset is refused while there is no disk but does not use up the count: the read and the
    // write after it are the two requests of "nodisk 2", and the next reset succeeds.
    EXPECT_EQ(s.Do(disk::DISK_RESET, 0, 0, 1), 0x8000);
    EXPECT_EQ(s.Do(disk::DISK_READ, 0, 0, 1), 0x8000);
    EXPECT_EQ(s.Do(disk::DISK_WRITE, 0, 0, 2), 0x8000);
    EXPECT_EQ(s.Do(disk::DISK_RESET, 0, 0, 1), 0x0000);
    // The write refused for want of a disk did not count against "protected 3", so three more are
    // refused here. None of them touches the sector's fault plan either.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.Do(disk::DISK_WRITE, 0, 0, 1), 0x0300);
    }
    EXPECT_EQ(s.Do(disk::DISK_READ, 0, 0, 1), 0x0400); // the sector's plan starts now
    EXPECT_EQ(s.Do(disk::DISK_WRITE, 0, 0, 1), 0x0001);

    // With no number the disk never comes in, so the count must not run out.
    Sim never("nodisk\n");
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(never.Do(disk::DISK_READ, i % 80, 0, 1), 0x8000);
    }
}

// The modelled time of a sequence of reads on the virtual clock, in ms.
double Millis(sim::Model* pModel, const std::vector<std::vector<int>>& requests) {
    for (const auto& r : requests) {
        // Each request is track, head, sector. The clock is never set back between them, so the
        // result is the time at which the last one ends.
        sim::TimeSectorRequest(pModel, r[0], r[1], r[2]);
    }
    return static_cast<double>(pModel->nClockNs) / 1e6;
}

TEST(SimTiming, RotationOrderSkewSeekAndOverhead) {
    // Built once by a lambda called on the spot, because the first four cases read the same ten
    // sectors.
    auto track0InOrder = [] {
        std::vector<std::vector<int>> r;
        for (int sector = 1; sector <= 10; ++sector) {
            r.push_back({0, 0, sector});
        }
        return r;
    }();
    struct Case {
        const char* strSetUp;
        std::vector<std::vector<int>> requests;
        // The end of the last request. At 300 rpm a slot is 20 ms and its data end after 19. With
        // 1 ms of overhead, sector 1 at 0 has just passed, so it is read from 200 to 219; the next
        // request is ready at 220, just as sector 2 arrives, and each later one adds 20. With 2 ms
        // it is ready at 221, waits until 420 and ends at 439, so each adds 220.
        double dMs;
    } cases[] = {
        // One revolution reads a whole track in order; each request ends with
        // its sector's data, 1 ms before the next sector's slot.
        {"", track0InOrder, 199},
        // An overhead within the gap still catches every next sector...
        {"overhead-ms 1", track0InOrder, 219 + 9 * 20},
        // ... a longer one finds each next sector just passed: a revolution
        // and a slot for each.
        {"overhead-ms 2", track0InOrder, 219 + 9 * 220},
        {"gap-ms 0\noverhead-ms 1", track0InOrder, 10 * 220},
        // Physical order 1 6 2 7 ...: reading 1 then 2 waits one slot.
        {"order 1 6 2 7 3 8 4 9 5 10", {{0, 0, 1}, {0, 0, 2}}, 20 + 20 + 19},
        // 360 rpm: a slot of 16.67 ms.
        {"rpm 360", {{0, 0, 3}}, 2 * 16.666667 + 16.666667 - 1},
        // Seeking 5 tracks: 5 steps and the settle, then wait for sector 1.
        {"step-ms 4\nsettle-ms 10", {{5, 0, 1}}, 200 + 19},
        {"step-ms 4\nsettle-ms 10", {{5, 0, 4}}, 60 + 19},
        // Track skew 3: on track 1 sector 1 sits three slots on.
        {"track-skew 3\nstep-ms 0\nsettle-ms 0", {{1, 0, 1}}, 60 + 19},
        // Head skew and head-switch time.
        {"head-skew 2\nhead-switch-ms 5", {{0, 1, 1}}, 40 + 19},
        {"head-switch-ms 25", {{0, 1, 2}}, 200 + 20 + 19},
    };
    for (const Case& c : cases) {
        // A new model for each case puts the clock back to 0 and the head on track 0, which the
        // expected times count from.
        sim::Model model;
        sim::InitModel(&model, Parsed(c.strSetUp));
        EXPECT_NEAR(Millis(&model, c.requests), c.dMs, 0.001) << c.strSetUp;
    }
}

} // namespace

// The drive object: what it keeps in the files of its set-up after every
// request, and what it does when it cannot.
namespace {

// Gives the drive, or null with the reason set. nDrive is the drive asked for, which a "drive"
// line in the set-up may contradict.
std::unique_ptr<sim::SimulatedDrive> Opened(unsigned nDrive, const std::string& strSetUp,
                                            std::string* pstrReason) {
    return sim::SimulatedDrive::Open(nDrive, Parsed(strSetUp), pstrReason);
}

TEST(SimDrive, KeepsTheLogTheDiskAndTheResultOfEveryRequest) {
    harness::TempDir dir;
    std::string strReason;
    auto pDrive = Opened(1,
                         "log " + (dir / "log") + "\nsave " + (dir / "disk") + "\nresult " +
                             (dir / "result") + "\nfault 2 0 4 0x1000\n",
                         &strReason);
    ASSERT_NE(pDrive, nullptr) << strReason;
    EXPECT_EQ(harness::ReadFile(dir / "disk").size(),
              disk::SAM_IMAGE_BYTES); // the disk at the start
    unsigned char buffer[disk::SAM_SECTOR_BYTES];
    memset(buffer, 0xAA, sizeof buffer);
    disk::SectorRequest request{1, 0, 2, 4, 1, buffer};
    // The reset names the faulty sector but takes no word from its plan: the first write still
    // gets 0x1000, and the second succeeds.
    EXPECT_EQ(disk::_bios_disk(*pDrive, disk::DISK_RESET, &request).Word(), 0x0000);
    EXPECT_EQ(disk::_bios_disk(*pDrive, disk::DISK_WRITE, &request).Word(), 0x1000);
    EXPECT_EQ(disk::_bios_disk(*pDrive, disk::DISK_WRITE, &request).Word(), 0x0001);
    EXPECT_EQ(pDrive->Breakdown(), nullptr);

    std::string strLog = harness::ReadFile(dir / "log");
    // A reset takes no modelled time, so the clock still reads 0.
    EXPECT_EQ(strLog.substr(0, strLog.find('\n')),
              "RESET drive=1 head=0 track=2 sector=4 count=1 status=0x0000 end_us=0");
    EXPECT_NE(strLog.find("\nWRITE drive=1 head=0 track=2 sector=4 count=1 status=0x1000 "),
              std::string::npos);
    EXPECT_EQ(std::count(strLog.begin(), strLog.end(), '\n'), 3);
    // Read while the drive is still open: the disk is saved as requests are made, not when the
    // drive is closed.
    EXPECT_EQ(
        harness::ReadFile(dir / "disk").substr(disk::SectorOffset(2, 0, 4), disk::SAM_SECTOR_BYTES),
        std::string(disk::SAM_SECTOR_BYTES, '\xAA'));
    EXPECT_EQ(
        harness::ReadFile(dir / "result").rfind("resets 1\nreads 0\nwrites 2\nduration_us ", 0),
        0u);

    // Given back, it answers nothing and writes nothing more.
    pDrive->GiveBack();
    // A request for another drive is also answered 0x8000, so the number must be right for this to
    // show that the drive was given back.
    request.drive = 1;
    EXPECT_EQ(disk::_bios_disk(*pDrive, disk::DISK_READ, &request).Word(), 0x8000);
    EXPECT_EQ(harness::ReadFile(dir / "log"), strLog);
}

// The disk services answer a request the drive could not take as a PC's
// do, and the drive never sees it: it is not in the log.
TEST(SimDrive, RequestsOffTheDiskOrForAnotherDriveAreAnsweredWithoutReachingIt) {
    harness::TempDir dir;
    std::string strReason;
    auto pDrive = Opened(1, "drive 1\nlog " + (dir / "log") + "\n", &strReason);
    ASSERT_NE(pDrive, nullptr) << strReason;
    unsigned char buffer[disk::SAM_SECTOR_BYTES];
    struct {
        unsigned nFunction;
        disk::SectorRequest request;
        // A track past 79 gives 0x4000 and a sector outside 1 to 10 gives 0x0400. A bad head, a
        // count of 2, a null buffer or an unknown function gives 0x0100, and another drive's
        // number 0x8000, even for a reset.
        uint16_t nWord;
    } cases[] = {
        {disk::DISK_READ, {1, 0, 80, 1, 1, buffer}, 0x4000},
        {disk::DISK_WRITE, {1, 0, 0, 11, 1, buffer}, 0x0400},
        {disk::DISK_READ, {1, 0, 0, 0, 1, buffer}, 0x0400},
        {disk::DISK_READ, {1, 2, 0, 1, 1, buffer}, 0x0100},
        {disk::DISK_READ, {1, 0, 0, 1, 2, buffer}, 0x0100},
        {disk::DISK_READ, {1, 0, 0, 1, 1, nullptr}, 0x0100},
        {0x05, {1, 0, 0, 1, 1, buffer}, 0x0100},
        {disk::DISK_READ, {0, 0, 0, 1, 1, buffer}, 0x8000},
        {disk::DISK_RESET, {0, 0, 0, 1, 1, buffer}, 0x8000},
    };
    for (auto& c : cases) {
        EXPECT_EQ(disk::_bios_disk(*pDrive, c.nFunction, &c.request).Word(), c.nWord)
            << c.nFunction << " " << c.request.drive << " " << c.request.head << " "
            << c.request.track << " " << c.request.sector << " " << c.request.nsectors;
    }
    EXPECT_EQ(harness::ReadFile(dir / "log"), "");
}

// On the wall clock a request that comes late finds the disk turned on: it
// waits for its sector to come round, and ends when that has passed.
TEST(SimDrive, ARealTimeDriveTurnsWhileTheProgramIsAway) {
    harness::TempDir dir;
    std::string strReason;
    auto pDrive = Opened(0, "real-time\nlog " + (dir / "log") + "\n", &strReason);
    ASSERT_NE(pDrive, nullptr) << strReason;
    unsigned char buffer[disk::SAM_SECTOR_BYTES];
    disk::SectorRequest request{0, 0, 0, 1, 1, buffer};
    usleep(50'000);
    EXPECT_EQ(disk::_bios_disk(*pDrive, disk::DISK_READ, &request).Word(), 0x0001);
    long long nEndUs = 0, nStartWallUs = 0, nEndWallUs = 0;
    // Stops at the first character that differs, so three numbers read also proves the text up to
    // the last of them, status included. The times below mean nothing otherwise, hence ASSERT.
    ASSERT_EQ(sscanf(harness::ReadFile(dir / "log").c_str(),
                     "READ drive=0 head=0 track=0 sector=1 count=1 status=0x0001 end_us=%lld "
                     "wall_us=%lld-%lld",
                     &nEndUs, &nStartWallUs, &nEndWallUs),
              3);
    EXPECT_GE(nStartWallUs, 50'000);
    // Sector 1 passes at every whole revolution of 200 ms; its data end 1 ms
    // before the next sector's slot.
    long long nTurnUs = (nStartWallUs + 199'999) / 200'000 * 200'000;
    // The start is rounded up to a whole turn: a request at 50,120 us waits for the turn at
    // 200,000 and ends at 219,000. One that starts exactly on a turn does not wait.
    EXPECT_EQ(nEndUs, nTurnUs + 19'000);
    // The modelled end is a promise about real time too: the request does not return before the
    // wall clock has reached it.
    EXPECT_GE(nEndWallUs, nEndUs);
}

TEST(SimDrive, ARecordThatCannotBeKeptBreaksTheDriveDown) {
    std::string strReason;
    // /dev/full opens like any file but fails each write for want of space, so the drive opens and
    // breaks down only when it logs a request.
    auto pDrive = Opened(0, "log /dev/full\n", &strReason);
    ASSERT_NE(pDrive, nullptr) << strReason;
    unsigned char buffer[disk::SAM_SECTOR_BYTES];
    disk::SectorRequest request{0, 0, 0, 1, 1, buffer};
    // The status word is not looked at: a record that cannot be kept is told through Breakdown.
    disk::_bios_disk(*pDrive, disk::DISK_READ, &request);
    ASSERT_NE(pDrive->Breakdown(), nullptr);
    EXPECT_STREQ(pDrive->Breakdown(), "tolvex: cannot write /dev/full: No space left on device");
}

TEST(SimDrive, OpeningFailsWithTheReason) {
    harness::TempDir dir;
    // Nine bytes, the number the reason below must give; a whole image is 80 tracks of 2 heads, 10
    // sectors and 512 bytes, 819,200 in all.
    harness::WriteFile(dir / "short.dsk", "too short");
    struct Case {
        unsigned nDrive;
        std::string strSetUp;
        std::string strReason;
    } cases[] = {
        {0, "absent\n",
         "There is no floppy drive A: on this computer (simulated drive). Check the drive "
         "letter."},
        {1, "drive 0\n",
         "There is no floppy drive B: on this computer (simulated drive). Check the drive "
         "letter."},
        {0, "image " + (dir / "none.dsk") + "\n",
         "Simulated drive A: cannot read the disk image " + (dir / "none.dsk") +
             ": No such file or directory"},
        {0, "image " + (dir / "short.dsk") + "\n",
         "Simulated drive A: the disk image " + (dir / "short.dsk") + " holds 9 bytes, not 819200"},
        {1, "log " + (dir / "no/log") + "\n",
         "Simulated drive B: cannot write the request log " + (dir / "no/log") +
             ": No such file or directory"},
    };
    for (const Case& c : cases) {
        // Names the set-up in a failure of either check below, since the reasons alone do not
        // always tell the cases apart.
        SCOPED_TRACE(c.strSetUp);
        std::string strReason;
        EXPECT_EQ(Opened(c.nDrive, c.strSetUp, &strReason), nullptr);
        EXPECT_EQ(strReason, c.strReason);
    }
}

} // namespace
