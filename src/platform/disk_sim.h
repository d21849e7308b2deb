// The simulated floppy drive of tolvex-sim: a model of a drive with a SAM
// Coupe disk in it, its faults and its timing, driven one request at a time.
// The set-up format is described at the top of disk_sim.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/disk.h"

namespace sim {

constexpr uint16_t STATUS_WORD_OK = 0x0001; // success, one sector moved
constexpr int ANY = -1;                     // a wildcard track, head or sector

// What a failed read leaves in the request's buffer.
enum FailedReadFill {
    FAILED_READ_KEEP, // the buffer is not touched
    FAILED_READ_DATA, // the sector's data, as a drive that read it badly delivers them
    FAILED_READ_BYTE, // every byte set to a given value
};

// The status words of the successive requests for the sectors it matches.
struct FaultRule {
    int track = ANY, head = ANY, sector = ANY;
    std::vector<uint16_t> words;
    bool repeatLast = false; // after the list the last word repeats; otherwise success
};

// The drive's mechanics, in nanoseconds on the virtual clock.
struct Timing {
    int64_t rotationNs = 200'000'000;                // 300 rpm
    int order[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; // sectors around the track from the index
    int trackSkew = 0;                               // sector slots the layout turns per track
    int headSkew = 0;                                // and on head 1 against head 0
    int64_t stepNs = 3'000'000;                      // per track stepped
    int64_t settleNs = 15'000'000;                   // after a seek
    int64_t headSwitchNs = 0;                        // changing heads without a seek
    int64_t overheadNs = 0;                          // the host's time before every request
};

struct Config {
    bool absent = false;      // no drive at all: opening it fails
    int driveNumber = ANY;    // the one drive number that answers, or any
    std::string imagePath;    // the disk's contents, or the naming pattern when empty
    std::string savePath;     // the disk, rewritten after every write
    std::string logPath;      // one line per request
    std::string resultPath;   // the request counts and the modelled duration
    long noDiskRequests = 0;  // sector requests that time out before a disk is in; -1 always
    long protectedWrites = 0; // writes refused as write-protected; -1 always
    FailedReadFill failedRead = FAILED_READ_KEEP;
    unsigned char failedReadByte = 0;
    std::vector<FaultRule> faults; // the last rule that matches a sector applies
    Timing timing;
};

// Reads a set-up text. Returns true when it is sound; otherwise false, with
// the line number and what is wrong in *pError.
bool ParseConfig(const std::string& strText, Config* pConfig, std::string* pError);

// The drive and the disk in it.
struct Drive {
    Config config;
    std::vector<unsigned char> disk; // 1,600 sectors in image order
    std::vector<long> requestsOfSector;
    long noDiskLeft = 0, protectedLeft = 0;
    int64_t clockNs = 0; // the virtual clock: the end of the last request
    int currentTrack = 0, currentHead = 0;
    long resets = 0, reads = 0, writes = 0;
};

// Fills every sector with its name, "T07 H1 S03 " repeated.
void FillNamePattern(std::vector<unsigned char>* pDisk);

// Sets a drive up from a set-up; the disk holds the naming pattern (the
// caller loads an image file over it).
void InitDrive(Drive* pDrive, const Config& config);

// Answers one request as the drive would and moves the virtual clock on.
// Sets *pWritten when a write changed the disk.
uint16_t Request(Drive* pDrive, unsigned nFunction, bios::SectorRequest* pRequest, bool* pWritten);

// The time a request for (track, head, sector) takes from pDrive's clock,
// from the head's position: overhead, seek or head switch, the wait for
// the sector to come round, and the sector passing under the head. Moves the
// clock and the head.
int64_t TimeSectorRequest(Drive* pDrive, int track, int head, int sector);

// Replaces the drive behind bios::_bios_disk (for unit tests; the program
// sets it up in OpenDiskDrive). The files of the set-up are opened.
// Returns 0, or non-zero with a reason.
int UseConfig(const Config& config, std::string* pReason);

} // namespace sim
