// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The transfer passes against the simulated drive: the requests the drive
// gets, the marks on the map, the status line at every request, what goes to
// standard output, and the image that results.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/geometry.h"
#include "disk/sim/sim.h"
#include "harness/files.h"
#include "messages/failure.h"
#include "screen/console.h"
#include "transfer/passes.h"
#include "transfer/sectormap.h"

namespace {

constexpr int TOP_ROW = 3; // the map is drawn from row 3, below two lines of text
constexpr int STATUS_ROW = TOP_ROW - 1;

std::string Utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// One screen row as UTF-8, trailing blanks removed.
std::string ScreenRow(int y) {
    std::string s;
    for (int x = 1; x <= conio::SCREEN_COLUMNS; ++x) {
        s += Utf8(conio::ScreenGlyph(x, y));
    }
    return s.erase(s.find_last_not_of(' ') + 1);
}

char32_t Cell(int track, int head, int sector) {
    return conio::ScreenGlyph(sector + (track % 8) * 10, TOP_ROW + track / 8 + head * 10);
}
constexpr char32_t DONE = U'\u25A0';  // ■
constexpr char32_t BUSY = U'+';       // +
constexpr char32_t FAILED = U'X';     // X
constexpr char32_t EMPTY = U'\u253C'; // ┼

const std::string READ_ERROR = "\u2588 sector read error: retrying \u2588";
const std::string WRITE_ERROR =
    "\u2588 sector write error: retrying  \u2588"; // the bell takes no cell
const std::string TIMEOUT_PROMPT =
    "\u2588 timeout error. check disk in drive and press any key \u2588";
const std::string WRITE_PROTECT_PROMPT =
    "\u2588 please write-enable the floppy disk and press any key \u2588";

// A request as the drive saw it, with the status line at that moment.
struct Seen {
    unsigned nFunction;
    int track, head, sector;
    uint16_t nStatus;
    std::string strStatusLine;
};
std::vector<Seen> seenRequests;
uint32_t nDriveGiven = 0; // the drive the pass is given

void Observe(unsigned nFunction, const disk::SectorRequest& r, disk::StatusWord status) {
    seenRequests.push_back({nFunction, static_cast<int>(r.track), static_cast<int>(r.head),
                            static_cast<int>(r.sector), status.Word(), ScreenRow(STATUS_ROW)});
    // The request went out with drive and count as the pass set them.
    EXPECT_EQ(r.drive, nDriveGiven);
    if (nFunction != disk::DISK_RESET) {
        EXPECT_EQ(r.nsectors, 1u);
    }
}

// Keys for the prompts: a key every few milliseconds on standard input, for
// as long as the object lives. A prompt discards the keys already waiting, so
// each prompt is ended by a key that comes after it; the rest are dropped.
class KeyFeeder {
  public:
    KeyFeeder() {
        EXPECT_EQ(pipe(fdPipe), 0);
        fcntl(fdPipe[1], F_SETFL, O_NONBLOCK);
        fdSavedStdin = dup(STDIN_FILENO);
        dup2(fdPipe[0], STDIN_FILENO);
        thread = std::thread([this] {
            while (!bStop) {
                ssize_t n = write(fdPipe[1], "k", 1);
                (void)n;
                usleep(3000);
            }
        });
    }
    ~KeyFeeder() {
        bStop = true;
        thread.join();
        dup2(fdSavedStdin, STDIN_FILENO);
        close(fdSavedStdin);
        close(fdPipe[0]);
        close(fdPipe[1]);
    }

  private:
    int fdPipe[2] = {-1, -1};
    int fdSavedStdin = -1;
    std::atomic<bool> bStop{false};
    std::thread thread;
};

// Standard output into a file for as long as the object lives.
class StdoutCapture {
  public:
    explicit StdoutCapture(const std::string& strPath) : strPath(strPath) {
        fflush(stdout);
        fdSaved = dup(STDOUT_FILENO);
        int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() { Restore(); }
    std::string Text() {
        Restore();
        return harness::ReadFile(strPath);
    }

  private:
    void Restore() {
        if (fdSaved >= 0) {
            fflush(stdout);
            dup2(fdSaved, STDOUT_FILENO);
            close(fdSaved);
            fdSaved = -1;
        }
    }
    std::string strPath;
    int fdSaved = -1;
};

// A file in the scratch directory of these tests, removed after the last.
std::string TempPath(const char* strName) {
    static const harness::TempDir dir;
    return dir / strName;
}

// A simulated drive for the pass, set up by the text, that tells Observe of
// every request.
std::unique_ptr<sim::SimulatedDrive> SimulatedDrive(const std::string& strSetUp) {
    sim::Config config;
    std::string strError;
    EXPECT_TRUE(sim::ParseConfig(strSetUp, &config, &strError)) << strError;
    std::unique_ptr<sim::SimulatedDrive> pDrive =
        sim::SimulatedDrive::Open(nDriveGiven, config, &strError);
    EXPECT_NE(pDrive, nullptr) << strError;
    if (pDrive != nullptr) {
        pDrive->ObserveRequests(Observe);
    }
    return pDrive;
}

class Passes : public ::testing::Test {
  protected:
    void SetUp() override {
        nDriveGiven = 0;
        image.assign(disk::SAM_IMAGE_BYTES, 0x55);
        seenRequests.clear();
    }

    // Sets the drive up, puts two lines of text on the screen and runs a
    // pass, with keys for its prompts; keeps what went to standard output.
    int Run(unsigned nFunction, const std::string& strSetUp) {
        std::unique_ptr<sim::SimulatedDrive> pDrive = SimulatedDrive(strSetUp);
        if (pDrive == nullptr) {
            return 0;
        }
        conio::clrscr();
        conio::cputs("Tol-Vex");
        conio::gotoxy(1, 2);
        conio::cputs("Attempting to copy");
        conio::gotoxy(1, TOP_ROW);
        KeyFeeder keys;
        StdoutCapture out(TempPath("stdout"));
        result = nFunction == disk::DISK_READ ? transfer::ReadSAMDisk({}, *pDrive, image.data())
                                              : transfer::WriteSAMDisk({}, *pDrive, image.data());
        strOutput = out.Text();
        return result.nTopRow;
    }

    // The requests for one sector, in order.
    std::vector<Seen> RequestsFor(int track, int head, int sector) const {
        std::vector<Seen> v;
        for (const Seen& s : seenRequests) {
            if (s.nFunction != disk::DISK_RESET && s.track == track && s.head == head &&
                s.sector == sector) {
                v.push_back(s);
            }
        }
        return v;
    }

    std::vector<unsigned char> image;
    std::string strOutput;
    transfer::PassResult result;
};

// The clean pass: one reset for the drive, then 1,600 requests, each sector
// once, in the visiting order; every cell done; the status line untouched;
// the image holds the disk.
TEST_F(Passes, ACleanReadVisitsEverySectorOnceInOrderAndFillsTheImage) {
    nDriveGiven = 1;
    ASSERT_EQ(Run(disk::DISK_READ, ""), TOP_ROW);
    ASSERT_EQ(seenRequests.size(), 1u + disk::SAM_DISK_SECTORS);
    EXPECT_EQ(seenRequests[0].nFunction, disk::DISK_RESET);
    // Track 0 with the default settings: head 0, then head 1.
    const int order[20] = {1, 3, 5, 7, 9, 2, 4, 6, 8, 10, 2, 4, 6, 8, 10, 3, 5, 7, 9, 1};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(seenRequests[1 + i].track, 0);
        EXPECT_EQ(seenRequests[1 + i].head, i / 10);
        EXPECT_EQ(seenRequests[1 + i].sector, order[i]) << "request " << i + 1;
    }
    EXPECT_EQ(seenRequests[21].track, 1);
    EXPECT_EQ(seenRequests[21].sector, 4);
    std::vector<int> seen(disk::SAM_DISK_SECTORS, 0);
    for (size_t i = 1; i < seenRequests.size(); ++i) {
        const Seen& s = seenRequests[i];
        EXPECT_EQ(s.nFunction, disk::DISK_READ);
        ++seen[static_cast<size_t>((s.track * 2 + s.head) * 10 + s.sector - 1)];
        EXPECT_EQ(s.strStatusLine, "Attempting to copy");
    }
    for (int n : seen) {
        EXPECT_EQ(n, 1);
    }
    for (int t = 0; t < disk::SAM_TRACKS; ++t) {
        for (int h = 0; h < disk::SAM_HEADS; ++h) {
            for (int s = 1; s <= disk::SAM_SECTORS; ++s) {
                EXPECT_EQ(Cell(t, h, s), DONE) << t << "/" << h << "/" << s;
            }
        }
    }
    std::vector<unsigned char> disk;
    sim::FillNamePattern(&disk);
    EXPECT_TRUE(image == disk);
    EXPECT_EQ(strOutput, "");
}

TEST_F(Passes, ACleanWritePutsTheImageOnTheDisk) {
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<unsigned char>(i * 7 + i / 512);
    }
    std::string strSave = TempPath("disk");
    ASSERT_EQ(Run(disk::DISK_WRITE, "save " + strSave + "\n"), TOP_ROW);
    ASSERT_EQ(seenRequests.size(), 1u + disk::SAM_DISK_SECTORS);
    for (size_t i = 1; i < seenRequests.size(); ++i) {
        EXPECT_EQ(seenRequests[i].nFunction, disk::DISK_WRITE);
    }
    FILE* f = fopen(strSave.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> disk(disk::SAM_IMAGE_BYTES + 1);
    EXPECT_EQ(fread(disk.data(), 1, disk.size(), f), disk::SAM_IMAGE_BYTES);
    fclose(f);
    unlink(strSave.c_str());
    disk.resize(disk::SAM_IMAGE_BYTES);
    EXPECT_TRUE(disk == image);
    EXPECT_EQ(Cell(79, 1, 10), DONE);
}

// Every row of the reaction table, in both passes: the sector (track 5,
// head 1, sector 3) fails once with the code and then succeeds.
TEST_F(Passes, EachStatusCodeGetsItsReaction) {
    struct Case {
        unsigned nFunction;
        unsigned nCode;
        std::string strShown; // the status line at the retry
        std::string strOut;   // standard output of the pass, a file: each message as a
                              // line, without its bells (the terminal rings them; a
                              // file does not keep them)
        size_t nRequests;     // for the sector
    };
    std::vector<Case> cases;
    for (unsigned nCode : {0x02u, 0x04u, 0x0Au, 0x0Bu, 0x10u, 0x11u, 0x40u, 0xBBu, 0xCCu}) {
        cases.push_back({disk::DISK_READ, nCode, READ_ERROR, READ_ERROR + "\n", 2});
    }
    for (unsigned nCode : {0x01u, 0x03u, 0x05u, 0x20u, 0x55u, 0xFFu}) {
        cases.push_back({disk::DISK_READ, nCode, "", "", 2});
    }
    for (unsigned nCode : {0x02u, 0x04u, 0x0Au, 0x0Bu, 0x40u, 0xBBu, 0xCCu}) {
        cases.push_back({disk::DISK_WRITE, nCode, WRITE_ERROR, WRITE_ERROR + "\n", 2});
    }
    for (unsigned nCode : {0x10u, 0x11u, 0x01u, 0x05u, 0x20u, 0xFFu}) {
        char strDump[32];
        snprintf(strDump, sizeof strDump, "ERROR 0x%2x\n", nCode << 8);
        cases.push_back({disk::DISK_WRITE, nCode, "", strDump, 2});
    }
    // The prompts: the status line is cleared again once the key is pressed.
    cases.push_back({disk::DISK_READ, 0x80, "", TIMEOUT_PROMPT + "\n", 2});
    cases.push_back({disk::DISK_WRITE, 0x80, "", TIMEOUT_PROMPT + "\n", 2});
    cases.push_back({disk::DISK_WRITE, 0x03, "", WRITE_PROTECT_PROMPT + "\n", 2});

    for (const Case& c : cases) {
        SCOPED_TRACE((c.nFunction == disk::DISK_READ ? "read, code " : "write, code ") +
                     std::to_string(c.nCode));
        seenRequests.clear();
        char strFault[64];
        snprintf(strFault, sizeof strFault, "fault 5 1 3 0x%04X\n", c.nCode << 8);
        Run(c.nFunction, strFault);
        std::vector<Seen> v = RequestsFor(5, 1, 3);
        ASSERT_EQ(v.size(), c.nRequests);
        EXPECT_EQ(v[0].strStatusLine, "Attempting to copy");
        EXPECT_EQ(v[1].strStatusLine, c.strShown);
        std::string strOut = strOutput;
        std::erase(strOut, '\a');
        EXPECT_EQ(strOut, c.strOut);
        EXPECT_EQ(Cell(5, 1, 3), DONE);
        EXPECT_EQ(seenRequests.size(), 1u + disk::SAM_DISK_SECTORS + 1);
        // After the sector the status line is blank (a dump stays until the
        // line is next cleared; here it went to standard output).
        EXPECT_EQ(ScreenRow(STATUS_ROW), "");
    }
}

// The retry budget: how many requests a sector gets, what the status line
// shows at each, and its mark; the pass goes on to the last sector.
TEST_F(Passes, TheRetryBudgetAndTheMark) {
    struct Case {
        const char* strName;
        unsigned nFunction;
        std::string strFault;
        size_t nRequests;
        size_t nMessages; // requests after which the error message stood
        char32_t mark;
    } cases[] = {
        {"two failures then success", disk::DISK_READ, "0x0400 0x0400", 3, 2, DONE},
        {"two write failures", disk::DISK_WRITE, "0x0400 0x0400", 3, 2, DONE},
        {"nine failures", disk::DISK_READ, "0x0400 ...", 9, 8, FAILED},
        {"nine write failures", disk::DISK_WRITE, "0x0400 ...", 9, 8, FAILED},
        // The ninth request succeeds: the sector has its data.
        {"eight failures then success", disk::DISK_READ,
         "0x0400 0x0400 0x0400 0x0400 0x0400 0x0400 0x0400 0x0400", 9, 8, DONE},
        {"eight silent failures then success", disk::DISK_READ,
         "0x2000 0x2000 0x2000 0x2000 0x2000 0x2000 0x2000 0x2000", 9, 0, DONE},
        {"eight failures then a ninth of another code", disk::DISK_READ,
         "0x0400 0x0400 0x0400 0x0400 0x0400 0x0400 0x0400 0x0400 0x1000", 9, 8, FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName);
        seenRequests.clear();
        Run(c.nFunction, "fault 42 1 5 " + c.strFault + "\n");
        std::vector<Seen> v = RequestsFor(42, 1, 5);
        ASSERT_EQ(v.size(), c.nRequests);
        size_t nMessages = 0;
        for (size_t i = 1; i < v.size(); ++i) {
            nMessages += !v[i].strStatusLine.empty();
        }
        EXPECT_EQ(nMessages, c.nMessages);
        // Standard output, a file, gets the message once: it stood through
        // the retries, shown once.
        std::string strLogged;
        if (c.nMessages > 0) {
            strLogged = (c.nFunction == disk::DISK_READ ? READ_ERROR : WRITE_ERROR) + "\n";
        }
        std::string strOut = strOutput;
        std::erase(strOut, '\a');
        EXPECT_EQ(strOut, strLogged);
        EXPECT_EQ(Cell(42, 1, 5), c.mark);
        EXPECT_EQ(Cell(79, 1, 10), DONE);
        EXPECT_EQ(seenRequests.size(), disk::SAM_DISK_SECTORS + c.nRequests);
        // The next sector's request finds the status line cleared.
        for (size_t i = 0; i + 1 < seenRequests.size(); ++i) {
            if (seenRequests[i].track == 42 && seenRequests[i].head == 1 &&
                seenRequests[i].sector == 5 && seenRequests[i + 1].sector != 5) {
                EXPECT_EQ(seenRequests[i + 1].strStatusLine, "");
            }
        }
    }
}

// A failed read leaves in the slot what the drive delivered.
TEST_F(Passes, ASectorThatNeverReadKeepsWhatTheLastRequestLeft) {
    Run(disk::DISK_READ, "fault 0 0 1 0x1000 ...\nfailed-read fill 0xE5\n");
    EXPECT_EQ(Cell(0, 0, 1), FAILED);
    for (int i = 0; i < disk::SAM_SECTOR_BYTES; ++i) {
        ASSERT_EQ(image[static_cast<size_t>(i)], 0xE5) << i;
    }
    EXPECT_EQ(image[disk::SAM_SECTOR_BYTES], 'T'); // sector 2 read as the disk has it
}

// The pass hands back the sectors marked failed, in the order of the disk
// (track, side, sector), not the order it visited them in: sector 3 of a
// track is visited before sector 2, side 1 of track 0 before track 1.
TEST_F(Passes, TheFailedSectorsComeBackInTheOrderOfTheDisk) {
    for (unsigned nFunction : {disk::DISK_READ, disk::DISK_WRITE}) {
        SCOPED_TRACE(nFunction == disk::DISK_READ ? "read" : "write");
        Run(nFunction, "fault 1 0 1 0x0400 ...\nfault 0 1 7 0x0400 ...\nfault 0 0 3 0x1000 "
                       "...\nfault 0 0 2 0x0400 ...\nfault 5 0 5 0x0400 0x0400\n");
        std::vector<std::string> failed;
        for (const transfer::SectorPlace& place : result.failedSectors) {
            failed.push_back(std::to_string(place.nTrack) + "/" + std::to_string(place.nHead) +
                             "/" + std::to_string(place.nSector));
        }
        EXPECT_EQ(failed, (std::vector<std::string>{"0/0/2", "0/0/3", "0/1/7", "1/0/1"}));
    }
    Run(disk::DISK_READ, "");
    EXPECT_TRUE(result.failedSectors.empty());
}

// The pass's record of each sector: what the map shows, with the last failed
// status and the requests it took.
TEST_F(Passes, EachSectorsRecordSaysWhatBecameOfIt) {
    Run(disk::DISK_READ, "fault 0 0 3 0x1000 ...\nfault 5 0 5 0x0400 0x0200\n");
    const image::SectorRecord& failed = result.records[image::SectorIndex(0, 0, 3)];
    EXPECT_EQ(failed.fState, image::SectorState::Failed);
    EXPECT_EQ(failed.fLastStatus, disk::Status::Crc);
    EXPECT_EQ(failed.nTries, 9);
    EXPECT_EQ(failed.nRun, 0);
    const image::SectorRecord& retried = result.records[image::SectorIndex(5, 0, 5)];
    EXPECT_EQ(retried.fState, image::SectorState::Good);
    EXPECT_EQ(retried.fLastStatus, disk::Status::AddressMark);
    EXPECT_EQ(retried.nTries, 3);
    EXPECT_EQ(retried.nRun, 1);
    const image::SectorRecord& plain = result.records[image::SectorIndex(79, 1, 10)];
    EXPECT_EQ(plain.fState, image::SectorState::Good);
    EXPECT_EQ(plain.fLastStatus, disk::Status::Ok);
    EXPECT_EQ(plain.nTries, 1);
    EXPECT_STREQ(plain.strHow, "");
}

// The line below the finishing line names every failed sector while they
// fit one screen row (79 columns and the line end), else the first ones
// and how many more.
TEST(FailedSectorsLine, NamesThePlacesAndShortensToOneRow) {
    auto places = [](int nFirst, int nCount) {
        std::vector<transfer::SectorPlace> places;
        for (int n = nFirst; n < nFirst + nCount; ++n) {
            places.push_back({n / 20, n / 10 % 2, n % 10 + 1});
        }
        return places;
    };
    struct Case {
        std::vector<transfer::SectorPlace> places;
        std::string strLine;
    } cases[] = {
        {{}, ""},
        {{{42, 1, 5}}, "1 sector failed (track/side/sector): 42/1/5"},
        {{{0, 0, 1}, {79, 1, 10}}, "2 sectors failed (track/side/sector): 0/0/1, 79/1/10"},
        // Five places that take the row's 79 columns exactly; with a sixth
        // only the first three stand, with room for "and 3 more".
        {{{10, 1, 10}, {11, 1, 10}, {12, 1, 10}, {13, 1, 1}, {13, 1, 2}},
         "5 sectors failed (track/side/sector): 10/1/10, 11/1/10, 12/1/10, 13/1/1, 13/1/2"},
        {{{10, 1, 10}, {11, 1, 10}, {12, 1, 10}, {13, 1, 1}, {13, 1, 2}, {13, 1, 3}},
         "6 sectors failed (track/side/sector): 10/1/10, 11/1/10, 12/1/10 and 3 more"},
        {places(0, 8),
         "8 sectors failed (track/side/sector): 0/0/1, 0/0/2, 0/0/3, 0/0/4 and 4 more"},
        {places(1200, 400),
         "400 sectors failed (track/side/sector): 60/0/1, 60/0/2, 60/0/3 and 397 more"},
        {places(0, 1600),
         "1600 sectors failed (track/side/sector): 0/0/1, 0/0/2, 0/0/3 and 1597 more"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transfer::FailedSectorsLine(c.places), c.strLine);
    }
    for (int nCount = 1; nCount <= disk::SAM_DISK_SECTORS; ++nCount) {
        for (int nFirst : {0, disk::SAM_DISK_SECTORS - nCount}) {
            std::string strLine = transfer::FailedSectorsLine(places(nFirst, nCount));
            ASSERT_LE(strLine.size(), 79u) << strLine;
            ASSERT_EQ(strLine.find(std::to_string(nCount) + " sector"), 0u) << strLine;
        }
    }
}

// Drive-wide conditions, answered by a key at every prompt.
TEST_F(Passes, TimeoutsAndWriteProtectAreRetriedAfterAKey) {
    // A disk put in after two timeouts: three requests, the done mark.
    Run(disk::DISK_READ, "nodisk 2\n");
    EXPECT_EQ(RequestsFor(0, 0, 1).size(), 3u);
    EXPECT_EQ(Cell(0, 0, 1), DONE);
    EXPECT_EQ(seenRequests.size(), 1u + disk::SAM_DISK_SECTORS + 2);

    // Write-protected for three writes, then eight write errors: the prompts
    // spend none of the budget, so the ninth write still goes out.
    seenRequests.clear();
    Run(disk::DISK_WRITE, "protected 3\nfault 0 0 1 0x0400 0x0400 0x0400 0x0400 0x0400 0x0400 "
                          "0x0400 0x0400\n");
    std::vector<Seen> v = RequestsFor(0, 0, 1);
    ASSERT_EQ(v.size(), 3u + 9u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(v[i].nStatus, 0x0300);
    }
    EXPECT_EQ(v.back().nStatus, sim::STATUS_WORD_OK.Word());
    EXPECT_EQ(Cell(0, 0, 1), DONE);
    EXPECT_EQ(RequestsFor(0, 0, 3).size(), 1u);
}

// The two stops end the run with status 1 and their message two rows below
// the map, as main shows it; the sector being moved keeps its busy mark.
// Runs a read pass that must stop; returns its standard output.
std::string RunStoppingPass(const std::string& strSetUp, unsigned char* pImage,
                            const transfer::SkipSettings& settings = {}) {
    std::unique_ptr<sim::SimulatedDrive> pDrive = SimulatedDrive(strSetUp);
    if (pDrive == nullptr) {
        return "";
    }
    conio::clrscr();
    conio::gotoxy(1, TOP_ROW);
    KeyFeeder keys;
    StdoutCapture out(TempPath("stop-out"));
    bool bStopped = false;
    try {
        transfer::ReadSAMDisk(settings, *pDrive, pImage);
    } catch (const msg::Failure& failure) {
        EXPECT_EQ(failure.nExitStatus, 1);
        msg::ShowFailure(failure);
        bStopped = true;
    }
    EXPECT_TRUE(bStopped) << "the pass returned";
    return out.Text();
}

std::vector<std::string> ScreenLeft() {
    std::vector<std::string> rows;
    for (int y = 1; y <= conio::SCREEN_ROWS; ++y) {
        rows.push_back(ScreenRow(y));
    }
    return rows;
}

TEST_F(Passes, ADriveThatNeverAnswersStopsAtTheNinthTimeout) {
    const std::string strLog = TempPath("log");
    std::string strOut = RunStoppingPass("nodisk\nlog " + strLog + "\n", image.data());
    // Standard output, a file, has each of the eight prompts as a line (the
    // ninth timeout stops), then the stop.
    std::string strPrompts;
    for (int i = 0; i < 8; ++i) {
        strPrompts += TIMEOUT_PROMPT + "\n";
    }
    EXPECT_EQ(strOut.rfind(strPrompts + "\n\n", 0), 0u) << strOut;
    EXPECT_NE(strOut.find(" Disk Drive / Controller not ready or Seriously Flawed Disk (tm) "),
              std::string::npos)
        << strOut;
    std::string strLogText = harness::ReadFile(strLog);
    unlink(strLog.c_str());
    EXPECT_EQ(strLogText.rfind("RESET drive=0", 0), 0u) << strLogText;
    // One reset and nine reads of the first sector, then nothing.
    size_t nReads = 0;
    for (size_t n = strLogText.find("READ drive=0 head=0 track=0 sector=1 ");
         n != std::string::npos;
         n = strLogText.find("READ drive=0 head=0 track=0 sector=1 ", n + 1)) {
        ++nReads;
    }
    EXPECT_EQ(nReads, 9u);
    EXPECT_EQ(std::count(strLogText.begin(), strLogText.end(), '\n'), 10);
    std::vector<std::string> rows = ScreenLeft();
    EXPECT_EQ(rows[TOP_ROW - 1].rfind("+\u253C\u253C", 0), 0u) << rows[TOP_ROW - 1];
    EXPECT_EQ(rows[STATUS_ROW - 1], ""); // the last prompt was answered and cleared
}

// Settings outside their ranges (the command line refuses them) take the
// walk off the track: the guard stops the pass before such a request.
TEST_F(Passes, AnImpossiblePositionStopsWithTheFatalError) {
    const std::string strLog = TempPath("log");
    std::string strOut = RunStoppingPass("log " + strLog + "\n", image.data(), {.nSectorSkip = 25});
    EXPECT_EQ(strOut.rfind("\n\n", 0), 0u) << strOut;
    EXPECT_NE(strOut.find(" fatal error "), std::string::npos) << strOut;
    std::string strLogText = harness::ReadFile(strLog);
    unlink(strLog.c_str());
    EXPECT_EQ(std::count(strLogText.begin(), strLogText.end(), '\n'), 2) << strLogText;
    std::vector<std::string> rows = ScreenLeft();
    EXPECT_EQ(rows[TOP_ROW - 1].rfind("\u25A0\u253C", 0), 0u) << rows[TOP_ROW - 1];
}

// Before the requests of each track side the pass names the side to the
// drive, with its ten sectors in a write (a drive that writes whole tracks
// writes from them), and nothing in a read.
TEST_F(Passes, EachTrackSideIsNamedToTheDriveBeforeItsRequests) {
    class SideRecorder : public disk::Drive {
      public:
        unsigned DriveNumber() const override { return 0; }
        disk::StatusWord Reset(const disk::SectorRequest&) override { return {}; }
        disk::StatusWord ReadSector(const disk::SectorRequest& r) override { return Note(r); }
        disk::StatusWord WriteSector(const disk::SectorRequest& r) override { return Note(r); }
        void BeginTrackSide(uint32_t nTrack, uint32_t nHead, const unsigned char* p) override {
            events.push_back("side " + std::to_string(nTrack) + " " + std::to_string(nHead));
            data.push_back(p);
        }
        void GiveBack() override {}
        disk::StatusWord Note(const disk::SectorRequest& r) {
            events.push_back("sector " + std::to_string(r.track) + " " + std::to_string(r.head));
            return {disk::Status::Ok, 1};
        }
        std::vector<std::string> events;
        std::vector<const unsigned char*> data;
    };
    for (unsigned nFunction : {disk::DISK_READ, disk::DISK_WRITE}) {
        SideRecorder drive;
        conio::clrscr();
        conio::gotoxy(1, TOP_ROW);
        if (nFunction == disk::DISK_READ) {
            transfer::ReadSAMDisk({}, drive, image.data());
        } else {
            transfer::WriteSAMDisk({}, drive, image.data());
        }
        std::vector<std::string> expected;
        for (unsigned n = 0; n < disk::SAM_TRACKS * disk::SAM_HEADS; ++n) {
            std::string strSide = std::to_string(n / 2) + " " + std::to_string(n % 2);
            expected.push_back("side " + strSide);
            expected.insert(expected.end(), disk::SAM_SECTORS, "sector " + strSide);
        }
        EXPECT_EQ(drive.events, expected);
        ASSERT_EQ(drive.data.size(), static_cast<size_t>(disk::SAM_TRACKS * disk::SAM_HEADS));
        for (unsigned n = 0; n < drive.data.size(); ++n) {
            EXPECT_EQ(drive.data[n], nFunction == disk::DISK_WRITE
                                         ? image.data() + disk::SectorOffset(n / 2, n % 2, 1)
                                         : nullptr)
                << n;
        }
    }
}

} // namespace
