// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The emulator's set-up text, in the words of the simulated drive's.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include "disk/geometry.h"
#include "disk/greaseweazle/emulator/emulator.h"
#include "disk/greaseweazle/emulator/protocol.h"
#include "disk/sim/setup.h"

namespace gwemu {

namespace {

using sim::ParseOptionalCount;
using sim::ParseReal;
using sim::ParseWhole;

// Turns the set-up text into a Config, one directive at a time. ParseSetup hands the text to
// sim::ReadDirectives with a callback that passes a directive's name and words to ParseDirective,
// which returns an empty string for success or a message saying what is wrong. Sector faults go
// through a table to ParseSectorFault, other names through a chain of comparisons. Fault lists and
// half-answered commands gather entries from repeated directives, while a later single setting
// overwrites an earlier one. Values are stored as they are parsed, so a failure may leave the
// Config partly filled.
bool ParseSectorFault(SectorFaultKind kind, const std::vector<std::string>& words,
                      SectorFault* pFault) {
    pFault->kind = kind;
    if (!sim::ParsePlace(words, &pFault->nCylinder, &pFault->nHead, &pFault->nSector)) {
        return false;
    }
    long nValue;
    switch (kind) {
    case SectorFaultKind::BadData:
        // C, H and S alone leave the pass count and the percentage at their defaults.
        if (words.size() == 3) {
            return true;
        }
        if (words.size() != 4) {
            return false;
        }
        // The ending picks the meaning: "30%" sets dPercent to 30, while "30" sets nPasses to 30.
        // One directive sets only one of the two.
        if (words[3].ends_with('%')) {
            return ParseReal(words[3].substr(0, words[3].size() - 1), 0, 100, &pFault->dPercent);
        }
        return ParseWhole(words[3], 0, 1'000'000'000, &pFault->nPasses);
    case SectorFaultKind::Weak:
        // Offset and length are both optional, but a length can only follow an offset, so five
        // words are the most.
        if (words.size() > 5) {
            return false;
        }
        if (words.size() >= 4) {
            // The offset stops one short of the sector's size, so that at least one byte is left
            // for the fault to cover.
            if (!ParseWhole(words[3], 0, disk::SAM_SECTOR_BYTES - 1, &nValue)) {
                return false;
            }
            pFault->nOffset = static_cast<unsigned>(nValue);
        }
        if (words.size() == 5) {
            if (!ParseWhole(words[4], 1, disk::SAM_SECTOR_BYTES, &nValue)) {
                return false;
            }
            pFault->nLength = static_cast<unsigned>(nValue);
        }
        // Each value can be in range while their sum runs past the sector's end: the last offset
        // goes only with length 1. The check also covers the default length, when just the offset
        // is given.
        return pFault->nOffset + pFault->nLength <= disk::SAM_SECTOR_BYTES;
    default:
        return words.size() == 3;
    }
}

// Splits at the first dot, and both parts are whole numbers, not a decimal fraction: "1.6" is
// minor 6 and "1.10" is minor 10. Both are parsed before either is stored, so a bad word leaves
// the version as it was.
bool ParseFirmware(const std::string& strWord, Config* pConfig) {
    size_t nDot = strWord.find('.');
    long nMajor, nMinor;
    if (nDot == std::string::npos || !ParseWhole(strWord.substr(0, nDot), 0, 255, &nMajor) ||
        !ParseWhole(strWord.substr(nDot + 1), 0, 255, &nMinor)) {
        return false;
    }
    pConfig->nFirmwareMajor = static_cast<int>(nMajor);
    pConfig->nFirmwareMinor = static_cast<int>(nMinor);
    return true;
}

// One directive; returns what is wrong with it, or "" when it is sound.
std::string ParseDirective(const std::string& strName, const std::vector<std::string>& words,
                           Config* pConfig) {
    // A new kind of sector fault needs a row here; one with options of its own also needs a case
    // in ParseSectorFault, whose default takes the place alone.
    static const struct {
        const char* strName;
        SectorFaultKind kind;
    } sectorFaults[] = {
        {"bad-data", SectorFaultKind::BadData}, {"weak", SectorFaultKind::Weak},
        {"bad-id", SectorFaultKind::BadId},     {"no-id", SectorFaultKind::NoId},
        {"no-data", SectorFaultKind::NoData},
    };
    for (const auto& row : sectorFaults) {
        if (strName == row.strName) {
            // A fresh fault for each directive, added to the list only when the whole of it has
            // parsed.
            SectorFault fault;
            if (!ParseSectorFault(row.kind, words, &fault)) {
                return "expected \"" + strName + " C H S\" and its options";
            }
            pConfig->sectorFaults.push_back(fault);
            return "";
        }
    }
    long nValue;
    // The three share one form, so the conditional expression below picks the member that takes
    // the path.
    if (strName == "image" || strName == "result" || strName == "log") {
        if (words.size() != 1) {
            return "expected \"" + strName + " PATH\"";
        }
        (strName == "image"    ? pConfig->strImagePath
         : strName == "result" ? pConfig->strResultPath
                               : pConfig->strLogPath) = words[0];
    } else if (strName == "layout") {
        if (words.size() != 1) {
            return "expected \"layout tolvex|emulator|pc\"";
        }
        if (words[0] == "tolvex") {
            pConfig->layout = Layout::Tolvex;
        } else if (words[0] == "emulator") {
            pConfig->layout = Layout::Emulator;
        } else if (words[0] == "pc") {
            pConfig->layout = Layout::Pc;
        } else {
            return "expected \"layout tolvex|emulator|pc\"";
        }
    } else if (strName == "nodisk") {
        if (!words.empty()) {
            return "expected \"nodisk\" alone";
        }
        pConfig->bNoDisk = true;
    } else if (strName == "insert-after") {
        double dValue;
        // The second word decides which field is set: "insert-after 3 commands" fails this test
        // and goes on to the next. Setting one field leaves the other as it was.
        if (words.size() == 2 && words[1] == "seconds" && ParseReal(words[0], 0, 1e6, &dValue)) {
            pConfig->dInsertAfterSeconds = dValue;
        } else if (words.size() == 2 && words[1] == "commands" &&
                   ParseWhole(words[0], 0, 1'000'000'000, &nValue)) {
            pConfig->nInsertAfterCommands = nValue;
        } else {
            return "expected \"insert-after N seconds\" or \"insert-after N commands\"";
        }
    } else if (strName == "protected") {
        if (!ParseOptionalCount(words, &pConfig->nProtectedWrites)) {
            return "expected \"protected\" or \"protected N\"";
        }
    } else if (strName == "unformatted") {
        TrackFault fault;
        if (!sim::ParsePlace(words, &fault.nCylinder, &fault.nHead) || words.size() > 3 ||
            (words.size() == 3 && words[2] != "noise")) {
            return "expected \"unformatted C H\" or \"unformatted C H noise\"";
        }
        // A third word can only be "noise" here, as anything else was turned away above.
        fault.bNoise = words.size() == 3;
        pConfig->trackFaults.push_back(fault);
    } else if (strName == "overflow") {
        if (!ParseOptionalCount(words, &pConfig->nOverflowReads)) {
            return "expected \"overflow\" or \"overflow N\"";
        }
    } else if (strName == "units") {
        // The new list replaces the old one, so "units" with no numbers leaves no units at all.
        pConfig->units.clear();
        for (const std::string& strWord : words) {
            if (!ParseWhole(strWord, 0, 3, &nValue)) {
                return "expected \"units\" and unit numbers 0 to 3";
            }
            pConfig->units.push_back(static_cast<int>(nValue));
        }
    } else if (strName == "speed") {
        if (words.size() != 1 || !ParseReal(words[0], -20, 20, &pConfig->dSpeedPercent)) {
            return "expected \"speed PERCENT\" from -20 to 20";
        }
    } else if (strName == "drift") {
        // The period when only the percentage is given: 2000 ms, stored as 2 seconds. The lower
        // bound of 1 ms keeps the period above zero.
        double dMs = 2000;
        if (words.empty() || words.size() > 2 ||
            !ParseReal(words[0], 0, 20, &pConfig->dDriftPercent) ||
            (words.size() == 2 && !ParseReal(words[1], 1, 1e7, &dMs))) {
            return "expected \"drift PERCENT [MS]\"";
        }
        pConfig->dDriftPeriodSeconds = dMs / 1000;
    } else if (strName == "jitter") {
        if (words.size() != 1 || !ParseReal(words[0], 0, 2000, &pConfig->dJitterNs)) {
            return "expected \"jitter NS\" up to 2000";
        }
    } else if (strName == "seed") {
        // The upper bound is the largest uint32_t, so the cast below loses nothing.
        if (words.size() != 1 || !ParseWhole(words[0], 0, 0xFFFFFFFF, &nValue)) {
            return "expected \"seed N\"";
        }
        pConfig->nSeed = static_cast<uint32_t>(nValue);
    } else if (strName == "firmware") {
        if (words.size() != 1 || !ParseFirmware(words[0], pConfig)) {
            return "expected \"firmware MAJOR.MINOR\"";
        }
    } else if (strName == "bootloader") {
        if (!words.empty()) {
            return "expected \"bootloader\" alone";
        }
        pConfig->bBootloader = true;
    } else if (strName == "half-answer") {
        // Words are matched against CommandName's table, so a command must be spelled just as it
        // is there. std::end stands for both a wrong number of words and a name not in this list.
        const uint8_t codes[] = {Byte(Command::GetInfo), Byte(Command::GetParams),
                                 Byte(Command::GetPin), Byte(Command::ReadFlux)};
        const uint8_t* pCode =
            words.size() != 1 ? std::end(codes)
                              : std::find_if(std::begin(codes), std::end(codes),
                                             [&](uint8_t n) { return words[0] == CommandName(n); });
        if (pCode == std::end(codes)) {
            return "expected \"half-answer GetInfo|GetParams|GetPin|ReadFlux\"";
        }
        pConfig->halfAnswered.push_back(*pCode);
    } else if (strName == "sample-hz") {
        if (words.size() != 1 || !ParseWhole(words[0], 1'000'000, 1'000'000'000, &nValue)) {
            return "expected \"sample-hz N\" from 1000000 to 1000000000";
        }
        pConfig->nSampleHz = static_cast<uint32_t>(nValue);
    } else {
        // Reached only when neither the sector fault table nor a name above matched; a new
        // directive's branch must come before it.
        return "unknown directive \"" + strName + "\"";
    }
    return "";
}

} // namespace

bool ParseSetup(const std::string& strText, Config* pConfig, std::string* pstrReason) {
    return sim::ReadDirectives(
        strText,
        [pConfig](const sim::SetUpLine& line) {
            return ParseDirective(line.strDirective, line.words, pConfig);
        },
        pstrReason);
}

} // namespace gwemu
