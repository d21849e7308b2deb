// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The simulated drive behind the disk services, for the tests, the
// benchmarks and anyone who wants to see tolvex at work without a floppy
// drive: the model of sim.h, and the files its set-up names (the disk kept
// in a file, the request log, the result). The set-up format is described in
// sim.h.
#include "disk/sim/sim.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "disk/geometry.h"
#include "system/files.h"

namespace sim {

namespace {

// Takes the descriptor by pointer so that it can be set to -1 once closed. GiveBack may run twice,
// by an explicit call and again from the destructor, and a second close of the same number could
// hit a file opened since.
void CloseFile(int* pfdFile) {
    if (*pfdFile >= 0) {
        close(*pfdFile);
        *pfdFile = -1;
    }
}

// The old contents go at the open itself, before a byte is written, so whatever must still be read
// from the same path has to be read first.
int OpenForWriting(const std::string& strPath) {
    return open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// The start of every message about a drive's set-up: "Simulated drive A: ".
std::string Subject(unsigned nDrive) {
    return std::string("Simulated drive ") + disk::DriveLetter(nDrive) + ": ";
}

// Takes the system's reason from errno, so it has to be called straight after the failure, before
// another call can change it.
std::string Reason(unsigned nDrive, const std::string& strWhat, const std::string& strPath) {
    return Subject(nDrive) + strWhat + " " + strPath + ": " + strerror(errno);
}

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes first so that the product is worked out in 64 bits: 2 s and 5 ns give
    // 2,000,000,005.
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

const char* FunctionName(unsigned nFunction) {
    switch (nFunction) {
    case disk::DISK_RESET:
        return "RESET";
    case disk::DISK_READ:
        return "READ";
    default:
        return "WRITE";
    }
}

} // namespace

std::unique_ptr<SimulatedDrive> SimulatedDrive::Open(unsigned nDrive, const Config& config,
                                                     std::string* pstrReason) {
    // ANY is tested before the cast because -1 made unsigned would be a huge number that matches
    // no drive. With nDriveNumber 0, a request to open drive 1 is refused here.
    if (config.bAbsent ||
        (config.nDriveNumber != ANY && nDrive != static_cast<unsigned>(config.nDriveNumber))) {
        *pstrReason = std::string("There is no floppy drive ") + disk::DriveLetter(nDrive) +
                      ": on this computer (simulated drive). Check the drive letter.";
        return nullptr;
    }
    // From here the pointer owns the drive, so each early return below runs the destructor, which
    // closes whatever files were already open.
    std::unique_ptr<SimulatedDrive> pDrive(new SimulatedDrive(nDrive));
    // Comes before the image is loaded: it lays down the naming pattern, which would otherwise
    // overwrite the image.
    InitModel(&pDrive->model, config);
    pDrive->nOpenedNs = MonotonicNs();
    if (!config.strImagePath.empty()) {
        std::string strImage;
        if (!sys::ReadWholeFile(config.strImagePath, &strImage)) {
            *pstrReason = Reason(nDrive, "cannot read the disk image", config.strImagePath);
            return nullptr;
        }
        // The copy below takes SAM_IMAGE_BYTES whatever the string holds, so a shorter file must
        // be turned away before it.
        if (strImage.size() != disk::SAM_IMAGE_BYTES) {
            *pstrReason = Subject(nDrive) + "the disk image " + config.strImagePath + " holds " +
                          std::to_string(strImage.size()) + " bytes, not 819200";
            return nullptr;
        }
        memcpy(pDrive->model.disk.data(), strImage.data(), disk::SAM_IMAGE_BYTES);
    }
    // The image is already in memory by now, so the set-up may name one file both as the image and
    // as the place to save: truncating it here loses nothing.
    if (!pDrive->OpenFiles(pstrReason)) {
        return nullptr;
    }
    return pDrive;
}

bool SimulatedDrive::OpenFiles(std::string* pstrReason) {
    const Config& config = model.config;
    // The whole disk is written at once, so that KeepRecords need only replace single sectors
    // later and the file is a full image from the start.
    if (!config.strSavePath.empty()) {
        fdSave = OpenForWriting(config.strSavePath);
        if (fdSave < 0 || sys::WriteAll(fdSave, model.disk.data(), disk::SAM_IMAGE_BYTES, 0) != 0) {
            *pstrReason = Reason(nDrive, "cannot write the disk to", config.strSavePath);
            return false;
        }
    }
    if (!config.strLogPath.empty() && (fdLog = OpenForWriting(config.strLogPath)) < 0) {
        *pstrReason = Reason(nDrive, "cannot write the request log", config.strLogPath);
        return false;
    }
    // Writing the result here shows at the opening that it can be written, and leaves a complete
    // file even when no request follows.
    if (!config.strResultPath.empty() &&
        ((fdResult = OpenForWriting(config.strResultPath)) < 0 || !WriteResult())) {
        *pstrReason = Reason(nDrive, "cannot write the result file", config.strResultPath);
        return false;
    }
    return true;
}

SimulatedDrive::~SimulatedDrive() {
    GiveBack();
}

void SimulatedDrive::GiveBack() {
    // Makes Answer refuse later requests with a timeout; without it they would still move the
    // model on, with no file left to record them.
    bGivenBack = true;
    CloseFile(&fdSave);
    CloseFile(&fdLog);
    CloseFile(&fdResult);
}

const char* SimulatedDrive::Breakdown() const {
    // The pointer leads into strBreakdown, which BreakDown sets once and then leaves alone, so it
    // stays good as long as the drive does.
    return strBreakdown.empty() ? nullptr : strBreakdown.c_str();
}

disk::StatusWord SimulatedDrive::Reset(const disk::SectorRequest& request) {
    return Answer(disk::DISK_RESET, request);
}

disk::StatusWord SimulatedDrive::ReadSector(const disk::SectorRequest& request) {
    return Answer(disk::DISK_READ, request);
}

disk::StatusWord SimulatedDrive::WriteSector(const disk::SectorRequest& request) {
    return Answer(disk::DISK_WRITE, request);
}

disk::StatusWord SimulatedDrive::Answer(unsigned nFunction, const disk::SectorRequest& request) {
    // Returns before the model is touched: such a request is not counted, logged or shown to the
    // observer.
    if (bGivenBack) {
        return {disk::Status::Timeout, 0};
    }
    // On the wall clock the disk has turned on since the last request; the
    // request ends when its modelled time has passed.
    int64_t nStartNs = 0, nEndNs = 0;
    if (model.config.bRealTime) {
        nStartNs = WallNs();
        // Takes the later of the two clocks, so that virtual time never runs back. If the last
        // request ended at 230 ms, a wall clock of 250 ms moves it to 250, while one of 229 ms
        // leaves it at 230.
        model.nClockNs = nStartNs > model.nClockNs ? nStartNs : model.nClockNs;
    }
    bool bWritten = false;
    disk::StatusWord status = Request(&model, nFunction, request, &bWritten);
    if (model.config.bRealTime) {
        timespec until{};
        // The model's clock counts from the opening, so the opening time is added to get a point
        // on the monotonic clock. Opened at 5 s with the model at 1.2 s, the request ends at 6.2
        // s: tv_sec 6, tv_nsec 200,000,000.
        int64_t nUntilNs = nOpenedNs + model.nClockNs;
        until.tv_sec = static_cast<time_t>(nUntilNs / 1'000'000'000);
        until.tv_nsec = static_cast<long>(nUntilNs % 1'000'000'000);
        // The deadline is absolute, so going back to sleep after a signal does not lengthen the
        // wait, and a deadline already past returns at once.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        nEndNs = WallNs();
    }
    // Kept before the observer is called, so that it finds the files and any breakdown already up
    // to date with this request.
    KeepRecords(nFunction, request, status, bWritten, nStartNs, nEndNs);
    if (pfnObserver) {
        pfnObserver(nFunction, request, status);
    }
    // The status is the model's own even when a record could not be kept; the caller learns of
    // that from Breakdown.
    return status;
}

// The log line, the sector in the disk file and the result, after every
// request. A record that cannot be kept breaks the drive down.
int64_t SimulatedDrive::WallNs() const {
    // Starts from zero at the opening, as the virtual clock does, so Answer can compare the two
    // directly.
    return MonotonicNs() - nOpenedNs;
}

// Each record is tried on its own: a failed log line does not stop the sector or the result from
// being written.
void SimulatedDrive::KeepRecords(unsigned nFunction, const disk::SectorRequest& request,
                                 disk::StatusWord status, bool bWritten, int64_t nStartNs,
                                 int64_t nEndNs) {
    if (fdLog >= 0) {
        char strLine[256];
        int n = snprintf(
            strLine, sizeof strLine,
            "%s drive=%u head=%u track=%u sector=%u count=%u status=0x%04X end_us=%lld",
            FunctionName(nFunction), request.drive, request.head, request.track, request.sector,
            request.nsectors, status.Word(), static_cast<long long>(model.nClockNs / 1000));
        if (model.config.bRealTime) {
            n += snprintf(strLine + n, sizeof strLine - static_cast<size_t>(n),
                          " wall_us=%lld-%lld", static_cast<long long>(nStartNs / 1000),
                          static_cast<long long>(nEndNs / 1000));
        }
        // The newline takes the place of the terminating zero, which is not needed because the
        // line is written by its length.
        strLine[n++] = '\n';
        if (sys::WriteAll(fdLog, strLine, static_cast<size_t>(n)) != 0) {
            BreakDown(model.config.strLogPath);
        }
    }
    // bWritten is set only when the model's disk changed, so a refused write leaves the file
    // alone. The request's buffer goes to the sector's place in image order.
    if (bWritten && fdSave >= 0 &&
        sys::WriteAll(fdSave, request.buffer, disk::SAM_SECTOR_BYTES,
                      disk::SectorOffset(request.track, request.head, request.sector)) != 0) {
        BreakDown(model.config.strSavePath);
    }
    if (!WriteResult()) {
        BreakDown(model.config.strResultPath);
    }
}

bool SimulatedDrive::WriteResult() {
    // Having no result file counts as success, so callers need not ask whether the set-up named
    // one.
    if (fdResult < 0) {
        return true;
    }
    char strText[256];
    int n = snprintf(strText, sizeof strText,
                     "resets %ld\nreads %ld\nwrites %ld\nduration_us %lld\n", model.nResets,
                     model.nReads, model.nWrites, static_cast<long long>(model.nClockNs / 1000));
    // Emptied and written from offset 0, so the file holds the latest counts alone, not one set
    // after another.
    return ftruncate(fdResult, 0) == 0 &&
           sys::WriteAll(fdResult, strText, static_cast<size_t>(n), 0) == 0;
}

// A record a test relies on cannot be kept: the run cannot be trusted.
void SimulatedDrive::BreakDown(const std::string& strPath) {
    // Only the first failure is kept, with the errno of that write; later ones are often its
    // consequences, and replacing the text would invalidate a pointer Breakdown has given out.
    if (strBreakdown.empty()) {
        strBreakdown = "tolvex: cannot write " + strPath + ": " + strerror(errno);
    }
}

std::unique_ptr<disk::Drive> OpenSimulatedDrive(unsigned nDrive, const std::string& strSetUpPath,
                                                std::string* pstrReason) {
    // With no set-up file the defaults stand: any drive number answers and no files are named.
    Config config;
    if (!strSetUpPath.empty()) {
        std::string strText, strError;
        if (!sys::ReadWholeFile(strSetUpPath, &strText)) {
            *pstrReason = Reason(nDrive, "cannot read its set-up file", strSetUpPath);
            return nullptr;
        }
        if (!ParseConfig(strText, &config, &strError)) {
            *pstrReason = Subject(nDrive) + "its set-up file " + strSetUpPath + ", " + strError;
            return nullptr;
        }
    }
    return SimulatedDrive::Open(nDrive, config, pstrReason);
}

// The access is left unnamed because it changes nothing: the same files are listed for reading and
// for writing.
std::vector<disk::DriveFile> NameSimulatedFiles(unsigned nDrive, const std::string& strSetUpPath,
                                                disk::Access) {
    std::vector<disk::DriveFile> files;
    const std::string strOf =
        std::string(" of the simulated drive ") + disk::DriveLetter(nDrive) + ":";
    auto name = [&](const std::string& strPath, const char* strWhat) {
        if (!strPath.empty()) {
            files.push_back({.strPath = strPath, .strWhat = strWhat + strOf});
        }
    };
    // Named before it is read, so it is listed even when it cannot be read or understood.
    name(strSetUpPath, "the set-up file");
    Config config;
    std::string strText, strError;
    // A set-up that is no regular file (a FIFO) is read by the open alone.
    if (!strSetUpPath.empty() &&
        sys::ReadWholeFile(strSetUpPath, &strText, sys::FileKind::Regular) &&
        ParseConfig(strText, &config, &strError)) {
        // Reached only when the whole set-up is sound: one bad line leaves out even the files
        // named on the lines before it.
        name(config.strImagePath, "the disk image");
        name(config.strSavePath, "the disk file");
        name(config.strLogPath, "the request log");
        name(config.strResultPath, "the result file");
    }
    return files;
}

} // namespace sim
