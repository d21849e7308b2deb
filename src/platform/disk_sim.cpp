// The disk services of tolvex-sim: a simulated floppy drive with a SAM Coupe
// disk in it, for the tests and the benchmarks. tolvex-sim is the same
// program as tolvex with this drive in place of the Linux floppy driver.
//
// The drive is set up by the file that the environment variable
// TOLVEX_SIM_CONFIG names (without it: a drive with the naming-pattern disk,
// no faults and no files). One directive per line; "#" starts a comment;
// times are milliseconds (fractions allowed), numbers are decimal or 0x-hex.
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
//                         (RESET, READ, WRITE or FN0xNN; end_us is the virtual
//                         clock when the request ended).
//     result PATH         rewritten after every request: "resets N", "reads N",
//                         "writes N" and "duration_us N", the modelled time
//                         from opening the drive to the end of the last request.
//   The drive
//     absent              there is no such drive: opening it fails.
//     drive N             only drive number N answers (0 is A:); opening
//                         another fails, requests for another time out.
//     nodisk [K]          no disk in the drive: sector requests (and resets)
//                         time out with 0x8000; with K, the first K sector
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
//   one tenth of a rotation while the sector passes under the head; a reset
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
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/disk.h"
#include "platform/disk_sim.h"
#include "transfer/geometry.h"

namespace {

sim::Drive* g_pDrive = nullptr;
int g_nSaveFile = -1, g_nLogFile = -1, g_nResultFile = -1;
std::string g_strSavePath, g_strLogPath, g_strResultPath;

// A failure to keep the record a test relies on: the run cannot be trusted.
[[noreturn]] void Abandon(const std::string& strPath) {
    fprintf(stderr, "\ntolvex-sim: cannot write %s: %s\n", strPath.c_str(), strerror(errno));
    exit(1);
}

bool WriteAll(int nFile, const void* pData, size_t nBytes, off_t nOffset) {
    const char* p = static_cast<const char*>(pData);
    while (nBytes > 0) {
        ssize_t n = nOffset < 0 ? write(nFile, p, nBytes) : pwrite(nFile, p, nBytes, nOffset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        nBytes -= static_cast<size_t>(n);
        if (nOffset >= 0) {
            nOffset += n;
        }
    }
    return true;
}

bool ReadWholeFile(const std::string& strPath, std::string* pText) {
    int nFile = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nFile < 0) {
        return false;
    }
    pText->clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(nFile, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int nError = errno;
            close(nFile);
            errno = nError;
            return false;
        }
        if (n == 0) {
            break;
        }
        pText->append(buffer, static_cast<size_t>(n));
    }
    close(nFile);
    return true;
}

void CloseFile(int* pFile) {
    if (*pFile >= 0) {
        close(*pFile);
        *pFile = -1;
    }
}

int OpenForWriting(const std::string& strPath) {
    return open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

std::string Reason(const std::string& strWhat, const std::string& strPath) {
    return "tolvex-sim: " + strWhat + " " + strPath + ": " + strerror(errno);
}

void WriteResult() {
    if (g_nResultFile < 0) {
        return;
    }
    char strText[256];
    int n =
        snprintf(strText, sizeof strText, "resets %ld\nreads %ld\nwrites %ld\nduration_us %lld\n",
                 g_pDrive->resets, g_pDrive->reads, g_pDrive->writes,
                 static_cast<long long>(g_pDrive->clockNs / 1000));
    if (ftruncate(g_nResultFile, 0) != 0 ||
        !WriteAll(g_nResultFile, strText, static_cast<size_t>(n), 0)) {
        Abandon(g_strResultPath);
    }
}

void LogRequest(unsigned nFunction, const bios::SectorRequest* pRequest, uint16_t nStatus) {
    if (g_nLogFile < 0) {
        return;
    }
    char strName[16];
    switch (nFunction) {
    case bios::DISK_RESET:
        snprintf(strName, sizeof strName, "RESET");
        break;
    case bios::DISK_READ:
        snprintf(strName, sizeof strName, "READ");
        break;
    case bios::DISK_WRITE:
        snprintf(strName, sizeof strName, "WRITE");
        break;
    default:
        snprintf(strName, sizeof strName, "FN0x%02X", nFunction & 0xFF);
    }
    char strLine[256];
    int n = snprintf(strLine, sizeof strLine,
                     "%s drive=%u head=%u track=%u sector=%u count=%u status=0x%04X end_us=%lld\n",
                     strName, pRequest->drive, pRequest->head, pRequest->track, pRequest->sector,
                     pRequest->nsectors, nStatus, static_cast<long long>(g_pDrive->clockNs / 1000));
    if (!WriteAll(g_nLogFile, strLine, static_cast<size_t>(n), -1)) {
        Abandon(g_strLogPath);
    }
}

} // namespace

namespace sim {

int UseConfig(const Config& config, std::string* pReason) {
    CloseFile(&g_nSaveFile);
    CloseFile(&g_nLogFile);
    CloseFile(&g_nResultFile);
    if (g_pDrive == nullptr) {
        g_pDrive = new Drive;
    }
    InitDrive(g_pDrive, config);
    if (!config.imagePath.empty()) {
        std::string strImage;
        if (!ReadWholeFile(config.imagePath, &strImage)) {
            *pReason = Reason("cannot read the disk image", config.imagePath);
            return 1;
        }
        if (strImage.size() != SAM_IMAGE_BYTES) {
            *pReason = "tolvex-sim: the disk image " + config.imagePath + " holds " +
                       std::to_string(strImage.size()) + " bytes, not 819200";
            return 1;
        }
        memcpy(g_pDrive->disk.data(), strImage.data(), SAM_IMAGE_BYTES);
    }
    g_strSavePath = config.savePath;
    g_strLogPath = config.logPath;
    g_strResultPath = config.resultPath;
    if (!config.savePath.empty()) {
        g_nSaveFile = OpenForWriting(config.savePath);
        if (g_nSaveFile < 0 || !WriteAll(g_nSaveFile, g_pDrive->disk.data(), SAM_IMAGE_BYTES, 0)) {
            *pReason = Reason("cannot write the disk to", config.savePath);
            return 1;
        }
    }
    if (!config.logPath.empty() && (g_nLogFile = OpenForWriting(config.logPath)) < 0) {
        *pReason = Reason("cannot write the request log", config.logPath);
        return 1;
    }
    if (!config.resultPath.empty() && (g_nResultFile = OpenForWriting(config.resultPath)) < 0) {
        *pReason = Reason("cannot write the result file", config.resultPath);
        return 1;
    }
    WriteResult();
    return 0;
}

} // namespace sim

namespace bios {

uint16_t _bios_disk(unsigned nFunction, SectorRequest* pRequest) {
    if (g_pDrive == nullptr) {
        std::string strReason;
        if (sim::UseConfig(sim::Config(), &strReason) != 0) {
            fprintf(stderr, "\n%s\n", strReason.c_str());
            exit(1);
        }
    }
    bool bWritten = false;
    uint16_t nStatus = sim::Request(g_pDrive, nFunction, pRequest, &bWritten);
    LogRequest(nFunction, pRequest, nStatus);
    if (bWritten && g_nSaveFile >= 0 &&
        !WriteAll(g_nSaveFile, pRequest->buffer, SAM_SECTOR_BYTES,
                  SectorOffset(pRequest->track, pRequest->head, pRequest->sector))) {
        Abandon(g_strSavePath);
    }
    WriteResult();
    return nStatus;
}

int OpenDiskDrive(unsigned nDrive, char* strReason, std::size_t nReasonSize) {
    sim::Config config;
    std::string strProblem;
    const char* strConfigPath = getenv("TOLVEX_SIM_CONFIG");
    if (strConfigPath != nullptr && *strConfigPath != '\0') {
        std::string strText, strError;
        if (!ReadWholeFile(strConfigPath, &strText)) {
            strProblem = Reason("cannot read the set-up file", strConfigPath) +
                         " (named by TOLVEX_SIM_CONFIG)";
        } else if (!sim::ParseConfig(strText, &config, &strError)) {
            strProblem = std::string("tolvex-sim: ") + strConfigPath + ", " + strError;
        }
    }
    if (strProblem.empty() &&
        (config.absent ||
         (config.driveNumber != sim::ANY && nDrive != static_cast<unsigned>(config.driveNumber)))) {
        char strDrive[8];
        snprintf(strDrive, sizeof strDrive, "%c:", nDrive < 26 ? 'A' + nDrive : '?');
        strProblem = std::string("There is no floppy drive ") + strDrive +
                     " on this computer (simulated drive). Check the drive letter.";
    }
    if (strProblem.empty() && sim::UseConfig(config, &strProblem) == 0) {
        return 0;
    }
    snprintf(strReason, nReasonSize, "%s", strProblem.c_str());
    return 1;
}

} // namespace bios
