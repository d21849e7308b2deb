// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The simulated drive's model: the set-up text, the disk, the fault plan and
// the timing, with no files and no screen, so that tests can drive it. Its
// answers are the named status codes; a fault rule's words come as the
// set-up gives them.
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
        !ParsePlace(strTrack, 0, SAM_TRACKS - 1, &pRule->nTrack) ||
        !ParsePlace(strHead, 0, SAM_HEADS - 1, &pRule->nHead) ||
        !ParsePlace(strSector, 1, SAM_SECTORS, &pRule->nSector)) {
        return false;
    }
    std::string strWord;
    while (words >> strWord) {
        if (pRule->bRepeatLast) {
            return false; // "..." ends the list
        }
        long nWord;
        if (strWord == "...") {
            if (pRule->words.empty()) {
                return false;
            }
            pRule->bRepeatLast = true;
        } else if (strWord == "ok") {
            pRule->words.push_back(STATUS_WORD_OK);
        } else if (ParseNumber(strWord, 0, 0xFFFF, &nWord)) {
            pRule->words.push_back(disk::StatusWord::FromWord(static_cast<uint16_t>(nWord)));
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

int SectorIndex(int nTrack, int nHead, int nSector) {
    return (nTrack * SAM_HEADS + nHead) * SAM_SECTORS + nSector - 1;
}

const FaultRule* MatchingRule(const Config& config, int nTrack, int nHead, int nSector) {
    const FaultRule* pMatch = nullptr;
    for (const FaultRule& rule : config.faults) {
        if ((rule.nTrack == ANY || rule.nTrack == nTrack) &&
            (rule.nHead == ANY || rule.nHead == nHead) &&
            (rule.nSector == ANY || rule.nSector == nSector)) {
            pMatch = &rule;
        }
    }
    return pMatch;
}

// The status word of a sector's nth request under its fault rule.
disk::StatusWord PlannedWord(const FaultRule* pRule, long n) {
    if (pRule == nullptr) {
        return STATUS_WORD_OK;
    }
    if (n < static_cast<long>(pRule->words.size())) {
        return pRule->words[static_cast<size_t>(n)];
    }
    return pRule->bRepeatLast ? pRule->words.back() : STATUS_WORD_OK;
}

// A failure that moved no sector.
constexpr disk::StatusWord Failed(disk::Status fStatus) {
    return {fStatus, 0};
}

// The overhead of a request that the drive answers without turning the disk.
disk::StatusWord Quick(Model* pModel, disk::StatusWord status) {
    pModel->nClockNs += pModel->config.timing.nOverheadNs;
    return status;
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
        if (strDirective == "absent" || strDirective == "real-time") {
            (strDirective == "absent" ? config.bAbsent : config.bRealTime) = true;
            bGood = !(words >> strWord);
        } else if (strDirective == "drive") {
            bGood = OneWord(words, &strWord) && ParseNumber(strWord, 0, 255, &nValue);
            config.nDriveNumber = static_cast<int>(nValue);
        } else if (strDirective == "image" || strDirective == "save" || strDirective == "log" ||
                   strDirective == "result") {
            std::string strPath = RestOfLine(words);
            bGood = !strPath.empty();
            (strDirective == "image"  ? config.strImagePath
             : strDirective == "save" ? config.strSavePath
             : strDirective == "log"  ? config.strLogPath
                                      : config.strResultPath) = strPath;
        } else if (strDirective == "nodisk") {
            bGood = ParseOptionalCount(words, &config.nNoDiskRequests);
        } else if (strDirective == "protected") {
            bGood = ParseOptionalCount(words, &config.nProtectedWrites);
        } else if (strDirective == "fault") {
            FaultRule rule;
            bGood = ParseFault(words, &rule);
            config.faults.push_back(rule);
        } else if (strDirective == "failed-read") {
            bGood = static_cast<bool>(words >> strWord);
            std::string strByte, strExtra;
            if (bGood && strWord == "keep") {
                config.fFailedRead = FAILED_READ_KEEP;
            } else if (bGood && strWord == "data") {
                config.fFailedRead = FAILED_READ_DATA;
            } else if (bGood && strWord == "fill" && (words >> strByte) &&
                       ParseNumber(strByte, 0, 255, &nValue)) {
                config.fFailedRead = FAILED_READ_BYTE;
                config.nFailedReadByte = static_cast<unsigned char>(nValue);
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
            config.timing.nRotationNs = 10 * std::llround(6e9 / (bGood ? dRpm : 1));
        } else if (strDirective == "order") {
            bGood = ParseOrder(words, config.timing.nOrder);
        } else if (strDirective == "track-skew" || strDirective == "head-skew") {
            bGood = OneWord(words, &strWord) && ParseNumber(strWord, 0, 9, &nValue);
            (strDirective == "track-skew" ? config.timing.nTrackSkew : config.timing.nHeadSkew) =
                static_cast<int>(nValue);
        } else if (strDirective == "step-ms" || strDirective == "settle-ms" ||
                   strDirective == "head-switch-ms" || strDirective == "overhead-ms" ||
                   strDirective == "gap-ms") {
            int64_t* pField = strDirective == "step-ms"          ? &config.timing.nStepNs
                              : strDirective == "settle-ms"      ? &config.timing.nSettleNs
                              : strDirective == "head-switch-ms" ? &config.timing.nHeadSwitchNs
                              : strDirective == "gap-ms"         ? &config.timing.nGapNs
                                                                 : &config.timing.nOverheadNs;
            bGood = OneWord(words, &strWord) && ParseMilliseconds(strWord, pField);
        } else {
            return Fail(pError, nLine, "unknown directive \"" + strDirective + "\"");
        }
        if (!bGood) {
            return Fail(pError, nLine, "cannot understand \"" + strDirective + "\" here");
        }
    }
    if (config.timing.nGapNs >= config.timing.nRotationNs / SAM_SECTORS) {
        return Fail(pError, nLine, "the gap between sectors is longer than a sector");
    }
    *pConfig = config;
    return true;
}

void FillNamePattern(std::vector<unsigned char>* pDisk) {
    pDisk->assign(SAM_IMAGE_BYTES, 0);
    for (int nTrack = 0; nTrack < SAM_TRACKS; ++nTrack) {
        for (int nHead = 0; nHead < SAM_HEADS; ++nHead) {
            for (int nSector = 1; nSector <= SAM_SECTORS; ++nSector) {
                char strName[16];
                snprintf(strName, sizeof strName, "T%02d H%d S%02d ", nTrack, nHead, nSector);
                size_t nLength = strlen(strName);
                unsigned char* pSlot = pDisk->data() + SectorOffset(nTrack, nHead, nSector);
                for (int i = 0; i < SAM_SECTOR_BYTES; ++i) {
                    pSlot[i] =
                        static_cast<unsigned char>(strName[static_cast<size_t>(i) % nLength]);
                }
            }
        }
    }
}

void InitModel(Model* pModel, const Config& config) {
    *pModel = Model();
    pModel->config = config;
    FillNamePattern(&pModel->disk);
    pModel->nRequestsOfSector.assign(SAM_DISK_SECTORS, 0);
    pModel->nNoDiskLeft = config.nNoDiskRequests;
    pModel->nProtectedLeft = config.nProtectedWrites;
}

int64_t TimeSectorRequest(Model* pModel, int nTrack, int nHead, int nSector) {
    const Timing& timing = pModel->config.timing;
    int64_t nStart = pModel->nClockNs;
    int64_t t = nStart + timing.nOverheadNs;
    if (nTrack != pModel->nCurrentTrack) {
        t += std::llabs(nTrack - pModel->nCurrentTrack) * timing.nStepNs + timing.nSettleNs;
    } else if (nHead != pModel->nCurrentHead) {
        t += timing.nHeadSwitchNs;
    }
    pModel->nCurrentTrack = nTrack;
    pModel->nCurrentHead = nHead;

    int64_t nSlotNs = timing.nRotationNs / SAM_SECTORS;
    int nPlace = -1;
    for (int i = 0; i < SAM_SECTORS; ++i) {
        if (timing.nOrder[i] == nSector) {
            nPlace = i;
        }
    }
    if (nPlace < 0) {
        // No such sector: the controller gives up after two index pulses.
        t += 2 * timing.nRotationNs - t % timing.nRotationNs;
    } else {
        nPlace = (nPlace + nTrack * timing.nTrackSkew + nHead * timing.nHeadSkew) % SAM_SECTORS;
        int64_t nWait = (nPlace * nSlotNs - t % timing.nRotationNs) % timing.nRotationNs;
        if (nWait < 0) {
            nWait += timing.nRotationNs;
        }
        // The request ends with the sector's data; the gap before the next
        // sector's header is still to come.
        t += nWait + nSlotNs - timing.nGapNs;
    }
    pModel->nClockNs = t;
    return t - nStart;
}

disk::StatusWord Request(Model* pModel, unsigned nFunction, const disk::SectorRequest& request,
                         bool* pWritten) {
    using disk::Status;
    *pWritten = false;
    const Config& config = pModel->config;
    if (nFunction == disk::DISK_RESET) {
        ++pModel->nResets;
        // The reset recalibrates: the head goes back to track 0.
        const Timing& timing = config.timing;
        pModel->nClockNs += timing.nOverheadNs;
        if (pModel->nCurrentTrack != 0) {
            pModel->nClockNs += pModel->nCurrentTrack * timing.nStepNs + timing.nSettleNs;
        }
        pModel->nCurrentTrack = 0;
        return Failed(pModel->nNoDiskLeft != 0 ? Status::Timeout : Status::Ok);
    }
    ++(nFunction == disk::DISK_READ ? pModel->nReads : pModel->nWrites);
    if (pModel->nNoDiskLeft != 0) {
        if (pModel->nNoDiskLeft > 0) {
            --pModel->nNoDiskLeft;
        }
        return Quick(pModel, Failed(Status::Timeout));
    }
    int nTrack = static_cast<int>(request.track), nHead = static_cast<int>(request.head);
    if (nFunction == disk::DISK_WRITE && pModel->nProtectedLeft != 0) {
        if (pModel->nProtectedLeft > 0) {
            --pModel->nProtectedLeft;
        }
        return Quick(pModel, Failed(Status::WriteProtected));
    }
    int nSector = static_cast<int>(request.sector);
    TimeSectorRequest(pModel, nTrack, nHead, nSector);

    int nIndex = SectorIndex(nTrack, nHead, nSector);
    disk::StatusWord status = PlannedWord(MatchingRule(config, nTrack, nHead, nSector),
                                          pModel->nRequestsOfSector[static_cast<size_t>(nIndex)]++);
    unsigned char* pSlot = pModel->disk.data() + SectorOffset(nTrack, nHead, nSector);
    if (status.fStatus == Status::Ok) {
        if (nFunction == disk::DISK_READ) {
            memcpy(request.buffer, pSlot, SAM_SECTOR_BYTES);
        } else {
            memcpy(pSlot, request.buffer, SAM_SECTOR_BYTES);
            *pWritten = true;
        }
    } else if (nFunction == disk::DISK_READ) {
        if (config.fFailedRead == FAILED_READ_DATA) {
            memcpy(request.buffer, pSlot, SAM_SECTOR_BYTES);
        } else if (config.fFailedRead == FAILED_READ_BYTE) {
            memset(request.buffer, config.nFailedReadByte, SAM_SECTOR_BYTES);
        }
    }
    return status;
}

} // namespace sim
