// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A rescue over several runs on a simulated drive: a read with failed
// sectors leaves the sector map beside the image, and the same command again
// reads only the sectors the image lacks into it, after checking that the
// drive holds the same disk; every way out of such a run keeps every sector
// that is good; a map that cannot be trusted is not used.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "harness/pty.h"

namespace {

using harness::NamedDisk;
using harness::ReadFile;
using harness::WriteFile;

constexpr size_t SECTOR_BYTES = 512;

size_t Offset(int track, int head, int sector) {
    return static_cast<size_t>(((track * 2 + head) * 10 + sector - 1)) * SECTOR_BYTES;
}

const std::string FILL_QUESTION = "Read only those into it? (Y/N)";
const std::string OVERWRITE = "Destination .dsk file already exists. Overwrite? (Y/N)";

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A scratch directory with the drive's set-up file, its request log, and the
// image file copy.dsk with its map.
struct Scene {
    harness::TempDir dir;
    std::string config = dir / "drive.conf";
    std::string log = dir / "requests.log";
    std::string image = dir / "copy.dsk";
    std::string map = dir / "copy.dsk.map";

    // A new set-up, and a new request log.
    void SetUp(const std::string& lines) {
        unlink(log.c_str());
        WriteFile(config, lines + "log " + log + "\n");
    }
    harness::PtyOptions Options() const {
        return {.cwd = dir.Path(), .env = harness::SimulatedDrives(config)};
    }
    harness::RunResult Run(std::string_view input = {}) {
        return harness::Run({TOLVEX_PATH, "a:", "copy.dsk"}, input, Options(), 60000);
    }
    // The places of the drive's reads, "3/0/6", in order.
    std::vector<std::string> Reads() const {
        std::vector<std::string> reads;
        const std::string text = ReadFile(log);
        size_t start = 0, end;
        while ((end = text.find('\n', start)) != std::string::npos) {
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (line.rfind("READ ", 0) != 0) {
                continue;
            }
            auto field = [&line](const std::string& name) {
                size_t at = line.find(" " + name + "=") + name.size() + 2;
                return line.substr(at, line.find(' ', at) - at);
            };
            reads.push_back(field("track") + "/" + field("head") + "/" + field("sector"));
        }
        return reads;
    }
    // The places the map's check lines name.
    std::vector<std::string> Checks() const {
        std::vector<std::string> checks;
        const std::string text = ReadFile(map);
        size_t at = 0;
        while ((at = text.find("\ncheck ", at)) != std::string::npos) {
            at += 7;
            checks.push_back(text.substr(at, text.find(' ', at) - at));
        }
        return checks;
    }
};

// The runs of one rescue, one after another: each step's set-up, the keys
// it is given, and what must come of it.
TEST(Rescue, EachRunReadsOnlyTheSectorsTheImageLacksUntilItIsWhole) {
    struct Step {
        const char* name;
        std::string setUp;
        std::string input;
        int missing; // the question names them (0: a first read, no question)
        int exitCode;
        std::vector<std::string> fills;    // after the check, the reads: the sectors missing
        std::vector<std::string> mapLines; // the map holds them (none: no map)
        std::string err;                   // standard error
    } steps[] = {
        {"the first read leaves the map",
         "fault 3 0 6 0x0400 ...\nfault 9 1 2 0x1000 ...\nfault 42 1 5 0x0400 ...\n",
         "",
         0,
         2,
         {},
         {"\nrun 1 ", " A: sim ", "\nsectors 3/0/6 3/0/6 failed status=0x04 tries=9\n",
          "\nsectors 9/1/2 9/1/2 failed status=0x10 tries=9\n",
          "\nsectors 42/1/5 42/1/5 failed status=0x04 tries=9\n",
          "\nsectors 42/1/6 79/1/10 good run=1\n"},
         "3 sectors failed (track/side/sector): 3/0/6, 9/1/2, 42/1/5\n"},
        {"a second read takes two of them",
         "fault 3 0 6 0x1000 0x1000 ok\nfault 9 1 2 0x1000 ...\n",
         "y",
         3,
         2,
         {"3/0/6", "3/0/6", "3/0/6", "9/1/2", "9/1/2", "9/1/2", "9/1/2", "9/1/2", "9/1/2", "9/1/2",
          "9/1/2", "9/1/2", "42/1/5"},
         {"\nrun 1 ", "\nrun 2 ", "\nsectors 3/0/6 3/0/6 good run=2\n",
          "\nsectors 9/1/2 9/1/2 failed status=0x10 tries=9\n",
          "\nsectors 42/1/5 42/1/5 good run=2\n"},
         "1 sector failed (track/side/sector): 9/1/2\n"},
        {"a third read takes the last and removes the map", "", "y", 1, 0, {"9/1/2"}, {}, ""},
    };
    Scene scene;
    std::string firstRead;
    std::vector<std::string> checks;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        scene.SetUp(step.setUp);
        harness::RunResult r = scene.Run(step.input);
        EXPECT_EQ(r.status.code, step.exitCode) << r.status << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, step.err);
        std::vector<std::string> reads = scene.Reads();
        if (step.missing == 0) {
            EXPECT_EQ(reads.size(), 1600u + 3u * 8u);
            EXPECT_EQ(r.out.find(FILL_QUESTION), std::string::npos);
            firstRead = ReadFile(scene.image);
        } else {
            // The question names how many, and no other question comes.
            EXPECT_NE(r.out.find("Destination .dsk file lacks " + std::to_string(step.missing) +
                                 (step.missing == 1 ? " sector" : " sectors") +
                                 " of an earlier read.\n" + FILL_QUESTION),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find(OVERWRITE), std::string::npos) << r.out;
            // The check sectors, then the missing ones in the visiting order:
            // no good sector is asked for.
            std::vector<std::string> expected = checks;
            expected.insert(expected.end(), step.fills.begin(), step.fills.end());
            EXPECT_EQ(reads, expected);
        }
        if (step.mapLines.empty()) {
            EXPECT_FALSE(Exists(scene.map));
        } else {
            const std::string map = ReadFile(scene.map);
            for (const std::string& line : step.mapLines) {
                EXPECT_NE(map.find(line), std::string::npos) << line << " in\n" << map;
            }
            checks = scene.Checks();
            EXPECT_EQ(checks.size(), 5u) << map;
        }
    }
    EXPECT_TRUE(ReadFile(scene.image) == NamedDisk());
    // The first read's holes were the drive's leavings, not the disk's.
    EXPECT_FALSE(firstRead == NamedDisk());
}

// The map of a first read with two failed sectors, and the image it left.
struct Rescued {
    Scene scene;
    std::string image, map;
    Rescued() {
        scene.SetUp("fault 3 0 6 0x0400 ...\nfault 9 1 2 0x1000 ...\n");
        EXPECT_EQ(scene.Run().status.code, 2);
        Keep();
    }
    // What the files hold now.
    void Keep() {
        image = ReadFile(scene.image);
        struct stat st {};
        bMapIsDirectory = stat(scene.map.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        map = bMapIsDirectory ? "" : ReadFile(scene.map);
    }
    void ExpectUntouched() const {
        EXPECT_TRUE(ReadFile(scene.image) == image);
        if (!bMapIsDirectory) {
            EXPECT_EQ(ReadFile(scene.map), map);
        }
    }
    bool bMapIsDirectory = false;
};

// Another disk in the drive is found before anything is stored: the image
// and its map stay as they were.
TEST(Rescue, AnotherDiskIsRefusedWithNothingStored) {
    struct Case {
        const char* name;
        std::string setUp;
        std::string shown;
        size_t maxReads; // of the check
    } cases[] = {
        {"another disk", "image other.dsk\n", "another disk is in the drive: sector 0/0/1 differs",
         1},
        {"the same disk but for one check sector", "image almost.dsk\n",
         "another disk is in the drive: sector ", 5},
        {"no check sector reads", "fault * * * 0x1000 ...\n",
         "the disk cannot be checked: no check sector read", 5 * 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rescued rescued;
        Scene& scene = rescued.scene;
        std::string other = NamedDisk();
        for (size_t i = 0; i < other.size(); i += 97) {
            other[i] = static_cast<char>(other[i] ^ 0x5A);
        }
        WriteFile(scene.dir / "other.dsk", other);
        // One byte of the last check sector changed.
        const std::vector<std::string> checks = scene.Checks();
        ASSERT_EQ(checks.size(), 5u);
        int t, h, s;
        ASSERT_EQ(sscanf(checks.back().c_str(), "%d/%d/%d", &t, &h, &s), 3);
        std::string almost = NamedDisk();
        almost[Offset(t, h, s) + 100] ^= 1;
        WriteFile(scene.dir / "almost.dsk", almost);

        scene.SetUp(c.setUp);
        harness::RunResult r = scene.Run("y");
        EXPECT_EQ(r.status.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("nothing stored"), std::string::npos) << r.out;
        EXPECT_LE(scene.Reads().size(), c.maxReads);
        rescued.ExpectUntouched();
    }
}

// A map that is not sound, or does not belong to the image beside it, is
// said to be unused, and the question of a plain read follows: no answers
// it and leaves both files as they were.
TEST(Rescue, AMapThatCannotBeTrustedIsNotUsed) {
    struct Case {
        const char* name;
        void (*spoil)(Rescued& rescued);
        std::string shown;
    } cases[] = {
        {"a map of another form",
         [](Rescued& r) { WriteFile(r.scene.map, "some notes\nof mine\n"); },
         "is not used: line 1: it does not start with \"tolvex sector map 1\""},
        {"a map cut short",
         [](Rescued& r) { WriteFile(r.scene.map, r.map.substr(0, r.map.size() / 2)); },
         "is not used: line "},
        {"an image changed in a good sector",
         [](Rescued& r) {
             std::string image = r.image;
             image[Offset(50, 1, 1) + 3] ^= 1;
             WriteFile(r.scene.image, image);
         },
         "does not belong to copy.dsk (the image's good sectors do not have the checksum"},
        {"the map of another image",
         [](Rescued& r) { WriteFile(r.scene.image, std::string(819200, '\xE5')); },
         "does not belong to copy.dsk"},
        {"an image that is not whole",
         [](Rescued& r) { WriteFile(r.scene.image, r.image.substr(0, 409600)); },
         "is not used: copy.dsk: 409600 bytes; a SAM Coupe disk image has 819200"},
        {"a directory for a map",
         [](Rescued& r) {
             ASSERT_EQ(unlink(r.scene.map.c_str()), 0);
             ASSERT_EQ(mkdir(r.scene.map.c_str(), 0755), 0);
         },
         "is not used: it is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rescued rescued;
        c.spoil(rescued);
        rescued.Keep();
        rescued.scene.SetUp("");
        harness::RunResult r = rescued.scene.Run("n");
        EXPECT_EQ(r.status.code, 1) << r.out << r.err;
        const size_t shown = r.out.find("The sector map copy.dsk.map " + std::string());
        // The reason is cut between words to fit the screen's rows.
        std::string said = r.out;
        std::replace(said.begin(), said.end(), '\n', ' ');
        EXPECT_NE(said.find(c.shown), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(FILL_QUESTION), std::string::npos) << r.out;
        EXPECT_GT(r.out.find(OVERWRITE), shown) << r.out;
        EXPECT_TRUE(rescued.scene.Reads().empty()) << "the drive was not opened";
        rescued.ExpectUntouched();
    }
}

const std::string TIMEOUT_PROMPT = "timeout error. check disk in drive and press any key";

// Sector 3/0/6 as the disk holds it, where the first read left its own.
std::string WithSector(const std::string& image, int track, int head, int sector) {
    std::string with = image;
    const size_t at = Offset(track, head, sector);
    with.replace(at, SECTOR_BYTES, NamedDisk().substr(at, SECTOR_BYTES));
    return with;
}

// A run that fills the image is stopped after it has read 3/0/6 good, at
// 9/1/2: however it ends, the image keeps every sector good before and
// 3/0/6, its map says so, and the next run reads only what is still missing.
TEST(Rescue, EveryWayOutOfAFillRunKeepsEveryGoodSector) {
    enum class Way { Key, Signal, Keys, FullDisk };
    struct Case {
        const char* name;
        Way way;
        int signal;
        std::string setUp; // the fill run's drive
        int exitCode;      // unless it dies of the signal
        std::string shown;
    } cases[] = {
        {"Ctrl-C at a prompt", Way::Key, SIGINT, "fault 9 1 2 0x8000 ...\n", 0,
         "copy.dsk keeps every sector saved into it; copy.dsk.map names those it lacks."},
        {"SIGTERM at a prompt", Way::Signal, SIGTERM, "fault 9 1 2 0x8000 ...\n", 0,
         "copy.dsk keeps every sector saved into it; copy.dsk.map names those it lacks."},
        {"SIGHUP at a prompt", Way::Signal, SIGHUP, "fault 9 1 2 0x8000 ...\n", 0,
         "copy.dsk keeps every sector saved into it"},
        {"the drive stops answering", Way::Keys, 0, "fault 9 1 2 0x8000 ...\n", 1,
         "Disk Drive / Controller not ready"},
        // The room for the image's second save is not there.
        {"a full disk", Way::FullDisk, 0, "", 1,
         "Could not write .dsk file copy.dsk: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rescued rescued;
        Scene& scene = rescued.scene;
        scene.SetUp(c.setUp);
        harness::ExitStatus status;
        std::string shown;
        if (c.way == Way::FullDisk) {
            if (access("/usr/bin/strace", X_OK) != 0) {
                GTEST_SKIP() << "strace is not installed";
            }
            harness::PtyOptions options = scene.Options();
            // A sanitized program's leak check cannot run under ptrace.
            options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
            harness::RunResult r = harness::Run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
                                                 "-e", "inject=fallocate:error=ENOSPC:when=4", "--",
                                                 TOLVEX_PATH, "a:", "copy.dsk"},
                                                "y", options, 60000);
            status = r.status;
            shown = r.out;
        } else {
            harness::Pty p({TOLVEX_PATH, "a:", "copy.dsk"}, scene.Options());
            ASSERT_TRUE(p.WaitForText(FILL_QUESTION));
            p.AnswerKey("y");
            ASSERT_TRUE(p.WaitForText(TIMEOUT_PROMPT));
            ASSERT_TRUE(p.WaitUntilReading());
            // The map shows every other sector done: the good ones from
            // the start, 3/0/6 once read.
            const std::string screen = p.Screen();
            auto count = [&screen](const std::string& cell) {
                size_t n = 0;
                for (size_t at = 0; (at = screen.find(cell, at)) != std::string::npos;
                     at += cell.size()) {
                    ++n;
                }
                return n;
            };
            EXPECT_EQ(count("\u25A0"), 1599u) << p.Dump();
            EXPECT_EQ(count("\u253C"), 0u) << p.Dump();
            if (c.way == Way::Key) {
                p.SendKey(harness::Key::CtrlC);
            } else if (c.way == Way::Signal) {
                p.Signal(c.signal);
            } else {
                for (int i = 0; i < 9 && p.Running(); ++i) {
                    ASSERT_TRUE(p.WaitUntilReading());
                    p.AnswerKey(harness::Key::Enter);
                    p.WaitForQuiet(50);
                }
            }
            status = p.Wait();
            shown = p.Output();
        }
        if (c.signal != 0) {
            EXPECT_EQ(status.signal, c.signal) << status;
        } else {
            EXPECT_EQ(status.code, c.exitCode) << status;
        }
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
        EXPECT_TRUE(ReadFile(scene.image) == WithSector(rescued.image, 3, 0, 6));
        const std::string map = ReadFile(scene.map);
        EXPECT_NE(map.find("\nsectors 3/0/6 3/0/6 good run=2\n"), std::string::npos) << map;
        EXPECT_NE(map.find("\nsectors 9/1/2 9/1/2 failed "), std::string::npos) << map;
        EXPECT_EQ(scene.dir.Names(), (std::vector<std::string>{"copy.dsk", "copy.dsk.map",
                                                               "drive.conf", "requests.log"}));

        // The next run takes up from there.
        scene.SetUp("");
        harness::RunResult r = scene.Run("y");
        EXPECT_EQ(r.status.code, 0) << r.out << r.err;
        EXPECT_EQ(scene.Reads().back(), "9/1/2");
        EXPECT_EQ(scene.Reads().size(), 6u);
        EXPECT_TRUE(ReadFile(scene.image) == NamedDisk());
    }
}

// A file that another program puts in the image's place while a fill run
// waits at a prompt, after its first save, is never replaced by the next
// save: the run ends with the reason, and that file stays as it is.
TEST(Rescue, AFilePutInTheImagesPlaceMeanwhileIsNotReplaced) {
    Rescued rescued;
    Scene& scene = rescued.scene;
    scene.SetUp("fault 9 1 2 0x8000\n");
    const std::string other = scene.dir / "other.dsk";
    WriteFile(other, std::string(819200, 'o'));
    harness::Pty p({TOLVEX_PATH, "a:", "copy.dsk"}, scene.Options());
    ASSERT_TRUE(p.WaitForText(FILL_QUESTION));
    p.AnswerKey("y");
    ASSERT_TRUE(p.WaitForText(TIMEOUT_PROMPT));
    ASSERT_TRUE(p.WaitUntilReading());
    // 3/0/6 has been read good and saved by now.
    EXPECT_TRUE(ReadFile(scene.image) == WithSector(rescued.image, 3, 0, 6));
    ASSERT_EQ(rename(other.c_str(), scene.image.c_str()), 0);
    p.AnswerKey(harness::Key::Enter);
    harness::ExitStatus status = p.Wait();
    EXPECT_EQ(status.code, 1) << status << "\n" << p.Dump();
    EXPECT_NE(p.Output().find("Could not write .dsk file copy.dsk: another file took its place"),
              std::string::npos)
        << p.Output();
    EXPECT_TRUE(ReadFile(scene.image) == std::string(819200, 'o'));
    EXPECT_EQ(scene.dir.Names(),
              (std::vector<std::string>{"copy.dsk", "copy.dsk.map", "drive.conf", "requests.log"}));
}

// An Extended DSK image is filled as a raw one is, and stays one: the
// sector read good takes its bytes, and the map goes.
TEST(Rescue, AnExtendedDskImageIsFilledInItsFormat) {
    Scene scene;
    scene.SetUp("fault 3 0 6 0x1000 ...\n");
    harness::RunResult r =
        harness::Run({TOLVEX_PATH, "a:", "copy.edsk"}, "", scene.Options(), 60000);
    EXPECT_EQ(r.status.code, 2) << r.out << r.err;
    const std::string sector = NamedDisk().substr(Offset(3, 0, 6), SECTOR_BYTES);
    std::string image = ReadFile(scene.dir / "copy.edsk");
    EXPECT_EQ(image.size(), 860416u);
    EXPECT_EQ(image.find(sector), std::string::npos);
    EXPECT_TRUE(Exists(scene.dir / "copy.edsk.map"));

    scene.SetUp("");
    r = harness::Run({TOLVEX_PATH, "a:", "copy.edsk"}, "y", scene.Options(), 60000);
    EXPECT_EQ(r.status.code, 0) << r.out << r.err;
    EXPECT_EQ(scene.Reads().back(), "3/0/6");
    image = ReadFile(scene.dir / "copy.edsk");
    EXPECT_EQ(image.size(), 860416u);
    EXPECT_NE(image.find(sector), std::string::npos);
    EXPECT_FALSE(Exists(scene.dir / "copy.edsk.map"));
}

} // namespace
