// The simulated drive's model: the set-up text, the disk, the fault plan and
// the timing, with no files and no screen, so that tests can drive it.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "disk/geometry.h"
#include "disk/sim/sim.h"

namespace sim {

namespace {

bool Fail(std::string* pError, int nLine, const std::string& strWhat) {
    *pError = "line " + std::to_string(nLine) + ": " + strWhat;
    return false;
}

// A whole decimal or 0x-hexadecimal number from nLow to nHigh.
bool ParseNumber(const std::string& strWord, long nLow, long nHigh, long* pValue) {
    if (strWord.empty()) {
        return false;
    }
    errno = 0;
    char* pEnd = nullptr;
    long nValue = strtol(strWord.c_str(), &pEnd, 0);
    if (errno != 0 || *pEnd != '\0' || nValue < nLow || nValue > nHigh) {
        return false;
    }
    *pValue = nValue;
    return true;
}

// A track, head or sector field of a fault rule: a number or "*".
bool ParsePlace(const std::string& strWord, long nLow, long nHigh, int* pValue) {
    if (strWord == "*") {
        *pValue = ANY;
        return true;
    }
    long nValue;
    if (!ParseNumber(strWord, nLow, nHigh, &nValue)) {
        return false;
    }
    *pValue = static_cast<int>(nValue);
    return true;
}

// Milliseconds, with a fraction, as nanoseconds.
bool ParseMilliseconds(const std::string& strWord, int64_t* pNs) {
    errno = 0;
    char* pEnd = nullptr;
    double dMs = strtod(strWord.c_str(), &pEnd);
    if (strWord.empty() || errno != 0 || *pEnd != '\0' || !(dMs >= 0) || dMs > 1e7) {
        return false;
    }
    *pNs = static_cast<int64_t>(std::llround(dMs * 1e6));
    return true;
}

std::string RestOfLine(std::istringstream& words) {
    std::string strRest;
    std::getline(words, strRest);
    size_t nFirst = strRest.find_first_not_of(" \t");
    if (nFirst == std::string::npos) {
        return "";
    }
    size_t nLast = strRest.find_last_not_of(" \t\r");
    return strRest.substr(nFirst, nLast - nFirst + 1);
}

// A count after a directive: none means "always" (-1).
bool ParseOptionalCount(std::istringstream& words, long* pCount) {
    std::string strWord;
    if (!(words >> strWord)) {
        *pCount = -1;
        return true;
    }
    std::string strExtra;
    return !(words >> strExtra) && ParseNumber(strWord, 0, 1'000'000'000, pCount);
}

bool ParseFault(std::istringstream& words, FaultRule* pRule) {
    std::string strTrack, strHead, strSector;
    if (!(words >> strTrack >> strHead >> strSector) ||
        !ParsePlace(strTrack, 0, SAM_TRACKS - 1, &pRule->track) ||
        !ParsePlace(strHead, 0, SAM_HEADS - 1, &pRule->head) ||
        !ParsePlace(strSector, 1, SAM_SECTORS, &pRule->sector)) {
        return false;
    }
    std::string strWord;
    while (words >> strWord) {
        if (pRule->repeatLast) {
            return false; // "..." ends the list
        }
        long nWord;
        if (strWord == "...") {
            if (pRule->words.empty()) {
                return false;
            }
            pRule->repeatLast = true;
        } else if (strWord == "ok") {
            pRule->words.push_back(STATUS_WORD_OK);
        } else if (ParseNumber(strWord, 0, 0xFFFF, &nWord)) {
            pRule->words.push_back(static_cast<uint16_t>(nWord));
        } else {
            return false;
        }
    }
    return !pRule->words.empty();
}

bool ParseOrder(std::istringstream& words, int* pOrder) {
    bool bSeen[SAM_SECTORS + 1] = {};
    for (int i = 0; i < SAM_SECTORS; ++i) {
        std::string strWord;
        long nSector;
        if (!(words >> strWord) || !ParseNumber(strWord, 1, SAM_SECTORS, &nSector) ||
            bSeen[nSector]) {
            return false;
        }
        bSeen[nSector] = true;
        pOrder[i] = static_cast<int>(nSector);
    }
    std::string strExtra;
    return !(words >> strExtra);
}

// One word after a directive, and nothing more.
bool OneWord(std::istringstream& words, std::string* pWord) {
    std::string strExtra;
    return (words >> *pWord) && !(words >> strExtra);
}

int SectorIndex(int track, int head, int sector) {
    return (track * SAM_HEADS + head) * SAM_SECTORS + sector - 1;
}

const FaultRule* MatchingRule(const Config& config, int track, int head, int sector) {
    const FaultRule* pMatch = nullptr;
    for (const FaultRule& rule : config.faults) {
        if ((rule.track == ANY || rule.track == track) && (rule.head == ANY || rule.head == head) &&
            (rule.sector == ANY || rule.sector == sector)) {
            pMatch = &rule;
        }
    }
    return pMatch;
}

// The status word of a sector's nth request under its fault rule.
uint16_t PlannedWord(const FaultRule* pRule, long n) {
    if (pRule == nullptr) {
        return STATUS_WORD_OK;
    }
    if (n < static_cast<long>(pRule->words.size())) {
        return pRule->words[static_cast<size_t>(n)];
    }
    return pRule->repeatLast ? pRule->words.back() : STATUS_WORD_OK;
}

// The overhead of a request that the drive answers without turning the disk.
uint16_t Quick(Drive* pDrive, uint16_t nWord) {
    pDrive->clockNs += pDrive->config.timing.overheadNs;
    return nWord;
}

} // namespace

bool ParseConfig(const std::string& strText, Config* pConfig, std::string* pError) {
    Config config;
    std::istringstream lines(strText);
    std::string strLine;
    int nLine = 0;
    while (std::getline(lines, strLine)) {
        ++nLine;
        size_t nHash = strLine.find('#');
        if (nHash != std::string::npos) {
            strLine.erase(nHash);
        }
        std::istringstream words(strLine);
        std::string strDirective, strWord;
        if (!(words >> strDirective)) {
            continue;
        }
        long nValue = 0;
        bool bGood = true;
        if (strDirective == "absent") {
            config.absent = true;
            bGood = !(words >> strWord);
        } else if (strDirective == "drive") {
            bGood = OneWord(words, &strWord) && ParseNumber(strWord, 0, 255, &nValue);
            config.driveNumber = static_cast<int>(nValue);
        } else if (strDirective == "image" || strDirective == "save" || strDirective == "log" ||
                   strDirective == "result") {
            std::string strPath = RestOfLine(words);
            bGood = !strPath.empty();
            (strDirective == "image"  ? config.imagePath
             : strDirective == "save" ? config.savePath
             : strDirective == "log"  ? config.logPath
                                      : config.resultPath) = strPath;
        } else if (strDirective == "nodisk") {
            bGood = ParseOptionalCount(words, &config.noDiskRequests);
        } else if (strDirective == "protected") {
            bGood = ParseOptionalCount(words, &config.protectedWrites);
        } else if (strDirective == "fault") {
            FaultRule rule;
            bGood = ParseFault(words, &rule);
            config.faults.push_back(rule);
        } else if (strDirective == "failed-read") {
            bGood = static_cast<bool>(words >> strWord);
            std::string strByte, strExtra;
            if (bGood && strWord == "keep") {
                config.failedRead = FAILED_READ_KEEP;
            } else if (bGood && strWord == "data") {
                config.failedRead = FAILED_READ_DATA;
            } else if (bGood && strWord == "fill" && (words >> strByte) &&
                       ParseNumber(strByte, 0, 255, &nValue)) {
                config.failedRead = FAILED_READ_BYTE;
                config.failedReadByte = static_cast<unsigned char>(nValue);
            } else {
                bGood = false;
            }
            bGood = bGood && !(words >> strExtra);
        } else if (strDirective == "rpm") {
            char* pEnd = nullptr;
            double dRpm = 0;
            if (OneWord(words, &strWord)) {
                dRpm = strtod(strWord.c_str(), &pEnd);
            }
            bGood = pEnd != nullptr && *pEnd == '\0' && dRpm >= 1 && dRpm <= 100000;
            // Ten equal slots make a whole rotation.
            config.timing.rotationNs = 10 * std::llround(6e9 / (bGood ? dRpm : 1));
        } else if (strDirective == "order") {
            bGood = ParseOrder(words, config.timing.order);
        } else if (strDirective == "track-skew" || strDirective == "head-skew") {
            bGood = OneWord(words, &strWord) && ParseNumber(strWord, 0, 9, &nValue);
            (strDirective == "track-skew" ? config.timing.trackSkew : config.timing.headSkew) =
                static_cast<int>(nValue);
        } else if (strDirective == "step-ms" || strDirective == "settle-ms" ||
                   strDirective == "head-switch-ms" || strDirective == "overhead-ms" ||
                   strDirective == "gap-ms") {
            int64_t* pField = strDirective == "step-ms"          ? &config.timing.stepNs
                              : strDirective == "settle-ms"      ? &config.timing.settleNs
                              : strDirective == "head-switch-ms" ? &config.timing.headSwitchNs
                              : strDirective == "gap-ms"         ? &config.timing.gapNs
                                                                 : &config.timing.overheadNs;
            bGood = OneWord(words, &strWord) && ParseMilliseconds(strWord, pField);
        } else {
            return Fail(pError, nLine, "unknown directive \"" + strDirective + "\"");
        }
        if (!bGood) {
            return Fail(pError, nLine, "cannot understand \"" + strDirective + "\" here");
        }
    }
    if (config.timing.gapNs >= config.timing.rotationNs / SAM_SECTORS) {
        return Fail(pError, nLine, "the gap between sectors is longer than a sector");
    }
    *pConfig = config;
    return true;
}

void FillNamePattern(std::vector<unsigned char>* pDisk) {
    pDisk->assign(SAM_IMAGE_BYTES, 0);
    for (int track = 0; track < SAM_TRACKS; ++track) {
        for (int head = 0; head < SAM_HEADS; ++head) {
            for (int sector = 1; sector <= SAM_SECTORS; ++sector) {
                char strName[16];
                snprintf(strName, sizeof strName, "T%02d H%d S%02d ", track, head, sector);
                size_t nLength = strlen(strName);
                unsigned char* pSlot = pDisk->data() + SectorOffset(track, head, sector);
                for (int i = 0; i < SAM_SECTOR_BYTES; ++i) {
                    pSlot[i] =
                        static_cast<unsigned char>(strName[static_cast<size_t>(i) % nLength]);
                }
            }
        }
    }
}

void InitDrive(Drive* pDrive, const Config& config) {
    *pDrive = Drive();
    pDrive->config = config;
    FillNamePattern(&pDrive->disk);
    pDrive->requestsOfSector.assign(SAM_DISK_SECTORS, 0);
    pDrive->noDiskLeft = config.noDiskRequests;
    pDrive->protectedLeft = config.protectedWrites;
}

int64_t TimeSectorRequest(Drive* pDrive, int track, int head, int sector) {
    const Timing& timing = pDrive->config.timing;
    int64_t nStart = pDrive->clockNs;
    int64_t t = nStart + timing.overheadNs;
    if (track != pDrive->currentTrack) {
        t += std::llabs(track - pDrive->currentTrack) * timing.stepNs + timing.settleNs;
    } else if (head != pDrive->currentHead) {
        t += timing.headSwitchNs;
    }
    pDrive->currentTrack = track;
    pDrive->currentHead = head;

    int64_t nSlotNs = timing.rotationNs / SAM_SECTORS;
    int nPlace = -1;
    for (int i = 0; i < SAM_SECTORS; ++i) {
        if (timing.order[i] == sector) {
            nPlace = i;
        }
    }
    if (nPlace < 0) {
        // No such sector: the controller gives up after two index pulses.
        t += 2 * timing.rotationNs - t % timing.rotationNs;
    } else {
        nPlace = (nPlace + track * timing.trackSkew + head * timing.headSkew) % SAM_SECTORS;
        int64_t nWait = (nPlace * nSlotNs - t % timing.rotationNs) % timing.rotationNs;
        if (nWait < 0) {
            nWait += timing.rotationNs;
        }
        // The request ends with the sector's data; the gap before the next
        // sector's header is still to come.
        t += nWait + nSlotNs - timing.gapNs;
    }
    pDrive->clockNs = t;
    return t - nStart;
}

uint16_t Request(Drive* pDrive, unsigned nFunction, bios::SectorRequest* pRequest, bool* pWritten) {
    *pWritten = false;
    const Config& config = pDrive->config;
    if (config.driveNumber != ANY && pRequest->drive != static_cast<uint32_t>(config.driveNumber)) {
        return Quick(pDrive, 0x8000); // nothing answers on that drive number
    }
    if (nFunction == bios::DISK_RESET) {
        ++pDrive->resets;
        // The reset recalibrates: the head goes back to track 0.
        const Timing& timing = config.timing;
        pDrive->clockNs += timing.overheadNs;
        if (pDrive->currentTrack != 0) {
            pDrive->clockNs += pDrive->currentTrack * timing.stepNs + timing.settleNs;
        }
        pDrive->currentTrack = 0;
        return pDrive->noDiskLeft != 0 ? 0x8000 : 0x0000;
    }
    if (nFunction != bios::DISK_READ && nFunction != bios::DISK_WRITE) {
        return Quick(pDrive, 0x0100);
    }
    ++(nFunction == bios::DISK_READ ? pDrive->reads : pDrive->writes);
    if (pDrive->noDiskLeft != 0) {
        if (pDrive->noDiskLeft > 0) {
            --pDrive->noDiskLeft;
        }
        return Quick(pDrive, 0x8000);
    }
    // This drive moves one sector per request; the program never asks for more.
    if (pRequest->nsectors != 1 || pRequest->head >= SAM_HEADS || pRequest->buffer == nullptr) {
        return Quick(pDrive, 0x0100);
    }
    if (pRequest->track >= SAM_TRACKS) {
        return Quick(pDrive, 0x4000);
    }
    int track = static_cast<int>(pRequest->track), head = static_cast<int>(pRequest->head);
    if (nFunction == bios::DISK_WRITE && pDrive->protectedLeft != 0) {
        if (pDrive->protectedLeft > 0) {
            --pDrive->protectedLeft;
        }
        return Quick(pDrive, 0x0300);
    }
    int sector = pRequest->sector >= 1 && pRequest->sector <= SAM_SECTORS
                     ? static_cast<int>(pRequest->sector)
                     : 0;
    TimeSectorRequest(pDrive, track, head, sector);
    if (sector == 0) {
        return 0x0400;
    }

    int nIndex = SectorIndex(track, head, sector);
    uint16_t nWord = PlannedWord(MatchingRule(config, track, head, sector),
                                 pDrive->requestsOfSector[static_cast<size_t>(nIndex)]++);
    unsigned char* pSlot = pDrive->disk.data() + SectorOffset(track, head, sector);
    if ((nWord >> 8) == 0) {
        if (nFunction == bios::DISK_READ) {
            memcpy(pRequest->buffer, pSlot, SAM_SECTOR_BYTES);
        } else {
            memcpy(pSlot, pRequest->buffer, SAM_SECTOR_BYTES);
            *pWritten = true;
        }
    } else if (nFunction == bios::DISK_READ) {
        if (config.failedRead == FAILED_READ_DATA) {
            memcpy(pRequest->buffer, pSlot, SAM_SECTOR_BYTES);
        } else if (config.failedRead == FAILED_READ_BYTE) {
            memset(pRequest->buffer, config.failedReadByte, SAM_SECTOR_BYTES);
        }
    }
    return nWord;
}

} // namespace sim
