// The disk services of tolvex-sim: a simulated floppy drive with a SAM Coupe
// disk in it, for the tests and the benchmarks. tolvex-sim is the same
// program as tolvex with this drive in place of the Linux floppy driver.
//
// The set-up format is described in disk_sim.h.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk/disk.h"
#include "disk/geometry.h"
#include "disk/sim/sim.h"

namespace {

sim::Drive* g_pDrive = nullptr;
int g_nSaveFile = -1, g_nLogFile = -1, g_nResultFile = -1;
std::string g_strSavePath, g_strLogPath, g_strResultPath;
sim::RequestObserver g_pfnObserver = nullptr;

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

void ObserveRequests(RequestObserver pfnObserver) {
    g_pfnObserver = pfnObserver;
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
    if (g_pfnObserver != nullptr) {
        g_pfnObserver(nFunction, *pRequest, nStatus);
    }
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
