// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Whole copies by tolvex on a simulated drive, run as a script runs them (no
// terminal): the exit status, what goes to standard output, the image file's
// bytes, the simulated disk's bytes and the requests the drive received.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness/pty.h"

namespace {

using harness::WriteFile;

constexpr size_t IMAGE_BYTES = 819200;
constexpr size_t SECTOR_BYTES = 512;

size_t Offset(int track, int head, int sector) {
    return static_cast<size_t>(((track * 2 + head) * 10 + sector - 1)) * SECTOR_BYTES;
}

using harness::NamedDisk;

// Bytes unlike the named disk in every sector.
std::string SomeImage() {
    std::string image(IMAGE_BYTES, '\0');
    for (size_t i = 0; i < IMAGE_BYTES; ++i) {
        image[i] = static_cast<char>((i * 131 + i / 512 * 7) & 0xFF);
    }
    return image;
}

// The visiting order, worked out from the rules the user help gives: ten
// sectors per head pass, each s on from the last (the next free one when s
// shares a factor with 10), head 1 starting h after head 0, the next track t
// after head 1.
std::vector<std::string> VisitingOrder(int s, int h, int t) {
    std::vector<std::string> order;
    auto wrap = [](int n) { return n > 10 ? n - 10 : n; };
    int sector = 1;
    for (int track = 0; track < 80; ++track) {
        for (int head = 0; head < 2; ++head) {
            int first = sector;
            bool visited[11] = {};
            for (int i = 0; i < 10; ++i) {
                order.push_back("head=" + std::to_string(head) + " track=" + std::to_string(track) +
                                " sector=" + std::to_string(sector));
                visited[sector] = true;
                if (i < 9) {
                    sector = wrap(sector + s);
                    while ((s % 2 == 0 || s == 5) && visited[sector]) {
                        sector = sector % 10 + 1;
                    }
                }
            }
            sector = wrap(first + (head == 0 ? h : t));
        }
    }
    return order;
}

struct LogLine {
    std::string function; // RESET, READ, WRITE
    std::string drive;    // "drive=0"
    std::string place;    // "head=0 track=0 sector=1"
    std::string status;   // "status=0x0001"
};

std::vector<LogLine> ReadLog(const std::string& path) {
    std::vector<LogLine> lines;
    std::string text = harness::ReadFile(path);
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> words;
        size_t a = 0, b;
        while ((b = line.find(' ', a)) != std::string::npos) {
            words.push_back(line.substr(a, b - a));
            a = b + 1;
        }
        words.push_back(line.substr(a));
        if (words.size() < 8) {
            ADD_FAILURE() << "log line: " << line;
            continue;
        }
        lines.push_back({words[0], words[1], words[2] + " " + words[3] + " " + words[4], words[6]});
    }
    return lines;
}

// A scratch directory with the drive's set-up file in it.
struct Scene {
    harness::TempDir dir;
    std::string config = dir / "drive.conf";
    std::string log = dir / "requests.log";
    std::string disk = dir / "disk.dsk"; // the simulated disk after the run

    // Writes the set-up: the given lines, plus the request log and the disk file.
    void SetUp(const std::string& lines) {
        WriteFile(config, lines + "log " + log + "\nsave " + disk + "\n");
    }
    harness::RunResult Run(std::vector<std::string> args, std::string_view input = {}) {
        args.insert(args.begin(), TOLVEX_PATH);
        return harness::Run(args, input,
                            {.cwd = dir.Path(), .env = harness::SimulatedDrives(config)}, 60000);
    }
};

const std::string FINISHED = "F I N I S H E D";

// A disk read to a file and written back gives the same bytes, whatever
// the skip settings of either run; each run asks for every sector once, in
// the visiting order of its settings.
TEST(WholeRuns, ARoundTripKeepsEveryByteForEverySkipSetting) {
    struct Case {
        std::vector<std::string> options;
        int s, h, t;
    } cases[] = {
        {{}, 2, 1, 2},
        {{"-S", "1", "-H", "0", "-T", "0"}, 1, 0, 0},
        {{"-S", "3", "-H", "4", "-T", "5"}, 3, 4, 5},
        {{"-S", "5", "-H", "9", "-T", "9"}, 5, 9, 9},
        {{"-S", "9", "-H", "2", "-T", "0"}, 9, 2, 0},
    };
    const std::string disk = NamedDisk();
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& read = cases[n];
        const Case& write = cases[(n + 1) % std::size(cases)];
        SCOPED_TRACE("read with -S " + std::to_string(read.s) + " -H " + std::to_string(read.h) +
                     " -T " + std::to_string(read.t));
        Scene scene;
        scene.SetUp("");
        std::vector<std::string> args = read.options;
        args.push_back("a:");
        args.push_back("copy.dsk");
        harness::RunResult r = scene.Run(args);
        EXPECT_EQ(r.status.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(FINISHED), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        std::string image = harness::ReadFile(scene.dir / "copy.dsk");
        ASSERT_EQ(image.size(), IMAGE_BYTES);
        EXPECT_TRUE(image == disk);

        std::vector<LogLine> log = ReadLog(scene.log);
        std::vector<std::string> order = VisitingOrder(read.s, read.h, read.t);
        ASSERT_EQ(log.size(), 1 + order.size());
        EXPECT_EQ(log[0].function, "RESET");
        EXPECT_EQ(log[0].drive, "drive=0");
        for (size_t i = 0; i < order.size(); ++i) {
            ASSERT_EQ(log[1 + i].function + " " + log[1 + i].place, "READ " + order[i])
                << "request " << i + 1;
        }

        // Back onto a blank disk, with other settings.
        WriteFile(scene.dir / "blank.dsk", std::string(IMAGE_BYTES, '\xE5'));
        scene.SetUp("image " + (scene.dir / "blank.dsk") + "\n");
        args = write.options;
        args.push_back("-i");
        args.push_back("copy.dsk");
        args.push_back("-o");
        args.push_back("b:");
        r = scene.Run(args);
        EXPECT_EQ(r.status.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(FINISHED), std::string::npos) << r.out;
        EXPECT_TRUE(harness::ReadFile(scene.disk) == disk);
        log = ReadLog(scene.log);
        order = VisitingOrder(write.s, write.h, write.t);
        ASSERT_EQ(log.size(), 1 + order.size());
        EXPECT_EQ(log[0].function + " " + log[0].drive, "RESET drive=1");
        for (size_t i = 0; i < order.size(); ++i) {
            ASSERT_EQ(log[1 + i].function + " " + log[1 + i].drive + " " + log[1 + i].place,
                      "WRITE drive=1 " + order[i])
                << "request " << i + 1;
        }
    }
}

// A drive that is not there is reported before any sector is asked for;
// no image file is left behind, and the image to write stays as it was.
TEST(WholeRuns, AMissingDriveStopsTheRunBeforeThePass) {
    Scene scene;
    WriteFile(scene.config, "absent\nlog " + scene.log + "\n");
    harness::RunResult r = scene.Run({"a:", "new.dsk"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.out.find("There is no floppy drive A:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(FINISHED), std::string::npos) << r.out;
    EXPECT_EQ(scene.dir.Names(), std::vector<std::string>{"drive.conf"});

    const std::string image = SomeImage();
    WriteFile(scene.dir / "image.dsk", image);
    r = scene.Run({"image.dsk", "b:"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.out.find("There is no floppy drive B:"), std::string::npos) << r.out;
    EXPECT_TRUE(harness::ReadFile(scene.dir / "image.dsk") == image);
    EXPECT_EQ(scene.dir.Names(), (std::vector<std::string>{"drive.conf", "image.dsk"}));
}

// A pass that stops half-way (here: the drive times out on track 40 and no
// key can ever come, as in a script) ends with status 1. A read leaves no
// image file; a write leaves the disk with the sectors written so far.
TEST(WholeRuns, AStopMidPassLeavesWhatWasDoneSoFar) {
    Scene scene;
    scene.SetUp("fault 40 * * 0x8000 ...\n");
    harness::RunResult r = scene.Run({"a:", "new.dsk"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out.find(FINISHED), std::string::npos) << r.out;
    EXPECT_EQ(scene.dir.Names(),
              (std::vector<std::string>{"disk.dsk", "drive.conf", "requests.log"}));
    std::vector<LogLine> log = ReadLog(scene.log);
    ASSERT_EQ(log.size(), 1u + 800u + 1u);
    EXPECT_EQ(log.back().place + " " + log.back().status, "head=0 track=40 sector=1 status=0x8000");

    const std::string image = SomeImage();
    WriteFile(scene.dir / "image.dsk", image);
    r = scene.Run({"image.dsk", "a:"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out.find(FINISHED), std::string::npos) << r.out;
    std::string written = harness::ReadFile(scene.disk);
    ASSERT_EQ(written.size(), IMAGE_BYTES);
    const size_t half = Offset(40, 0, 1);
    EXPECT_TRUE(written.compare(0, half, image, 0, half) == 0);
    EXPECT_TRUE(written.compare(half, IMAGE_BYTES - half, NamedDisk(), half) == 0);
    EXPECT_TRUE(harness::ReadFile(scene.dir / "image.dsk") == image);
}

// Sectors that fail do not stop the run, but it does not end as a success:
// the finishing line, then the line that names the failed sectors, which
// also goes to standard error (a script sees no map), and status 2, in both
// directions. The image holds what the drive delivered.
TEST(WholeRuns, FailedSectorsEndTheRunWithStatus2AndAreNamed) {
    Scene scene;
    scene.SetUp("fault 10 1 * 0x1000 ...\nfailed-read fill 0xE5\nfault 3 0 7 0x0400 0x0400\n"
                "fault 79 1 10 0x0400 ...\n");
    harness::RunResult r = scene.Run({"a:", "copy.dsk"});
    const std::string failed =
        "11 sectors failed (track/side/sector): 10/1/1, 10/1/2, 10/1/3 and 8 more\n";
    EXPECT_EQ(r.status.code, 2) << r.out << r.err;
    EXPECT_NE(r.out.find(FINISHED + "  \u2588\n" + failed), std::string::npos) << r.out;
    // Standard error, for a script, names every one.
    EXPECT_EQ(r.err, "11 sectors failed (track/side/sector): 10/1/1, 10/1/2, 10/1/3, 10/1/4, "
                     "10/1/5, 10/1/6, 10/1/7, 10/1/8, 10/1/9, 10/1/10, 79/1/10\n");
    std::string image = harness::ReadFile(scene.dir / "copy.dsk");
    std::string expected = NamedDisk();
    expected.replace(Offset(10, 1, 1), 10 * SECTOR_BYTES, 10 * SECTOR_BYTES, '\xE5');
    expected.replace(Offset(79, 1, 10), SECTOR_BYTES, SECTOR_BYTES, '\xE5');
    EXPECT_TRUE(image == expected);
    EXPECT_EQ(ReadLog(scene.log).size(), 1u + 1600u + 11u * 8u + 2u);

    // Written back onto a disk with one sector that never takes a write.
    scene.SetUp("fault 42 1 5 0x0400 ...\n");
    r = scene.Run({"copy.dsk", "a:"});
    EXPECT_EQ(r.status.code, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "1 sector failed (track/side/sector): 42/1/5\n");
    EXPECT_NE(r.out.find(FINISHED), std::string::npos) << r.out;
}

} // namespace
