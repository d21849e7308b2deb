// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The simulated floppy drive: a model of a drive with a SAM Coupe disk in it,
// its faults and its timing, driven one request at a time. A drive letter is
// this drive when its environment variable says sim:FILE (TOLVEX_DRIVE_A=
// sim:drive.conf for A:); FILE is its set-up, read when the drive is opened.
// sim: alone is a drive with the naming-pattern disk, no faults and no files.
//
// The set-up has one directive per line; "#" starts a comment; times are
// milliseconds (fractions allowed), numbers are decimal or 0x-hex.
//
//   Disk and files
//     image PATH          the disk's contents: a raw image of 819,200 bytes.
//                         Without it every sector is filled with its name,
//                         "T07 H1 S03 " repeated, so a misplaced sector shows.
//     save PATH           the whole disk is written to PATH when the drive is
//                         opened, and each sector written is put there at
//                         once, so PATH holds the disk also after a stopped run.
//     log PATH            one line per request, in order:
//                           READ drive=0 head=0 track=0 sector=1 count=1 status=0x0001
//                           end_us=220000
//                         (RESET, READ or WRITE; end_us is the virtual clock
//                         when the request ended).
//     result PATH         rewritten after every request: "resets N", "reads N",
//                         "writes N" and "duration_us N", the modelled time
//                         from opening the drive to the end of the last request.
//                         A record that cannot be written ends the run (status
//                         1, the reason two rows below the map): it can no
//                         longer be trusted.
//   The drive
//     absent              there is no such drive: opening it fails.
//     drive N             only drive number N answers (0 is A:); opening
//                         another fails, requests for another time out.
//     nodisk [K]          no disk in the drive: sector requests (and resets)
//                         time out (0x8000); with K, the first K sector
//                         requests do and then a disk is in.
//     protected [N]       the disk is write-protected: writes get 0x0300; with
//                         N, the first N writes do and then the tab is slid.
//     fault T H S WORD... [...]
//                         the successive requests for sector S of head H of
//                         track T get these status words ("ok" is 0x0001,
//                         success); after the list they succeed, or with a
//                         final "..." the last word repeats forever. T, H and
//                         S may be "*" (any). Where several rules match a
//                         sector, the last one applies. Each sector counts
//                         its own requests, from the first that reaches it
//                         (requests refused by nodisk or protected do not).
//     failed-read keep|data|fill BYTE
//                         what a failed read leaves in the buffer: nothing
//                         changed (the default), the sector's data as read
//                         badly, or every byte set to BYTE.
//   Timing, on a virtual clock (a request takes: the host overhead; a seek
//   of step time per track plus the settle time, or the head-switch time
//   when only the head changes; the wait until the sector comes round; and
//   one tenth of a rotation less the gap while the sector passes under the
//   head, so that a host quicker than the gap catches the next sector; a reset
//   seeks back to track 0; faults do not change the timing)
//     rpm R               rotation speed (default 300)
//     order S1 ... S10    the sectors around the track from the index hole
//                         (default 1 2 3 4 5 6 7 8 9 10)
//     track-skew N        slots the layout turns from one track to the next (0)
//     head-skew N         slots head 1's layout is turned against head 0's (0)
//     step-ms X           per track stepped (default 3)
//     settle-ms X         after a seek (default 15)
//     head-switch-ms X    changing heads on the same track (default 0)
//     overhead-ms X       the host's time before every request (default 0)
//     gap-ms X            from the end of a sector's data to the next
//                         sector's header (default 1: ten sectors of 512
//                         bytes leave about 30 bytes of 32 us between them)
//     real-time           the virtual clock is the wall clock from the
//                         opening of the drive: a request starts when it
//                         comes (the disk has turned on meanwhile, so a late
//                         request waits for its sector to come round again)
//                         and ends when its modelled time has passed; the
//                         host's overhead is the program's own. Each log line
//                         ends with " wall_us=START-END", the request's span
//                         on the wall clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk.h"

namespace sim {

constexpr disk::StatusWord STATUS_WORD_OK = {disk::Status::Ok, 1}; // success, one sector moved
constexpr int ANY = -1; // a wildcard track, head or sector

// What a failed read leaves in the request's buffer.
enum FailedReadFill {
    FAILED_READ_KEEP, // the buffer is not touched
    FAILED_READ_DATA, // the sector's data, as a drive that read it badly delivers them
    FAILED_READ_BYTE, // every byte set to a given value
};

// The status words of the successive requests for the sectors it matches.
struct FaultRule {
    int nTrack = ANY, nHead = ANY, nSector = ANY;
    std::vector<disk::StatusWord> words;
    bool bRepeatLast = false; // after the list the last word repeats; otherwise success
};

// The drive's mechanics, in nanoseconds on the virtual clock.
struct Timing {
    int64_t nRotationNs = 200'000'000;                // 300 rpm
    int nOrder[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; // sectors around the track from the index
    int nTrackSkew = 0;                               // sector slots the layout turns per track
    int nHeadSkew = 0;                                // and on head 1 against head 0
    int64_t nStepNs = 3'000'000;                      // per track stepped
    int64_t nSettleNs = 15'000'000;                   // after a seek
    int64_t nHeadSwitchNs = 0;                        // changing heads without a seek
    int64_t nOverheadNs = 0;                          // the host's time before every request
    int64_t nGapNs = 1'000'000;                       // from a sector's data to the next header
};

struct Config {
    bool bAbsent = false;      // no drive at all: opening it fails
    int nDriveNumber = ANY;    // the one drive number that answers, or any
    std::string strImagePath;  // the disk's contents, or the naming pattern when empty
    std::string strSavePath;   // the disk, rewritten after every write
    std::string strLogPath;    // one line per request
    std::string strResultPath; // the request counts and the modelled duration
    long nNoDiskRequests = 0;  // sector requests that time out before a disk is in; -1 always
    long nProtectedWrites = 0; // writes refused as write-protected; -1 always
    bool bRealTime = false;    // the virtual clock follows the wall clock
    FailedReadFill fFailedRead = FAILED_READ_KEEP;
    unsigned char nFailedReadByte = 0;
    std::vector<FaultRule> faults; // the last rule that matches a sector applies
    Timing timing;
};

// Reads a set-up text. Returns true when it is sound; otherwise false, with
// the line number and what is wrong in *pError.
bool ParseConfig(const std::string& strText, Config* pConfig, std::string* pError);

// The model of the drive and the disk in it, with no files and no screen.
struct Model {
    Config config;
    std::vector<unsigned char> disk; // 1,600 sectors in image order
    std::vector<long> nRequestsOfSector;
    long nNoDiskLeft = 0, nProtectedLeft = 0;
    int64_t nClockNs = 0; // the virtual clock: the end of the last request
    int nCurrentTrack = 0, nCurrentHead = 0;
    long nResets = 0, nReads = 0, nWrites = 0;
};

// Fills every sector with its name, "T07 H1 S03 " repeated.
void FillNamePattern(std::vector<unsigned char>* pDisk);

// Sets a model up from a set-up; the disk holds the naming pattern (the
// caller loads an image file over it).
void InitModel(Model* pModel, const Config& config);

// Answers one request (DISK_RESET, DISK_READ, DISK_WRITE or any other
// function number) as the drive would and moves the virtual clock on. Sets
// *pWritten when a write changed the disk.
disk::StatusWord Request(Model* pModel, unsigned nFunction, const disk::SectorRequest& request,
                         bool* pWritten);

// The time a request for (nTrack, nHead, nSector) takes from the model's
// clock, from the head's position: overhead, seek or head switch, the wait
// for the sector to come round, and the sector passing under the head. Moves
// the clock and the head.
int64_t TimeSectorRequest(Model* pModel, int nTrack, int nHead, int nSector);

// Called after every request the drive answers, with the status word it
// gives back (for unit tests: what the screen shows at each request).
using RequestObserver =
    std::function<void(unsigned nFunction, const disk::SectorRequest&, disk::StatusWord)>;

// The simulated drive behind the disk services: the model, and the files of
// its set-up (the disk kept in a file, the request log, the result).
class SimulatedDrive : public disk::Drive {
  public:
    // Opens drive nDrive with the set-up: loads the disk image and opens the
    // files. Returns nullptr with the reason when the set-up has no such
    // drive or a file cannot be read or written.
    static std::unique_ptr<SimulatedDrive> Open(unsigned nDrive, const Config& config,
                                                std::string* pReason);
    ~SimulatedDrive() override;

    unsigned DriveNumber() const override { return nDrive; }
    disk::StatusWord Reset(const disk::SectorRequest& request) override;
    disk::StatusWord ReadSector(const disk::SectorRequest& request) override;
    disk::StatusWord WriteSector(const disk::SectorRequest& request) override;
    void GiveBack() override;
    const char* Breakdown() const override;

    void ObserveRequests(RequestObserver pfnObserver) {
        this->pfnObserver = std::move(pfnObserver);
    }
    const Model& State() const { return model; }

  private:
    explicit SimulatedDrive(unsigned nDrive) : nDrive(nDrive) {}
    bool OpenFiles(std::string* pReason);
    disk::StatusWord Answer(unsigned nFunction, const disk::SectorRequest& request);
    void KeepRecords(unsigned nFunction, const disk::SectorRequest& request,
                     disk::StatusWord status, bool bWritten, int64_t nStartNs, int64_t nEndNs);
    int64_t WallNs() const;
    bool WriteResult();
    void BreakDown(const std::string& strPath);

    const unsigned nDrive;
    Model model;
    int nSaveFile = -1, nLogFile = -1, nResultFile = -1;
    int64_t nOpenedNs = 0; // the monotonic clock when the drive was opened
    bool bGivenBack = false;
    std::string strBreakdown; // why the run cannot go on, or empty
    RequestObserver pfnObserver;
};

// Opens drive nDrive as a simulated drive set up by the file strSetUpPath,
// or with no set-up when it is empty. Returns nullptr with the reason when
// the file cannot be read or understood, or the drive cannot be opened.
std::unique_ptr<disk::Drive> OpenSimulatedDrive(unsigned nDrive, const std::string& strSetUpPath,
                                                std::string* pReason);

} // namespace sim
