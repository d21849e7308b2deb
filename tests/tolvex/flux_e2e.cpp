// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The flux drives end to end: tolvex in a terminal with TOLVEX_DRIVE_A set
// to an SCP flux file or to the serial device of the Greaseweazle emulator.
// Whole disks read and written byte for byte at speeds from -10 % to +10 %
// with jitter, flux files of other tools' making, the emulator's planted
// faults with the map, the prompts and the requests that the passes'
// reaction table gives them, the refusals before the map, and the motor
// stopped, the drive deselected and the serial line given back at every way
// out.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "disk/greaseweazle/gw_harness.h"
#include "disk/mfm/mfm.h"
#include "disk/scp/scp.h"
#include "harness/pty.h"

namespace {

constexpr size_t IMAGE_BYTES = 819200;
constexpr size_t SECTOR_BYTES = 512;
const std::string FINISHED = "\u2588  F I N I S H E D  \u2588";
const std::string TIMEOUT_PROMPT =
    "\u2588 timeout error. check disk in drive and press any key \u2588";
const std::string PROTECT_PROMPT =
    "\u2588 please write-enable the floppy disk and press any key \u2588";
const std::string READ_ERROR = "\u2588 sector read error: retrying \u2588";
const std::string NOT_READY =
    "\u2588 Disk Drive / Controller not ready or Seriously Flawed Disk (tm) \u2588";
constexpr char32_t DONE = U'\u25A0';
constexpr char32_t FAILED = U'X';
constexpr char32_t NOT_REACHED = U'\u253C';
constexpr int TOP_ROW = 3; // the map's top row, below the banner and the announcement

using harness::NamedDisk;

std::string RandomImage(uint32_t nSeed) {
    std::mt19937 random(nSeed);
    std::string image(IMAGE_BYTES, '\0');
    for (char& c : image) {
        c = static_cast<char>(random() & 0xFF);
    }
    return image;
}

struct Sector {
    int track, head, sector;
};

size_t OffsetOf(const Sector& s) {
    return ((static_cast<size_t>(s.track) * 2 + s.head) * 10 + s.sector - 1) * SECTOR_BYTES;
}

// The image with the failed sectors' slots as a failed read leaves them.
std::string WithZeros(std::string image, const std::vector<Sector>& failed) {
    for (const Sector& s : failed) {
        image.replace(OffsetOf(s), SECTOR_BYTES, SECTOR_BYTES, '\0');
    }
    return image;
}

// Every cell of the map: failed for the sectors listed, done for the others.
// The line that names failed sectors, below the finishing line, scrolls the
// screen up one row.
void ExpectMap(harness::Pty& p, const std::vector<Sector>& failed) {
    const int nTop = failed.empty() ? TOP_ROW : TOP_ROW - 1;
    for (int t = 0; t < 80; ++t) {
        for (int h = 0; h < 2; ++h) {
            for (int s = 1; s <= 10; ++s) {
                bool bFailed = false;
                for (const Sector& f : failed) {
                    bFailed = bFailed || (f.track == t && f.head == h && f.sector == s);
                }
                char32_t c = p.Cell(s + t % 8 * 10, nTop + t / 8 + h * 10);
                if (c != (bFailed ? FAILED : DONE)) {
                    ADD_FAILURE() << "track " << t << " head " << h << " sector " << s << "\n"
                                  << p.Dump();
                    return;
                }
            }
        }
    }
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One run of tolvex with drive A: as named. Every prompt that comes is
// answered with a key (the first after a wait, when asked), and counted.
struct RunResult {
    harness::ExitStatus status;
    std::string screen;
    std::string output;
    int nTimeoutPrompts = 0;
    int nProtectPrompts = 0;
};

// strOverwrite: the key that answers the question before an existing file
// is replaced (none is asked for when empty).
RunResult RunTolvex(const std::string& strDir, std::vector<std::string> args,
                    const std::string& strDrive, int nHoldFirstPromptMs = 0,
                    harness::PtyOptions options = {}, const std::string& strOverwrite = "") {
    args.insert(args.begin(), TOLVEX_PATH);
    options.cwd = strDir;
    options.env.push_back("TOLVEX_DRIVE_A=" + strDrive);
    harness::Pty p(args, options);
    if (!strOverwrite.empty() && p.WaitForText("Overwrite? (Y/N)")) {
        p.AnswerKey(strOverwrite);
    }
    RunResult run;
    // Each prompt the program shows is written to the terminal once.
    auto count = [&](const std::string& strPrompt) {
        const std::string output = p.Output();
        int n = 0;
        for (size_t at = 0; (at = output.find(strPrompt, at)) != std::string::npos; ++at) {
            ++n;
        }
        return n;
    };
    int nAnswered = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (p.Running() && std::chrono::steady_clock::now() < deadline) {
        if (count(TIMEOUT_PROMPT) + count(PROTECT_PROMPT) <= nAnswered) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (nAnswered == 0 && nHoldFirstPromptMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(nHoldFirstPromptMs));
        }
        p.AnswerKey(harness::Key::Enter);
        ++nAnswered;
    }
    run.nTimeoutPrompts = count(TIMEOUT_PROMPT);
    run.nProtectPrompts = count(PROTECT_PROMPT);
    run.status = p.Wait(10000);
    run.screen = p.Screen();
    run.output = p.Output();
    return run;
}

// --- SCP flux files

// The flux of a disk as an SCP file: each side nRevolutions of the track,
// index-cued from the index or captured from some angle on (the first
// revolution then ends at the first index pulse), at a speed off by
// dSpeedPercent and with jitter.
struct FluxFileForm {
    unsigned nRevolutions = 1;
    bool bIndexCued = true;
    double dSpeedPercent = 0;
    double dJitterNs = 0;
    bool bPcLayout = false;
    int nMissingTrack = -1; // a track number the file does not hold
    // Sector 5 of every side has its data CRC wrong in the revolutions
    // before this one (index-cued files).
    unsigned nGoodFromRevolution = 0;
};

scp::Header FluxFileHeader(const FluxFileForm& form) {
    scp::Header header;
    header.fFlags =
        static_cast<uint8_t>((form.bIndexCued ? scp::FLAG_INDEX_CUED : 0) | scp::FLAG_OTHER_DEVICE);
    return header;
}

// One track of the file: random, the same generator track after track,
// gives the angle a capture that is not index-cued starts at.
scp::Track FluxTrack(const std::string& disk, const FluxFileForm& form, int nTrack,
                     std::mt19937& random) {
    const scp::Header image = FluxFileHeader(form);
    scp::Track out;
    const int c = nTrack / 2, h = nTrack % 2;
    std::span<const uint8_t> data(
        reinterpret_cast<const uint8_t*>(disk.data()) + static_cast<size_t>(nTrack) * 5120, 5120);
    mfm::TrackLayout layout =
        mfm::SamLayout(static_cast<uint8_t>(c), static_cast<uint8_t>(h), data);
    if (form.bPcLayout) {
        layout.nGap4a = 80;
        layout.bIndexMark = true;
        layout.nGap1 = 50;
        layout.nGap3 = 30;
    }
    const std::vector<uint8_t> track = mfm::EncodeTrack(layout).cells;
    layout.sectors[4].bBadDataCrc = true;
    const std::vector<uint8_t> badTrack = mfm::EncodeTrack(layout).cells;
    const size_t nStart = form.bIndexCued ? 0 : random() % track.size();
    mfm::FluxTiming timing;
    timing.dSampleHz = image.SampleHz();
    timing.dCellSeconds = mfm::CELL_SECONDS / (1 + form.dSpeedPercent / 100);
    timing.dJitterSeconds = form.dJitterNs * 1e-9;
    timing.nSeed = static_cast<uint32_t>(nTrack + 1);
    const double dCellTicks = timing.dCellSeconds * timing.dSampleHz;
    // The cells from the start to the end of the last revolution.
    const std::vector<uint8_t>& first = form.nGoodFromRevolution > 0 ? badTrack : track;
    std::vector<uint8_t> cells(first.begin() + static_cast<long>(nStart), first.end());
    for (unsigned n = 1; n < form.nRevolutions + (nStart > 0 ? 1 : 0); ++n) {
        const std::vector<uint8_t>& next = n < form.nGoodFromRevolution ? badTrack : track;
        cells.insert(cells.end(), next.begin(), next.end());
    }
    std::vector<uint32_t> flux = mfm::FluxFromCells(cells, timing);
    // Split at each index pulse: the track's start passing the head.
    double dAt = 0, dRevolutionStart = 0;
    uint64_t nAccounted = 0; // ticks of the revolution's flux so far
    size_t nNextIndexCell = track.size() - nStart;
    out.revolutions.emplace_back();
    for (uint32_t nInterval : flux) {
        dAt += nInterval;
        while (dAt > static_cast<double>(nNextIndexCell) * dCellTicks) {
            double dIndex = static_cast<double>(nNextIndexCell) * dCellTicks;
            out.revolutions.back().nIndexTicks =
                static_cast<uint32_t>(std::lround(dIndex - dRevolutionStart));
            out.revolutions.emplace_back();
            dRevolutionStart = dIndex;
            nAccounted = 0;
            nNextIndexCell += track.size();
        }
        // The first value of a revolution counts from its index pulse.
        uint64_t nFromStart = static_cast<uint64_t>(std::llround(dAt - dRevolutionStart));
        out.revolutions.back().flux.push_back(static_cast<uint32_t>(nFromStart - nAccounted));
        nAccounted = nFromStart;
    }
    out.revolutions.back().nIndexTicks = static_cast<uint32_t>(
        std::lround(static_cast<double>(nNextIndexCell) * dCellTicks - dRevolutionStart));
    if (out.revolutions.size() > form.nRevolutions) {
        out.revolutions.resize(form.nRevolutions);
    }
    return out;
}

scp::Image FluxFile(const std::string& disk, const FluxFileForm& form) {
    scp::Image image;
    static_cast<scp::Header&>(image) = FluxFileHeader(form);
    std::mt19937 random(7);
    for (int nTrack = 0; nTrack < 160; ++nTrack) {
        if (nTrack != form.nMissingTrack) {
            image.tracks[static_cast<size_t>(nTrack)] = FluxTrack(disk, form, nTrack, random);
        }
    }
    return image;
}

void WriteFluxFile(const std::string& strPath, const scp::Image& image) {
    std::vector<uint8_t> bytes = scp::Serialise(image);
    harness::WriteFile(strPath, std::string(bytes.begin(), bytes.end()));
}

// The file of Serialise(FluxFile(disk, form)), written a track at a time:
// a capture of many revolutions is not held.
void WriteFluxFile(const std::string& strPath, const std::string& disk, const FluxFileForm& form) {
    const scp::Header header = FluxFileHeader(form);
    std::vector<uint32_t> offsets(scp::MAX_TRACKS, 0);
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    std::size_t nAt = scp::HEADER_AND_TABLE_BYTES;
    out.write(std::string(nAt, '\0').data(), static_cast<std::streamsize>(nAt));
    uint32_t nSum = 0;
    std::mt19937 random(7);
    std::vector<uint8_t> bytes;
    for (int nTrack = 0; nTrack < 160; ++nTrack) {
        if (nTrack == form.nMissingTrack) {
            continue;
        }
        bytes.clear();
        scp::AppendTrack(bytes, nTrack, FluxTrack(disk, form, nTrack, random), form.nRevolutions);
        offsets[static_cast<size_t>(nTrack)] = static_cast<uint32_t>(nAt);
        nAt += bytes.size();
        nSum += scp::ByteSum(bytes);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<uint8_t> head = scp::HeaderBytes(header, form.nRevolutions, offsets);
    nSum += scp::ByteSum(std::span(head).subspan(0x10));
    for (int n = 0; n < 4; ++n) {
        head[scp::OFFSET_CHECKSUM + static_cast<size_t>(n)] = static_cast<uint8_t>(nSum >> (8 * n));
    }
    out.seekp(0);
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    ASSERT_TRUE(out.flush()) << strPath;
}

TEST(FluxFile, AnImageWrittenToAFluxFileReadsBackByteForByte) {
    harness::TempDir dir;
    const std::string image = RandomImage(15);
    harness::WriteFile(dir / "in.dsk", image);
    RunResult write = RunTolvex(dir.Path(), {"in.dsk", "a:"}, dir / "new.scp");
    ASSERT_EQ(write.status.code, 0) << write.screen;
    EXPECT_TRUE(Contains(write.screen, FINISHED));

    // An index-cued file, one revolution a side at 300 rpm, its checksum good.
    std::string bytes = harness::ReadFile(dir / "new.scp");
    scp::Image file;
    std::string strReason;
    ASSERT_TRUE(scp::Parse(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                           &file, &strReason))
        << strReason;
    EXPECT_TRUE(file.IsIndexCued());
    EXPECT_NE(bytes.substr(0x0C, 4), std::string(4, '\0')) << "the checksum is written";
    for (int nTrack = 0; nTrack < 160; ++nTrack) {
        ASSERT_EQ(file.tracks[static_cast<size_t>(nTrack)].revolutions.size(), 1u) << nTrack;
        EXPECT_EQ(file.tracks[static_cast<size_t>(nTrack)].revolutions[0].nIndexTicks, 8000000u);
    }
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.dsk", "new.scp"}));

    RunResult read = RunTolvex(dir.Path(), {"a:", "back.dsk"}, dir / "new.scp");
    ASSERT_EQ(read.status.code, 0) << read.screen;
    EXPECT_EQ(harness::ReadFile(dir / "back.dsk"), image);
}

TEST(FluxFile, CapturesOfEveryFormReadWhole) {
    const struct {
        const char* strName;
        FluxFileForm form;
        std::vector<Sector> failed;
    } cases[] = {
        {"one revolution, index-cued", {}, {}},
        {"five revolutions, 5 % fast, jitter",
         {.nRevolutions = 5, .dSpeedPercent = 5, .dJitterNs = 100},
         {}},
        {"three revolutions from any angle, not index-cued, 8 % slow",
         {.nRevolutions = 3, .bIndexCued = false, .dSpeedPercent = -8, .dJitterNs = 80},
         {}},
        {"twenty revolutions, a sector of every side good only in the last",
         {.nRevolutions = 20, .dJitterNs = 80, .nGoodFromRevolution = 19},
         {}},
        {"a PC tool's layout, with the index mark, 10 % slow",
         {.nRevolutions = 2, .dSpeedPercent = -10, .bPcLayout = true},
         {}},
        {"a missing track reads as no ID fields",
         {.nMissingTrack = 2 * 33 + 1},
         {{33, 1, 1},
          {33, 1, 2},
          {33, 1, 3},
          {33, 1, 4},
          {33, 1, 5},
          {33, 1, 6},
          {33, 1, 7},
          {33, 1, 8},
          {33, 1, 9},
          {33, 1, 10}}},
    };
    const std::string disk = RandomImage(42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        harness::TempDir dir;
        WriteFluxFile(dir / "dump.scp", disk, c.form);
        harness::Pty p({TOLVEX_PATH, "a:", "out.dsk"},
                       {.cwd = dir.Path(), .env = {"TOLVEX_DRIVE_A=" + (dir / "dump.scp")}});
        harness::ExitStatus status = p.Wait(60000);
        EXPECT_TRUE(status.exited) << status;
        EXPECT_TRUE(Contains(p.Screen(), FINISHED)) << p.Dump();
        ExpectMap(p, c.failed);
        EXPECT_EQ(harness::ReadFile(dir / "out.dsk"), WithZeros(disk, c.failed));
        EXPECT_EQ(Contains(p.Output(), READ_ERROR), !c.failed.empty());
        if (c.failed.empty()) {
            EXPECT_EQ(status.code, 0);
        }
    }
}

TEST(FluxFile, WhatCannotBeReadOrMadeIsRefusedBeforeTheMap) {
    const struct {
        const char* strName;
        std::vector<std::string> args;
        std::string strDrive; // DIR stands for the test's directory
        std::string strFile;  // put at DIR/dump.scp first, unless empty
        std::string strShown; // on the screen
    } cases[] = {
        {"a capture that is not there",
         {"a:", "out.dsk"},
         "DIR/none.scp",
         "",
         "There is no flux file DIR/none.scp for drive A: to read"},
        {"not an SCP file",
         {"a:", "out.dsk"},
         "DIR/dump.scp",
         "a text file with another name",
         "not an SCP flux file"},
        {"a damaged file", {"a:", "out.dsk"}, "DIR/dump.scp", "DAMAGED", "checksum is wrong"},
        {"a file to make in a directory that is not there",
         {"in.dsk", "a:"},
         "DIR/none/new.scp",
         "",
         "Cannot make the flux file DIR/none/new.scp for drive A:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        harness::TempDir dir;
        harness::WriteFile(dir / "in.dsk", NamedDisk());
        if (c.strFile == "DAMAGED") {
            std::vector<uint8_t> bytes = scp::Serialise(FluxFile(NamedDisk(), {}));
            bytes[bytes.size() / 2] ^= 0x40;
            harness::WriteFile(dir / "dump.scp", std::string(bytes.begin(), bytes.end()));
        } else if (!c.strFile.empty()) {
            harness::WriteFile(dir / "dump.scp", c.strFile);
        }
        auto fill = [&](std::string s) {
            for (size_t n; (n = s.find("DIR")) != std::string::npos;) {
                s.replace(n, 3, dir.Path());
            }
            return s;
        };
        std::vector<std::string> before = dir.Names();
        RunResult run = RunTolvex(dir.Path(), c.args, fill(c.strDrive));
        EXPECT_EQ(run.status.code, 1);
        std::string flowed = run.screen;
        for (char& ch : flowed) {
            ch = ch == '\n' ? ' ' : ch;
        }
        EXPECT_TRUE(Contains(flowed, fill(c.strShown))) << run.screen;
        EXPECT_FALSE(Contains(run.screen, "\u253C")) << "no map\n" << run.screen;
        EXPECT_EQ(dir.Names(), before);
    }
}

TEST(FluxFile, AFileThatCannotBeMadeEndsTheRunAndLeavesTheOldOneAsItWas) {
    harness::TempDir dir;
    harness::WriteFile(dir / "in.dsk", RandomImage(3));
    const std::string old = "an older flux file, kept byte for byte";
    harness::WriteFile(dir / "new.scp", old);
    // Room for the image to be read, none for a flux file of 12 MB.
    RunResult run = RunTolvex(dir.Path(), {"in.dsk", "a:"}, dir / "new.scp", 0,
                              {.fileSizeLimit = 2 << 20}, "y");
    EXPECT_EQ(run.status.code, 1);
    EXPECT_TRUE(Contains(run.output, "cannot make the flux file " + (dir / "new.scp")))
        << run.output;
    EXPECT_FALSE(Contains(run.screen, FINISHED));
    EXPECT_EQ(harness::ReadFile(dir / "new.scp"), old);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.dsk", "new.scp"}));
}

// Files made to cost: each is refused with its reason before the map, or
// read for what it indexes, within a memory limit that a whole read of a
// capture fits in many times over; none ends the program by a signal.
// AddressSanitizer cannot run under an address-space limit: there, the cases
// run without one.
TEST(FluxFile, HostileFilesCostNoMoreThanACaptureAndAreRefusedWithTheReason) {
    constexpr rlim_t ROOMY = rlim_t{512} << 20, TIGHT = rlim_t{16} << 20;
    constexpr uint64_t SPARSE_BYTES = uint64_t{2} << 30;
    // One track of one revolution: the flux given, the revolution 200 ms.
    auto oneTrack = [](std::vector<uint32_t> flux, uint32_t nIndexTicks = 8'000'000) {
        scp::Image image;
        image.tracks[0].revolutions.push_back({.nIndexTicks = nIndexTicks, .flux = flux});
        return scp::Serialise(image);
    };
    auto unchecked = [](std::vector<uint8_t> bytes) {
        std::fill(bytes.begin() + 0x0C, bytes.begin() + 0x10, 0);
        return bytes;
    };
    const std::vector<uint8_t> capture = scp::Serialise(FluxFile(NamedDisk(), {}));
    const struct {
        const char* strName;
        std::vector<uint8_t> bytes;
        uint64_t nSparseTo = 0; // the file made this long, with a hole after its bytes
        rlim_t nLimit = ROOMY;  // the program's address space
        int nExit = 1;
        const char* strShown; // on the screen
        // Instead of the bytes: a capture of the named disk, this many
        // revolutions a side, written a track at a time.
        unsigned nCaptureRevolutions = 0;
    } cases[] = {
        {"2 MB of one track's longest intervals",
         oneTrack(std::vector<uint32_t>(1'000'000, 65'535)), 0, ROOMY, 1,
         "track 0 has 1000000 flux values in one revolution: far more than a revolution holds"},
        {"a revolution whose flux claims minutes", oneTrack(std::vector<uint32_t>(50'000, 65'535)),
         0, ROOMY, 1,
         "track 0 claims 81.9 s of flux in one revolution, far more than a revolution takes "
         "(0.2 s at 300 rpm)"},
        {"a revolution that its header makes last minutes", oneTrack({300, 300}, 0xFFFFFFFF), 0,
         ROOMY, 1, "track 0 gives a revolution 107.4 s, far more than a revolution takes"},
        {"2 GiB, all but its first bytes a hole, and no signature", std::vector<uint8_t>(16, 0),
         SPARSE_BYTES, ROOMY, 1, "not an SCP flux file"},
        {"a whole capture followed by a 2 GiB hole, its checksum 0", unchecked(capture),
         SPARSE_BYTES, ROOMY, 0, "F I N I S H E D"},
        {"cut short after its header, its checksum 0",
         unchecked(std::vector<uint8_t>(capture.begin(), capture.begin() + 16)), 0, ROOMY, 1,
         "the SCP file ends inside its table of tracks"},
        {"a table without a track, its checksum 0",
         [&] {
             std::vector<uint8_t> b(capture.begin(), capture.begin() + 0x10 + 168 * 4);
             std::fill(b.begin() + 0x0C, b.end(), 0);
             return b;
         }(),
         0, ROOMY, 1, "the SCP file holds no track"},
        {"cut short in its last track, its checksum 0",
         unchecked(std::vector<uint8_t>(capture.begin(), capture.end() - 100)), 0, ROOMY, 1,
         "the SCP file ends inside the flux of track 159"},
        {"a track whose header lies past the end",
         [&] {
             std::vector<uint8_t> b = unchecked(capture);
             b[0x10 + 5 * 4 + 3] = 0x7F;
             return b;
         }(),
         0, ROOMY, 1, "the SCP file ends inside the header of track 5"},
        {"a sound capture of twenty revolutions a side, far more than the memory allowed",
         {},
         0,
         TIGHT,
         0,
         "F I N I S H E D",
         20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
#ifdef TOLVEX_SANITIZED
        const rlim_t nLimit = 0; // the sanitizers' shadow memory takes more
#else
        const rlim_t nLimit = c.nLimit;
#endif
        harness::TempDir dir;
        if (c.nCaptureRevolutions > 0) {
            WriteFluxFile(dir / "dump.scp", NamedDisk(), {.nRevolutions = c.nCaptureRevolutions});
        } else {
            harness::WriteFile(dir / "dump.scp", std::string(c.bytes.begin(), c.bytes.end()));
        }
        if (c.nSparseTo > 0) {
            std::filesystem::resize_file(dir / "dump.scp", c.nSparseTo);
        }
        const std::vector<std::string> before = dir.Names();
        RunResult run = RunTolvex(dir.Path(), {"a:", "out.dsk"}, dir / "dump.scp", 0,
                                  {.addressSpaceLimit = nLimit});
        EXPECT_TRUE(run.status.exited) << run.status << "\n" << run.screen;
        EXPECT_EQ(run.status.code, c.nExit) << run.screen;
        std::string flowed = run.screen;
        for (char& ch : flowed) {
            ch = ch == '\n' ? ' ' : ch;
        }
        EXPECT_TRUE(Contains(flowed, c.strShown)) << run.screen;
        if (c.nExit == 0) {
            EXPECT_EQ(harness::ReadFile(dir / "out.dsk"), NamedDisk());
        } else {
            EXPECT_FALSE(Contains(run.screen, "\u253C")) << "no map\n" << run.screen;
            EXPECT_EQ(dir.Names(), before);
        }
    }
}

// A flux file made over an existing one follows the image file's rules: a
// symbolic link stays and the file it leads to takes the capture, a file
// with several links is written in place (every name sees the capture), the
// permissions stay, and nothing else is left beside it.
TEST(FluxFile, AnExistingDestinationIsReplacedAsAnImageFileIs) {
    const struct {
        const char* strName;
        bool bSymlink;  // the drive's path is a symbolic link to the old file
        bool bHardLink; // the old file has a second name
    } cases[] = {
        {"a plain file", false, false},
        {"a symbolic link", true, false},
        {"a file with two links", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        harness::TempDir dir;
        harness::WriteFile(dir / "in.dsk", NamedDisk());
        const std::string old = "an older flux file";
        harness::WriteFile(dir / "old.scp", old);
        ASSERT_EQ(chmod((dir / "old.scp").c_str(), 0640), 0);
        std::vector<std::string> names = {"in.dsk", "old.scp"};
        std::string strDrive = dir / "old.scp";
        if (c.bSymlink) {
            std::filesystem::create_symlink("old.scp", dir / "link.scp");
            strDrive = dir / "link.scp";
            names.push_back("link.scp");
        }
        if (c.bHardLink) {
            std::filesystem::create_hard_link(dir / "old.scp", dir / "other.scp");
            names.push_back("other.scp");
        }
        std::sort(names.begin(), names.end());
        struct stat before {};
        ASSERT_EQ(stat((dir / "old.scp").c_str(), &before), 0);

        RunResult run = RunTolvex(dir.Path(), {"in.dsk", "a:"}, strDrive, 0, {}, "y");
        ASSERT_EQ(run.status.code, 0) << run.screen;
        EXPECT_EQ(dir.Names(), names) << "no temporary file is left";
        std::string bytes = harness::ReadFile(dir / "old.scp");
        scp::Image file;
        std::string strReason;
        EXPECT_TRUE(
            scp::Parse(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                       &file, &strReason))
            << strReason;
        struct stat after {};
        ASSERT_EQ(stat((dir / "old.scp").c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        if (c.bSymlink) {
            EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.scp"));
            EXPECT_EQ(std::filesystem::read_symlink(dir / "link.scp"), "old.scp");
        }
        if (c.bHardLink) {
            EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
            EXPECT_EQ(harness::ReadFile(dir / "other.scp"), bytes);
        }
    }
}

// An existing flux file as the destination is asked about as an existing
// image file is, before anything is read or written: no leaves it byte for
// byte and ends the run as no to that question does; a path through a
// symbolic link names the file it leads to; a new name is not asked about.
TEST(FluxFile, AnExistingDestinationIsAskedAboutBeforeAnythingIsRead) {
    const std::string strQuestion = "Destination flux file already exists. Overwrite? (Y/N)";
    const struct {
        const char* strName;
        const char* strDrive; // in the test's directory
        const char* strKey;   // the answer; nullptr: no question is asked
        int nExit;
        std::vector<std::string> shown; // in this order, each on a row of its own
    } cases[] = {
        {"no", "cap.scp", "n", 1, {"Attempting to copy from in.dsk to A:...", strQuestion, "No"}},
        {"yes", "cap.scp", "y", 0, {strQuestion, "Yes", FINISHED}},
        {"no, by a symbolic link",
         "link.scp",
         "n",
         1,
         {"DIR/link.scp leads through a symbolic link to DIR/cap.scp", strQuestion, "No"}},
        {"a new name", "new.scp", nullptr, 0, {FINISHED}},
    };
    const std::vector<uint8_t> capture = scp::Serialise(FluxFile(RandomImage(5), {}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        harness::TempDir dir;
        harness::WriteFile(dir / "in.dsk", NamedDisk());
        harness::WriteFile(dir / "cap.scp", std::string(capture.begin(), capture.end()));
        std::filesystem::create_symlink("cap.scp", dir / "link.scp");
        harness::Pty p({TOLVEX_PATH, "in.dsk", "a:"},
                       {.cwd = dir.Path(), .env = {"TOLVEX_DRIVE_A=" + (dir / c.strDrive)}});
        if (c.strKey != nullptr) {
            ASSERT_TRUE(p.WaitForText("Overwrite? (Y/N)")) << p.Dump();
            p.AnswerKey(c.strKey);
        }
        harness::ExitStatus status = p.Wait(60000);
        EXPECT_EQ(status.code, c.nExit) << status << "\n" << p.Dump();
        // The rows as one text: a line longer than a row goes on on the next.
        std::string screen = p.Screen();
        std::erase(screen, '\n');
        size_t nAt = 0;
        for (std::string text : c.shown) {
            for (size_t n; (n = text.find("DIR")) != std::string::npos;) {
                text.replace(n, 3, dir.Path());
            }
            nAt = screen.find(text, nAt);
            ASSERT_NE(nAt, std::string::npos) << "\"" << text << "\"\n" << p.Dump();
        }
        if (c.strKey == nullptr) {
            EXPECT_FALSE(Contains(screen, "Overwrite?")) << p.Dump();
        }
        const std::string bytes = harness::ReadFile(dir / "cap.scp");
        std::vector<std::string> names = {"cap.scp", "in.dsk", "link.scp"};
        if (c.nExit == 0 && std::string(c.strDrive) == "new.scp") {
            names.push_back("new.scp");
        }
        EXPECT_EQ(dir.Names(), names);
        if (c.nExit == 0 && std::string(c.strDrive) != "new.scp") {
            EXPECT_NE(bytes, std::string(capture.begin(), capture.end())) << "replaced";
        } else {
            EXPECT_TRUE(bytes == std::string(capture.begin(), capture.end())) << "byte for byte";
            EXPECT_FALSE(Contains(screen, "\u253C")) << "no map was drawn\n" << p.Dump();
        }
    }
}

// --- The Greaseweazle, through its emulator

// Captures of one disk, each missing other sectors, stack into one whole
// image, one run each; a capture of another disk is refused with nothing
// stored.
TEST(FluxFile, CapturesEachMissingOtherSectorsStackIntoAWholeImage) {
    harness::TempDir dir;
    const std::string disk = RandomImage(42);
    WriteFluxFile(dir / "first.scp", FluxFile(disk, {.nMissingTrack = 2 * 33 + 1}));
    WriteFluxFile(dir / "other.scp", FluxFile(RandomImage(43), {}));
    WriteFluxFile(dir / "second.scp", FluxFile(disk, {.nMissingTrack = 2 * 50}));
    std::vector<Sector> missing;
    for (int nSector = 1; nSector <= 10; ++nSector) {
        missing.push_back({33, 1, nSector});
    }
    const struct {
        const char* strCapture;
        const char* strAnswer; // to the question whether to read only what is missing
        int nExitCode;
        std::string strShown;
        std::string strImage; // the image file after the run
        bool bMap;            // beside it
    } steps[] = {
        {"first.scp", "", 2, "10 sectors failed", WithZeros(disk, missing), true},
        {"other.scp", "y", 1, "another disk is in the drive", WithZeros(disk, missing), true},
        {"second.scp", "y", 0, FINISHED, disk, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.strCapture);
        harness::Pty p({TOLVEX_PATH, "a:", "out.dsk"},
                       {.cwd = dir.Path(), .env = {"TOLVEX_DRIVE_A=" + (dir / step.strCapture)}});
        if (*step.strAnswer != '\0') {
            ASSERT_TRUE(p.WaitForText("Read only those into it? (Y/N)"));
            p.AnswerKey(step.strAnswer);
        }
        harness::ExitStatus status = p.Wait(60000);
        EXPECT_EQ(status.code, step.nExitCode) << status << p.Dump();
        EXPECT_TRUE(Contains(p.Screen(), step.strShown)) << p.Dump();
        EXPECT_TRUE(harness::ReadFile(dir / "out.dsk") == step.strImage);
        struct stat st;
        EXPECT_EQ(stat((dir / "out.dsk.map").c_str(), &st) == 0, step.bMap);
    }
}

TEST(Greaseweazle, WholeDisksReadAndWriteByteForByteAtEverySpeed) {
    // One read a side, and one write: a side read again means a sector
    // failed its first read (heavy jitter can cost a bit now and then), one
    // written again that its read-back found the last sector cut (a drive
    // whose speed wanders may turn faster by then than it was measured).
    const struct {
        const char* strSetup;
        int nMostAgain = 0; // sides read or written again, at most
    } cases[] = {
        {"speed -10\njitter 100\n"},
        {"speed -5\ndrift 2\n", 10},
        {"speed 0\n"},
        {"speed 5\njitter 150\n", 3},
        {"speed 10\njitter 100\ndrift 1\n", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strSetup);
        harness::TempDir dir;
        gwtest::Emulator emulator(c.strSetup);
        ASSERT_TRUE(emulator.Started());
        // The emulator's own disk first, then one written and read back.
        RunResult named = RunTolvex(dir.Path(), {"a:", "named.dsk"}, emulator.Path());
        ASSERT_EQ(named.status.code, 0) << named.screen;
        EXPECT_EQ(harness::ReadFile(dir / "named.dsk"), NamedDisk());
        EXPECT_GE(emulator.Result()["reads"], 160);
        EXPECT_LE(emulator.Result()["reads"], 160 + c.nMostAgain) << "one read a side";
        // Each read ends its stream once the side's sectors are all good, and
        // the change line is asked once a side.
        int nWhole = 0, nChangeLine = 0;
        for (const std::string& strLine : emulator.Log()) {
            nWhole += strLine.starts_with("ReadFlux") && !strLine.ends_with("ended=reset");
            nChangeLine += strLine.starts_with("GetPin [14 03 22]");
        }
        // (A read that started in a sector's ID field may need all of its
        // revolution and a sector: a few come to their end.)
        EXPECT_LE(nWhole, 40) << "reads not ended once all was good";
        EXPECT_LE(nChangeLine, 160 + 2 * c.nMostAgain + 1) << "the change line asked";

        const std::string image = RandomImage(static_cast<uint32_t>(std::strlen(c.strSetup)));
        harness::WriteFile(dir / "in.dsk", image);
        const std::size_t nLogged = emulator.Log().size();
        RunResult write = RunTolvex(dir.Path(), {"in.dsk", "a:"}, emulator.Path());
        ASSERT_EQ(write.status.code, 0) << write.screen;
        EXPECT_GE(emulator.Result()["writes"], 160);
        EXPECT_LE(emulator.Result()["writes"], 160 + c.nMostAgain) << "one write a side";
        // Each side written from wherever the disk was: one waits for the
        // index only when a sector right after the splice read back badly.
        const std::vector<std::string> log = emulator.Log();
        EXPECT_LE(std::count_if(log.begin() + static_cast<std::ptrdiff_t>(nLogged), log.end(),
                                [](const std::string& strLine) {
                                    return strLine.starts_with("WriteFlux [08 04 01 01]");
                                }),
                  c.nMostAgain);
        RunResult read = RunTolvex(dir.Path(), {"a:", "back.dsk"}, emulator.Path());
        ASSERT_EQ(read.status.code, 0) << read.screen;
        EXPECT_EQ(harness::ReadFile(dir / "back.dsk"), image);
    }
}

TEST(Greaseweazle, AWriteFromHereWhoseSpliceIsUnsoundIsWrittenFromTheIndex) {
    // A drive whose speed swings by 4 % within 0.4 s turns faster or slower
    // during a write than it did a moment before: the write's end lands
    // beyond the room left for its splice, and its read-back shows it. The
    // side is written again from the index at once; once three of the last
    // ten were, so is every side of the run.
    harness::TempDir dir;
    gwtest::Emulator emulator("drift 4 400\n");
    ASSERT_TRUE(emulator.Started());
    const std::string image = RandomImage(44);
    harness::WriteFile(dir / "in.dsk", image);
    RunResult write = RunTolvex(dir.Path(), {"in.dsk", "a:"}, emulator.Path());
    ASSERT_EQ(write.status.code, 0) << write.screen;
    // Each write from here: whether the next write was of its side from
    // the index.
    std::vector<bool> unsound;
    int nFromIndexAfter = 0;
    std::string strLast; // the last write: from here or not, and its side
    for (const std::string& strLine : emulator.Log()) {
        if (!strLine.starts_with("WriteFlux")) {
            continue;
        }
        const bool bFromHere = strLine.starts_with("WriteFlux [08 04 00 00]");
        const std::string strSide =
            strLine.substr(strLine.find("cyl="), strLine.find(" status=") - strLine.find("cyl="));
        if (!bFromHere && strLast == "here " + strSide) {
            unsound.back() = true;
        }
        if (bFromHere) {
            unsound.push_back(false);
            nFromIndexAfter = 0;
        } else {
            ++nFromIndexAfter;
        }
        strLast = (bFromHere ? "here " : "index ") + strSide;
    }
    ASSERT_GE(unsound.size(), 3u);
    EXPECT_TRUE(unsound.back()) << "the writes from here end at an unsound splice";
    EXPECT_EQ(std::count(unsound.end() - std::min<std::ptrdiff_t>(10, std::ssize(unsound)),
                         unsound.end(), true),
              3)
        << "three of the last ten";
    EXPECT_GT(nFromIndexAfter, 20) << "and the run goes on from the index";
    RunResult read = RunTolvex(dir.Path(), {"a:", "back.dsk"}, emulator.Path());
    ASSERT_EQ(read.status.code, 0) << read.screen;
    EXPECT_EQ(harness::ReadFile(dir / "back.dsk"), image);
}

TEST(Greaseweazle, DisksOfOtherToolsLayoutsRead) {
    for (const char* strLayout : {"layout pc\nspeed -4\n", "layout emulator\nspeed 6\n"}) {
        SCOPED_TRACE(strLayout);
        harness::TempDir dir;
        const std::string image = RandomImage(9);
        harness::WriteFile(dir / "disk.dsk", image);
        gwtest::Emulator emulator(std::string(strLayout) + "jitter 80\nimage " +
                                  (dir / "disk.dsk"));
        ASSERT_TRUE(emulator.Started());
        RunResult read = RunTolvex(dir.Path(), {"a:", "out.dsk"}, emulator.Path());
        ASSERT_EQ(read.status.code, 0) << read.screen;
        EXPECT_EQ(harness::ReadFile(dir / "out.dsk"), image);
    }
}

// The emulator's planted faults, one run each: what the map, the prompts
// and the status line show, and what the image gets.
struct FaultCase {
    const char* strName;
    std::string strSetup;
    bool bWrite = false;
    int nTimeoutPrompts = 0;     // each answered with a key as it comes
    int nMoreTimeoutPrompts = 0; // and up to this many more (a disk inserted some time on)
    int nProtectPrompts = 0;
    int nHoldFirstPromptMs = 0;
    std::vector<Sector> failed;
    // Of them, those answered 10h (their data never with a good CRC): the
    // slot holds the drive's best guess, not zeros.
    std::vector<Sector> guessed;
    bool bReadError = false; // the read error was shown
    int nExitCode = 0;
    std::string strShown;                 // also on the screen at the end
    std::map<std::string, double> result; // in the emulator's result file
    int nMostReads = 0;                   // reads the device got at most (0: not counted)
};

std::vector<Sector> Side(int nTrack, int nHead) {
    std::vector<Sector> side;
    for (int s = 1; s <= 10; ++s) {
        side.push_back({nTrack, nHead, s});
    }
    return side;
}

TEST(Greaseweazle, PlantedFaultsGetWhatTheReactionTableSays) {
    const FaultCase cases[] = {
        {.strName = "a sector's data bad on every revolution",
         .strSetup = "bad-data 3 0 5\n",
         .failed = {{3, 0, 5}},
         .guessed = {{3, 0, 5}},
         .bReadError = true,
         .nMostReads = 165},
        {.strName = "a sector's data bad on its first two passes: a retry reads it",
         .strSetup = "bad-data 3 0 5 2\n",
         .bReadError = true},
        {.strName = "weak bits",
         .strSetup = "weak 7 1 4\n",
         .failed = {{7, 1, 4}},
         .guessed = {{7, 1, 4}},
         .bReadError = true,
         .nMostReads = 165},
        {.strName = "a missing ID field",
         .strSetup = "no-id 10 0 3\n",
         .failed = {{10, 0, 3}},
         .bReadError = true},
        {.strName = "a missing data field",
         .strSetup = "no-data 10 1 8\n",
         .failed = {{10, 1, 8}},
         .bReadError = true},
        {.strName = "an unformatted track side",
         .strSetup = "unformatted 20 1\n",
         .failed = Side(20, 1),
         .bReadError = true,
         .nMostReads = 161},
        {.strName = "noise where a track side should be",
         .strSetup = "unformatted 21 0 noise\n",
         .failed = Side(21, 0),
         .bReadError = true,
         .nMostReads = 161},
        {.strName = "no disk, then one inserted",
         .strSetup = "insert-after 30 commands\n",
         .nTimeoutPrompts = 1,
         .nMoreTimeoutPrompts = 7},
        {.strName = "no disk at all: the drive is not ready",
         .strSetup = "nodisk\n",
         .nTimeoutPrompts = 8,
         .nExitCode = 1,
         .strShown = NOT_READY},
        {.strName = "write-protected for two writes, then the tab slid",
         .strSetup = "protected 2\n",
         .bWrite = true,
         .nProtectPrompts = 2},
        {.strName = "a sector bad on the disk reads back good once it is written",
         .strSetup = "bad-data 3 0 5\nweak 4 1 2\n",
         .bWrite = true},
        {.strName = "reads that overflow the device's buffer: made again twice at once",
         .strSetup = "overflow 2\n"},
        {.strName = "a third overflow in a row: decoded as far as it came, then retried",
         .strSetup = "overflow 3\n",
         .bReadError = true},
        {.strName = "every read overflows: each retry reads from another angle",
         .strSetup = "overflow\n",
         .bReadError = true},
        {.strName = "a long prompt: the watchdog quiesces the drive",
         .strSetup = "insert-after 5 seconds\n",
         .nTimeoutPrompts = 1,
         .nHoldFirstPromptMs = 10500,
         .result = {{"watchdog", 1}}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.strName);
        harness::TempDir dir;
        const std::string image = RandomImage(77);
        gwtest::Emulator emulator(c.strSetup + "speed 2\njitter 60\n");
        ASSERT_TRUE(emulator.Started());
        RunResult run;
        std::string expected;
        if (c.bWrite) {
            harness::WriteFile(dir / "in.dsk", image);
            run = RunTolvex(dir.Path(), {"in.dsk", "a:"}, emulator.Path(), c.nHoldFirstPromptMs);
            RunResult back = RunTolvex(dir.Path(), {"a:", "out.dsk"}, emulator.Path());
            EXPECT_TRUE(back.status.exited);
            expected = WithZeros(image, c.failed);
        } else {
            run = RunTolvex(dir.Path(), {"a:", "out.dsk"}, emulator.Path(), c.nHoldFirstPromptMs);
            expected = WithZeros(NamedDisk(), c.failed);
        }
        EXPECT_TRUE(run.status.exited) << run.status;
        if (c.nExitCode != 0 || c.failed.empty()) {
            EXPECT_EQ(run.status.code, c.nExitCode) << run.screen;
        }
        if (c.nExitCode == 0) {
            EXPECT_TRUE(Contains(run.screen, FINISHED)) << run.screen;
            std::string out = harness::ReadFile(dir / "out.dsk");
            for (const Sector& s : c.guessed) {
                ASSERT_EQ(out.size(), expected.size());
                EXPECT_NE(out.substr(OffsetOf(s), SECTOR_BYTES), std::string(SECTOR_BYTES, '\0'))
                    << "a sector answered 10h keeps the drive's best guess";
                expected.replace(OffsetOf(s), SECTOR_BYTES, out.substr(OffsetOf(s), SECTOR_BYTES));
            }
            EXPECT_TRUE(out == expected) << "the image is not as expected";
        }
        if (!c.strShown.empty()) {
            EXPECT_TRUE(Contains(run.screen, c.strShown)) << run.screen;
        }
        EXPECT_EQ(Contains(run.output, READ_ERROR), c.bReadError);
        EXPECT_GE(run.nTimeoutPrompts, c.nTimeoutPrompts);
        EXPECT_LE(run.nTimeoutPrompts, c.nTimeoutPrompts + c.nMoreTimeoutPrompts);
        EXPECT_EQ(run.nProtectPrompts, c.nProtectPrompts);
        std::map<std::string, double> result = emulator.Result();
        if (c.nMostReads > 0) {
            // A bad sector's retries read its side five times at most; an
            // unformatted side is read twice.
            EXPECT_LE(result["reads"], c.nMostReads);
        }
        for (const auto& [strKey, dValue] : c.result) {
            EXPECT_EQ(result[strKey], dValue) << strKey;
        }
    }
}

TEST(Greaseweazle, FailedSectorsShowOnTheMap) {
    harness::TempDir dir;
    gwtest::Emulator emulator("bad-data 0 1 7\nunformatted 79 0\n");
    ASSERT_TRUE(emulator.Started());
    harness::Pty p({TOLVEX_PATH, "a:", "out.dsk"},
                   {.cwd = dir.Path(), .env = {"TOLVEX_DRIVE_A=" + emulator.Path()}});
    p.Wait(60000);
    std::vector<Sector> failed = Side(79, 0);
    failed.push_back({0, 1, 7});
    ExpectMap(p, failed);
}

TEST(Greaseweazle, DevicesThatCannotServeAreRefusedBeforeTheMap) {
    const struct {
        const char* strSetup;
        const char* strShown;
    } cases[] = {
        {"bootloader\n", "is running its bootloader, not its firmware"},
        {"firmware 0.30\n", "has firmware 0.30; tolvex needs 0.31 or later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strSetup);
        harness::TempDir dir;
        gwtest::Emulator emulator(c.strSetup);
        ASSERT_TRUE(emulator.Started());
        RunResult run = RunTolvex(dir.Path(), {"a:", "out.dsk"}, emulator.Path());
        EXPECT_EQ(run.status.code, 1);
        std::string flowed = run.screen;
        for (char& ch : flowed) {
            ch = ch == '\n' ? ' ' : ch;
        }
        EXPECT_TRUE(Contains(flowed, c.strShown)) << run.screen;
        EXPECT_FALSE(Contains(run.screen, "\u253C")) << run.screen;
        EXPECT_TRUE(dir.Names().empty());
    }
}

// Waits until the emulator has served nReads reads (some way into a pass),
// for up to 60 s.
bool ReadsReached(const gwtest::Emulator& emulator, int nReads) {
    for (int n = 0; n < 6000; ++n) {
        if (emulator.Result()["reads"] >= nReads) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The motor goes off and the drive is deselected at the end, at a stop and
// when a signal ends the program: the last commands the device saw.
TEST(Greaseweazle, EveryWayOutStopsTheMotorAndDeselectsTheDrive) {
    const struct {
        const char* strName;
        std::string strSetup;
        int nSignal = 0;
    } cases[] = {
        {"the end of a read", ""},
        {"a pass that stops", "nodisk\n"},
        {"SIGTERM during the pass", "", SIGTERM},
        {"SIGINT during the pass", "", SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        harness::TempDir dir;
        gwtest::Emulator emulator(c.strSetup);
        ASSERT_TRUE(emulator.Started());
        harness::Pty p({TOLVEX_PATH, "a:", "out.dsk"},
                       {.cwd = dir.Path(), .env = {"TOLVEX_DRIVE_A=" + emulator.Path()}});
        if (c.strSetup == "nodisk\n") {
            for (int n = 0; n < 8; ++n) {
                ASSERT_TRUE(p.WaitForTextOnRow(TOP_ROW - 1, TIMEOUT_PROMPT, 30000));
                p.AnswerKey(harness::Key::Enter);
                p.WaitForQuiet(50);
            }
        }
        if (c.nSignal != 0) {
            // Some way into the pass.
            ASSERT_TRUE(ReadsReached(emulator, 20)) << p.Dump();
            p.Signal(c.nSignal);
        }
        harness::ExitStatus status = p.Wait(60000);
        EXPECT_EQ(status.signal, c.nSignal) << status;
        // The emulator logs a command as it ends: give it a moment.
        std::vector<std::string> log;
        for (int n = 0; n < 3000; ++n) { // 30 s
            log = emulator.Log();
            if (log.size() >= 2 && log.back().rfind("Deselect", 0) == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2].substr(0, 19), "Motor [06 04 00 00]") << log[log.size() - 2];
        EXPECT_EQ(log.back().substr(0, 14), "Deselect [0d 0") << log.back();
    }
}

// The Greaseweazle's serial line is given back as tolvex found it, at every
// way out: its modes (here not raw, at 115200 baud) and not exclusive, so
// that the next program can open it.
TEST(Greaseweazle, EveryWayOutGivesTheSerialLineBackAsItFoundIt) {
    const struct {
        const char* strName;
        std::string strSetup;
        int nCode;
        int nSignal = 0;
    } cases[] = {
        {"the end of a read", "", 0},
        {"a device that cannot serve", "bootloader\n", 1},
        {"SIGINT during the pass", "", -1, SIGINT},
        {"SIGTERM during the pass", "", -1, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        harness::TempDir dir;
        gwtest::Emulator emulator(c.strSetup);
        ASSERT_TRUE(emulator.Started());
        const int fdLine = open(emulator.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fdLine, 0);
        termios found{};
        ASSERT_EQ(tcgetattr(fdLine, &found), 0);
        found.c_iflag |= ICRNL;
        found.c_oflag |= OPOST | ONLCR;
        found.c_cc[VMIN] = 4;
        cfsetspeed(&found, B115200);
        ASSERT_EQ(tcsetattr(fdLine, TCSANOW, &found), 0);
        ASSERT_EQ(tcgetattr(fdLine, &found), 0);

        harness::Pty p({TOLVEX_PATH, "a:", "out.dsk"},
                       {.cwd = dir.Path(), .env = {"TOLVEX_DRIVE_A=" + emulator.Path()}});
        if (c.nSignal != 0) {
            for (int n = 0; n < 400 && emulator.Result()["reads"] < 20; ++n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            p.Signal(c.nSignal);
        }
        harness::ExitStatus status = p.Wait(60000);
        EXPECT_EQ(status.signal, c.nSignal) << status;
        EXPECT_EQ(status.code, c.nCode) << status;

        termios now{};
        ASSERT_EQ(tcgetattr(fdLine, &now), 0);
        EXPECT_EQ(now.c_iflag, found.c_iflag);
        EXPECT_EQ(now.c_oflag, found.c_oflag);
        EXPECT_EQ(now.c_cflag, found.c_cflag);
        EXPECT_EQ(now.c_lflag, found.c_lflag);
        EXPECT_EQ(now.c_cc[VMIN], found.c_cc[VMIN]);
        EXPECT_EQ(cfgetospeed(&now), B115200);
        int nExclusive = -1;
        ASSERT_EQ(ioctl(fdLine, TIOCGEXCL, &nExclusive), 0);
        EXPECT_EQ(nExclusive, 0);
        close(fdLine);
    }
}

// A device that acknowledges a command but never sends what follows (the
// disk-change line's level, a read's stream) costs a read a bounded time:
// every such exchange counts, and the run ends with the reason, status 1
// and the old image file as it was. The two devices run side by side.
TEST(Greaseweazle, ADeviceThatHalfAnswersEndsTheReadWithTheReason) {
    struct Run {
        std::string strCommand;
        harness::TempDir dir;
        std::unique_ptr<gwtest::Emulator> pEmulator;
        std::unique_ptr<harness::Pty> pPty;
    } runs[2];
    runs[0].strCommand = "GetPin";
    runs[1].strCommand = "ReadFlux";
    const std::string old = RandomImage(11);
    for (Run& run : runs) {
        harness::WriteFile(run.dir / "out.dsk", old);
        run.pEmulator = std::make_unique<gwtest::Emulator>("half-answer " + run.strCommand + "\n");
        ASSERT_TRUE(run.pEmulator->Started());
        run.pPty = std::make_unique<harness::Pty>(
            std::vector<std::string>{TOLVEX_PATH, "a:", "out.dsk"},
            harness::PtyOptions{.cwd = run.dir.Path(),
                                .env = {"TOLVEX_DRIVE_A=" + run.pEmulator->Path()}});
        ASSERT_TRUE(run.pPty->WaitForText("Overwrite? (Y/N)"));
        run.pPty->AnswerKey("y");
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.strCommand);
        harness::ExitStatus status = run.pPty->Wait(240000);
        EXPECT_EQ(status.code, 1) << status;
        std::string flowed = run.pPty->Output();
        std::erase(flowed, '\n');
        std::erase(flowed, '\r');
        EXPECT_TRUE(Contains(flowed, "tolvex: the Greaseweazle on " + run.pEmulator->Path()))
            << run.pPty->Dump();
        EXPECT_TRUE(Contains(flowed, run.strCommand + " answered no reply")) << run.pPty->Dump();
        EXPECT_EQ(harness::ReadFile(run.dir / "out.dsk"), old);
        EXPECT_EQ(run.dir.Names(), std::vector<std::string>{"out.dsk"});
    }
}

// A device that goes in the middle of a pass (unplugged) ends the run with
// the reason: nothing it answers can be trusted.
TEST(Greaseweazle, ADeviceThatGoesMidPassEndsTheRunWithTheReason) {
    harness::TempDir dir;
    gwtest::Emulator emulator("");
    ASSERT_TRUE(emulator.Started());
    harness::Pty p({TOLVEX_PATH, "a:", "out.dsk"},
                   {.cwd = dir.Path(), .env = {"TOLVEX_DRIVE_A=" + emulator.Path()}});
    for (int n = 0; n < 400 && emulator.Result()["reads"] < 20; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    emulator.Stop();
    harness::ExitStatus status = p.Wait(60000);
    EXPECT_EQ(status.code, 1) << status;
    EXPECT_TRUE(Contains(p.Output(), "tolvex: the Greaseweazle on " + emulator.Path())) << p.Dump();
    EXPECT_TRUE(dir.Names().empty());
}

// --- Every kind of drive

// The image file is never a file the drive uses, nor its device, under any
// name: a flux file would be read as an image or replaced by the image read
// from it, a Greaseweazle's serial line would take the image's bytes as
// commands, a simulated drive's files would be overwritten. Each is refused
// before anything is asked, read or written: status 1, the refusal on the
// screen, no map, every file of the directory as it was and the device sent
// nothing. A question, where one came, is answered yes, as a user would who
// took the names for right.
TEST(EveryDrive, TheImageFileIsNeverOneOfTheDrivesOwnFiles) {
    const std::string strItsFlux = "the flux file of drive A: itself";
    const std::string strItsLine = "the serial device of drive A:'s Greaseweazle";
    const std::string strOfSim = " of the simulated drive A:";
    const struct {
        const char* strName;
        std::string strDrive; // DIR: the test's directory; LINE: the emulator's serial line
        std::vector<std::string> args;
        std::string strShown; // after ". The .dsk file cannot be "
    } cases[] = {
        {"an SCP capture read as the image written to it",
         "DIR/cap.scp",
         {"cap.scp", "a:"},
         strItsFlux + " : cap.scp"},
        {"an SCP capture replaced by the image read from it",
         "DIR/cap.scp",
         {"a:", "cap.scp"},
         strItsFlux + " : cap.scp"},
        {"the capture, the drive named by a symbolic link",
         "DIR/link.scp",
         {"a:", "cap.scp"},
         strItsFlux + " : cap.scp"},
        {"the capture by its other hard link",
         "DIR/cap.scp",
         {"a:", "twin.dsk"},
         strItsFlux + " : twin.dsk"},
        {"the Greaseweazle's line as the image written",
         "LINE",
         {"a:", "LINE"},
         strItsLine + " : LINE"},
        {"the Greaseweazle's line as the image read",
         "LINE",
         {"LINE", "a:"},
         strItsLine + " : LINE"},
        {"the Greaseweazle's line by a symbolic link",
         "LINE",
         {"a:", "line"},
         strItsLine + " : line"},
        {"the simulated drive's set-up file",
         "sim:DIR/drive.conf",
         {"drive.conf", "a:"},
         "the set-up file" + strOfSim + " : drive.conf"},
        {"the simulated drive's disk image",
         "sim:DIR/drive.conf",
         {"a:", "in.dsk"},
         "the disk image" + strOfSim + " : in.dsk"},
        {"the simulated drive's request log",
         "sim:DIR/drive.conf",
         {"a:", "requests.log"},
         "the request log" + strOfSim + " : requests.log"},
        {"the simulated drive's result file",
         "sim:DIR/drive.conf",
         {"result.txt", "a:"},
         "the result file" + strOfSim + " : result.txt"},
        {"the disk file the simulated drive makes",
         "sim:DIR/drive.conf",
         {"a:", "kept.dsk"},
         "the disk file" + strOfSim + " : kept.dsk"},
    };
    const std::vector<uint8_t> capture = scp::Serialise(FluxFile(RandomImage(9), {}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        harness::TempDir dir;
        std::unique_ptr<gwtest::Emulator> pEmulator;
        std::string strLine = "/nonexistent";
        if (c.strDrive == "LINE") {
            pEmulator = std::make_unique<gwtest::Emulator>("");
            ASSERT_TRUE(pEmulator->Started());
            strLine = pEmulator->Path();
        }
        auto named = [&](std::string text) {
            for (auto [from, to] :
                 {std::pair<std::string, std::string>{"DIR", dir.Path()}, {"LINE", strLine}}) {
                for (size_t n; (n = text.find(from)) != std::string::npos;) {
                    text.replace(n, from.size(), to);
                }
            }
            return text;
        };
        harness::WriteFile(dir / "in.dsk", NamedDisk());
        harness::WriteFile(dir / "cap.scp", std::string(capture.begin(), capture.end()));
        std::filesystem::create_symlink("cap.scp", dir / "link.scp");
        std::filesystem::create_hard_link(dir / "cap.scp", dir / "twin.dsk");
        std::filesystem::create_symlink(strLine, dir / "line");
        harness::WriteFile(dir / "drive.conf", "image in.dsk\nsave kept.dsk\nlog requests.log\n"
                                               "result result.txt\n");
        harness::WriteFile(dir / "requests.log", "an older log\n");
        harness::WriteFile(dir / "result.txt", "an older result\n");
        std::vector<std::pair<std::string, std::string>> before;
        for (const std::string& name : dir.Names()) {
            if (name != "line") {
                before.emplace_back(name, harness::ReadFile(dir / name));
            }
        }

        std::vector<std::string> argv = {TOLVEX_PATH};
        for (const std::string& arg : c.args) {
            argv.push_back(named(arg));
        }
        harness::Pty p(argv, {.cwd = dir.Path(), .env = {"TOLVEX_DRIVE_A=" + named(c.strDrive)}});
        // Before the rule, a question came; yes lets the run go on.
        for (int n = 0; n < 2000 && p.Running() && !Contains(p.Screen(), "(Y/N)"); ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const bool bAsked = Contains(p.Screen(), "(Y/N)");
        if (bAsked) {
            p.AnswerKey("y");
        }
        harness::ExitStatus status = p.Wait(30000);
        EXPECT_EQ(status.code, 1) << status << "\n" << p.Dump();
        EXPECT_FALSE(bAsked) << "nothing is asked";
        std::string screen = p.Screen();
        std::replace(screen.begin(), screen.end(), '\n', ' ');
        EXPECT_TRUE(Contains(screen, ". The .dsk file cannot be " + named(c.strShown)))
            << named(c.strShown) << "\n"
            << p.Dump();
        EXPECT_FALSE(Contains(screen, "\u253C")) << "no map was drawn";
        for (const auto& [name, bytes] : before) {
            EXPECT_TRUE(harness::ReadFile(dir / name) == bytes) << name << " as it was";
        }
        std::vector<std::string> names = {"line"};
        for (const auto& entry : before) {
            names.push_back(entry.first);
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(dir.Names(), names) << "nothing made";
        if (pEmulator != nullptr) {
            EXPECT_EQ(pEmulator->Result()["commands"], 0) << "the device was sent nothing";
        }
    }
}

} // namespace
