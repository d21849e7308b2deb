// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The simulated floppy drive: a model of a drive with a SAM Coupe disk in it,
// its faults and its timing, driven one request at a time. A drive letter is
// this drive when its environment variable says sim:FILE (TOLVEX_DRIVE_A=
// sim:drive.conf for A:); FILE is its set-up, read when the drive is opened.
// sim: alone is a drive with the naming-pattern disk, no faults and no files.
//
// The set-up's directives (the disk and its files, the drive, its faults and
// the timing model, with their defaults) are written once, for users and
// developers alike: the manual page tolvex.1, ENVIRONMENT, "The simulated
// drive".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/sim/setup.h"

namespace sim {

constexpr disk::StatusWord STATUS_WORD_OK = {disk::Status::Ok, 1}; // success, one sector moved

// What a failed read leaves in the request's buffer.
enum class FailedReadFill {
    Keep, // the buffer is not touched
    Data, // the sector's data, as a drive that read it badly delivers them
    Byte, // every byte set to a given value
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
    FailedReadFill fFailedRead = FailedReadFill::Keep;
    unsigned char nFailedReadByte = 0;
    std::vector<FaultRule> faults; // the last rule that matches a sector applies
    Timing timing;
};

// Reads a set-up text. Returns true when it is sound; otherwise false, with
// the line number and what is wrong in *pstrReason.
bool ParseConfig(const std::string& strText, Config* pConfig, std::string* pstrReason);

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

// Answers one request as the drive would and moves the virtual clock on: a
// request that _bios_disk passes on (DISK_RESET, or a DISK_READ or DISK_WRITE
// of one sector of the disk). Sets *pWritten when a write changed the disk.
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
                                                std::string* pstrReason);
    ~SimulatedDrive() override;

    unsigned DriveNumber() const override { return nDrive; }
    disk::StatusWord Reset(const disk::SectorRequest& request) override;
    disk::StatusWord ReadSector(const disk::SectorRequest& request) override;
    disk::StatusWord WriteSector(const disk::SectorRequest& request) override;
    void GiveBack() override;
    const char* Breakdown() const override;
    // As a PC's disk services answer: a track past the last cannot be
    // sought, a head past the second is no command the controller takes.
    disk::OffTheDisk OffTheDiskAnswers() const override {
        return {.fTrack = disk::Status::SeekFailed,
                .fHead = disk::Status::BadCommand,
                .fSector = disk::Status::SectorNotFound};
    }

    void ObserveRequests(RequestObserver pfnObserver) {
        this->pfnObserver = std::move(pfnObserver);
    }
    const Model& State() const { return model; }

  private:
    explicit SimulatedDrive(unsigned nDrive) : nDrive(nDrive) {}
    bool OpenFiles(std::string* pstrReason);
    disk::StatusWord Answer(unsigned nFunction, const disk::SectorRequest& request);
    void KeepRecords(unsigned nFunction, const disk::SectorRequest& request,
                     disk::StatusWord status, bool bWritten, int64_t nStartNs, int64_t nEndNs);
    int64_t WallNs() const;
    bool WriteResult();
    void BreakDown(const std::string& strPath);

    const unsigned nDrive;
    Model model;
    int fdSave = -1, fdLog = -1, fdResult = -1;
    int64_t nOpenedNs = 0; // the monotonic clock when the drive was opened
    bool bGivenBack = false;
    std::string strBreakdown; // why the run cannot go on, or empty
    RequestObserver pfnObserver;
};

// Opens drive nDrive as a simulated drive set up by the file strSetUpPath,
// or with no set-up when it is empty. Returns nullptr with the reason when
// the file cannot be read or understood, or the drive cannot be opened.
std::unique_ptr<disk::Drive> OpenSimulatedDrive(unsigned nDrive, const std::string& strSetUpPath,
                                                std::string* pstrReason);

// The files the drive uses: its set-up file and the files it names (the
// disk image, the disk kept, the request log, the result file), as far as
// the set-up can be read.
std::vector<disk::DriveFile> NameSimulatedFiles(unsigned nDrive, const std::string& strSetUpPath,
                                                disk::Access fAccess);

} // namespace sim
