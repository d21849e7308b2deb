// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The simulated drive's model: the set-up text, the disk, the fault plan and
// the timing, with no files and no screen, so that tests can drive it. Its
// answers are the named status codes; a fault rule's words come as the
// set-up gives them.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk/geometry.h"
#include "disk/sim/setup.h"
#include "disk/sim/sim.h"

namespace sim {

namespace {

// The readers of the directives' arguments: each sets what its directive
// sets and says whether the arguments are sound.
template <bool Config::*Field> bool Flag(const SetUpLine& line, Config* pConfig) {
    // The field is set even when words follow and the line is refused; ParseConfig reads into a
    // Config of its own, so such a half-read one is dropped.
    pConfig->*Field = true;
    return line.words.empty();
}

// The rest of the line, which may hold spaces.
template <std::string Config::*Field> bool Path(const SetUpLine& line, Config* pConfig) {
    pConfig->*Field = line.strRest;
    return !line.strRest.empty();
}

// A count may be left out: the field then becomes -1, which Request never counts down, so "nodisk"
// alone lasts for good and "nodisk 3" for three requests.
template <long Config::*Field> bool Count(const SetUpLine& line, Config* pConfig) {
    return ParseOptionalCount(line.words, &(pConfig->*Field));
}

// Sector slots, 0 to 9.
template <int Timing::*Field> bool Slots(const SetUpLine& line, Config* pConfig) {
    // Starts at 0 because ParseWhole leaves it alone on failure, and it is stored below either
    // way.
    long nValue = 0;
    bool bGood =
        line.words.size() == 1 && ParseWhole(line.words[0], 0, disk::SAM_SECTORS - 1, &nValue);
    pConfig->timing.*Field = static_cast<int>(nValue);
    return bGood;
}

// Milliseconds, with a fraction, kept as nanoseconds.
template <int64_t Timing::*Field> bool Milliseconds(const SetUpLine& line, Config* pConfig) {
    double dMs;
    // The upper bound, 1e7 ms, is 1e13 ns and fits easily in 64 bits. "1.5" is kept as 1,500,000.
    if (line.words.size() != 1 || !ParseReal(line.words[0], 0, 1e7, &dMs)) {
        return false;
    }
    pConfig->timing.*Field = static_cast<int64_t>(std::llround(dMs * 1e6));
    return true;
}

bool DriveNumber(const SetUpLine& line, Config* pConfig) {
    long nValue = 0;
    bool bGood = line.words.size() == 1 && ParseWhole(line.words[0], 0, 255, &nValue);
    pConfig->nDriveNumber = static_cast<int>(nValue);
    return bGood;
}

// T H S WORD... [...]
bool Fault(const SetUpLine& line, Config* pConfig) {
    FaultRule rule;
    // ParsePlace takes the first three words and lets more follow, so the status words start at
    // index 3.
    if (!ParsePlace(line.words, &rule.nTrack, &rule.nHead, &rule.nSector)) {
        return false;
    }
    for (size_t i = 3; i < line.words.size(); ++i) {
        const std::string& strWord = line.words[i];
        if (rule.bRepeatLast) {
            return false; // "..." ends the list
        }
        long nWord;
        if (strWord == "...") {
            // "..." repeats the word before it, so it cannot come first.
            if (rule.words.empty()) {
                return false;
            }
            rule.bRepeatLast = true;
        } else if (strWord == "ok") {
            rule.words.push_back(STATUS_WORD_OK);
        } else if (ParseWhole(strWord, 0, 0xFFFF, &nWord)) {
            rule.words.push_back(disk::StatusWord::FromWord(static_cast<uint16_t>(nWord)));
        } else {
            return false;
        }
    }
    // A place alone plans nothing. PlannedWord also relies on a rule that repeats having a last
    // word to give.
    if (rule.words.empty()) {
        return false;
    }
    // Rules stay in the order of their lines, which MatchingRule needs to let a later one win.
    pConfig->faults.push_back(rule);
    return true;
}

// keep, data or fill BYTE
bool FailedRead(const SetUpLine& line, Config* pConfig) {
    const std::vector<std::string>& words = line.words;
    long nByte;
    if (words.size() == 1 && words[0] == "keep") {
        pConfig->fFailedRead = FailedReadFill::Keep;
    } else if (words.size() == 1 && words[0] == "data") {
        pConfig->fFailedRead = FailedReadFill::Data;
    } else if (words.size() == 2 && words[0] == "fill" && ParseWhole(words[1], 0, 255, &nByte)) {
        pConfig->fFailedRead = FailedReadFill::Byte;
        pConfig->nFailedReadByte = static_cast<unsigned char>(nByte);
    } else {
        return false;
    }
    return true;
}

// 6e9 / rpm is a tenth of a rotation in nanoseconds: 300 rpm gives slots of 20,000,000 and a
// rotation of 200,000,000. Rounding the slot and not the rotation makes 360 rpm 166,666,670, which
// still divides evenly by ten. The upper limit on the speed keeps the rotation well above 0, as
// TimeSectorRequest divides by it.
bool Rpm(const SetUpLine& line, Config* pConfig) {
    double dRpm;
    if (line.words.size() != 1 || !ParseReal(line.words[0], 1, 100000, &dRpm)) {
        return false;
    }
    // Ten equal slots make a whole rotation.
    pConfig->timing.nRotationNs = 10 * std::llround(6e9 / dRpm);
    return true;
}

// The ten sectors, each once.
bool Order(const SetUpLine& line, Config* pConfig) {
    if (line.words.size() != disk::SAM_SECTORS) {
        return false;
    }
    // Sectors count from 1, hence the extra element. Ten numbers from 1 to 10 with none seen twice
    // must name every sector, so each one has a slot.
    bool bSeen[disk::SAM_SECTORS + 1] = {};
    for (int i = 0; i < disk::SAM_SECTORS; ++i) {
        long nSector;
        if (!ParseWhole(line.words[static_cast<size_t>(i)], 1, disk::SAM_SECTORS, &nSector) ||
            bSeen[nSector]) {
            return false;
        }
        bSeen[nSector] = true;
        pConfig->timing.nOrder[i] = static_cast<int>(nSector);
    }
    return true;
}

// The directives of the set-up (sim.h says what each means): its name, and
// the reader of its arguments, which sets what it sets.
struct Directive {
    const char* strName;
    bool (*pfnRead)(const SetUpLine& line, Config* pConfig);
};
constexpr Directive DIRECTIVES[] = {
    {"image", Path<&Config::strImagePath>},
    {"save", Path<&Config::strSavePath>},
    {"log", Path<&Config::strLogPath>},
    {"result", Path<&Config::strResultPath>},
    {"absent", Flag<&Config::bAbsent>},
    {"drive", DriveNumber},
    {"nodisk", Count<&Config::nNoDiskRequests>},
    {"protected", Count<&Config::nProtectedWrites>},
    {"fault", Fault},
    {"failed-read", FailedRead},
    {"rpm", Rpm},
    {"order", Order},
    {"track-skew", Slots<&Timing::nTrackSkew>},
    {"head-skew", Slots<&Timing::nHeadSkew>},
    {"step-ms", Milliseconds<&Timing::nStepNs>},
    {"settle-ms", Milliseconds<&Timing::nSettleNs>},
    {"head-switch-ms", Milliseconds<&Timing::nHeadSwitchNs>},
    {"overhead-ms", Milliseconds<&Timing::nOverheadNs>},
    {"gap-ms", Milliseconds<&Timing::nGapNs>},
    {"real-time", Flag<&Config::bRealTime>},
};

// What is wrong with a line, or "" when it is sound.
std::string ReadDirective(const SetUpLine& line, Config* pConfig) {
    // Names must match exactly, case included. A directive given twice is read twice: the later
    // line replaces a plain setting, while each "fault" adds a rule.
    for (const Directive& directive : DIRECTIVES) {
        if (line.strDirective == directive.strName) {
            return directive.pfnRead(line, pConfig)
                       ? ""
                       : "cannot understand \"" + line.strDirective + "\" here";
        }
    }
    return "unknown directive \"" + line.strDirective + "\"";
}

// Counts sectors from 0, head by head within a track: track 0, head 1, sector 1 gives (0 + 1) x 10
// + 1 - 1 = 10.
int SectorIndex(int nTrack, int nHead, int nSector) {
    return (nTrack * disk::SAM_HEADS + nHead) * disk::SAM_SECTORS + nSector - 1;
}

// The last rule that fits wins, so a set-up can give a wide rule with "*" first and exceptions
// after it. The pointer is into config.faults and holds only while that list is unchanged.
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
    // n counts from 0. With two words, requests 0 and 1 get them in turn; request 2 and later get
    // the second again if the rule ends in "...", and otherwise succeed.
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

// Reads the whole text into a local Config and copies it out only at the end, so *pConfig is
// untouched when the text is refused.
bool ParseConfig(const std::string& strText, Config* pConfig, std::string* pstrReason) {
    Config config;
    int nLines = 0;
    if (!ReadDirectives(
            strText, [&config](const SetUpLine& line) { return ReadDirective(line, &config); },
            pstrReason, &nLines)) {
        return false;
    }
    // Checked after the last line, since "rpm" and "gap-ms" may come in either order; the reason
    // therefore names the last line. At 300 rpm a gap of 20 ms or more is refused. This keeps the
    // time a sector takes, slot less gap, above 0.
    if (config.timing.nGapNs >= config.timing.nRotationNs / disk::SAM_SECTORS) {
        *pstrReason =
            "line " + std::to_string(nLines) + ": the gap between sectors is longer than a sector";
        return false;
    }
    *pConfig = config;
    return true;
}

void FillNamePattern(std::vector<unsigned char>* pDisk) {
    pDisk->assign(disk::SAM_IMAGE_BYTES, 0);
    for (int nTrack = 0; nTrack < disk::SAM_TRACKS; ++nTrack) {
        for (int nHead = 0; nHead < disk::SAM_HEADS; ++nHead) {
            for (int nSector = 1; nSector <= disk::SAM_SECTORS; ++nSector) {
                char strName[16];
                snprintf(strName, sizeof strName, "T%02d H%d S%02d ", nTrack, nHead, nSector);
                // The name, such as "T05 H1 S03 ", has 11 characters with its last space, so byte
                // 11 of the sector is a "T" again. The copies run on without a terminator, and the
                // last is cut where the sector ends.
                size_t nLength = strlen(strName);
                unsigned char* pSlot = pDisk->data() + disk::SectorOffset(nTrack, nHead, nSector);
                for (int i = 0; i < disk::SAM_SECTOR_BYTES; ++i) {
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
    pModel->nRequestsOfSector.assign(disk::SAM_DISK_SECTORS, 0);
    // The counts still to run are copies, so that Request can use them up while the config keeps
    // what the set-up said.
    pModel->nNoDiskLeft = config.nNoDiskRequests;
    pModel->nProtectedLeft = config.nProtectedWrites;
}

// Moves the model's clock and head as well as returning the time taken. The clock also gives the
// disk's angle: slot 0 begins at each whole multiple of the rotation.
int64_t TimeSectorRequest(Model* pModel, int nTrack, int nHead, int nSector) {
    const Timing& timing = pModel->config.timing;
    int64_t nStart = pModel->nClockNs;
    int64_t t = nStart + timing.nOverheadNs;
    // A seek pays for each track crossed and settles once: from track 0 to 5 is five steps and one
    // settling time. A change of head during a seek costs nothing more.
    if (nTrack != pModel->nCurrentTrack) {
        t += std::llabs(nTrack - pModel->nCurrentTrack) * timing.nStepNs + timing.nSettleNs;
    } else if (nHead != pModel->nCurrentHead) {
        t += timing.nHeadSwitchNs;
    }
    pModel->nCurrentTrack = nTrack;
    pModel->nCurrentHead = nHead;

    int64_t nSlotNs = timing.nRotationNs / disk::SAM_SECTORS;
    int nPlace = -1;
    for (int i = 0; i < disk::SAM_SECTORS; ++i) {
        if (timing.nOrder[i] == nSector) {
            nPlace = i;
        }
    }
    // Ends on the second pulse after t: with a rotation of 200 ms, t = 250 ms gives 250 + 400 - 50
    // = 600 ms, past the pulse at 400.
    if (nPlace < 0) {
        // No such sector: the controller gives up after two index pulses.
        t += 2 * timing.nRotationNs - t % timing.nRotationNs;
    } else {
        // Skew moves a sector to a later slot, wrapping round: slot 8 on track 3, head 0 with a
        // track skew of 1 becomes (8 + 3) % 10 = 1.
        nPlace =
            (nPlace + nTrack * timing.nTrackSkew + nHead * timing.nHeadSkew) % disk::SAM_SECTORS;
        // The remainder is negative when the slot's start has already gone by: slot 2 starts at 40
        // ms, so at 50 ms into a 200 ms rotation it is -10, and the wait becomes 190 ms. A request
        // for the next slot catches it only if its overhead and head movement fit in the gap;
        // otherwise it waits nearly a full rotation.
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

// Answers one request in a fixed order: reset, no disk, write protection, then the fault plan.
// *pWritten becomes true only when the disk's contents were written.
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
        // A reset without a disk times out but does not use up one of the counted requests.
        return Failed(pModel->nNoDiskLeft != 0 ? Status::Timeout : Status::Ok);
    }
    ++(nFunction == disk::DISK_READ ? pModel->nReads : pModel->nWrites);
    if (pModel->nNoDiskLeft != 0) {
        // A negative count is left as it is and so never ends.
        if (pModel->nNoDiskLeft > 0) {
            --pModel->nNoDiskLeft;
        }
        return Quick(pModel, Failed(Status::Timeout));
    }
    int nTrack = static_cast<int>(request.track), nHead = static_cast<int>(request.head);
    // Reads pass a protected disk without using up the count, and so do writes that found no disk.
    if (nFunction == disk::DISK_WRITE && pModel->nProtectedLeft != 0) {
        if (pModel->nProtectedLeft > 0) {
            --pModel->nProtectedLeft;
        }
        return Quick(pModel, Failed(Status::WriteProtected));
    }
    int nSector = static_cast<int>(request.sector);
    // The time is spent before the outcome is known, so a request that fails by plan takes as long
    // as one that succeeds.
    TimeSectorRequest(pModel, nTrack, nHead, nSector);

    int nIndex = SectorIndex(nTrack, nHead, nSector);
    // Reads and writes of a sector share one count, and failed requests advance it, so a retry
    // gets the rule's next word. Requests answered earlier, for no disk or protection, do not
    // reach it.
    disk::StatusWord status = PlannedWord(MatchingRule(config, nTrack, nHead, nSector),
                                          pModel->nRequestsOfSector[static_cast<size_t>(nIndex)]++);
    unsigned char* pSlot = pModel->disk.data() + disk::SectorOffset(nTrack, nHead, nSector);
    if (status.fStatus == Status::Ok) {
        if (nFunction == disk::DISK_READ) {
            memcpy(request.buffer, pSlot, disk::SAM_SECTOR_BYTES);
        } else {
            memcpy(pSlot, request.buffer, disk::SAM_SECTOR_BYTES);
            *pWritten = true;
        }
    } else if (nFunction == disk::DISK_READ) {
        // With Keep neither branch runs and the caller's buffer stays as it was. A failed write
        // leaves the disk unchanged.
        if (config.fFailedRead == FailedReadFill::Data) {
            memcpy(request.buffer, pSlot, disk::SAM_SECTOR_BYTES);
        } else if (config.fFailedRead == FailedReadFill::Byte) {
            memset(request.buffer, config.nFailedReadByte, disk::SAM_SECTOR_BYTES);
        }
    }
    return status;
}

} // namespace sim
