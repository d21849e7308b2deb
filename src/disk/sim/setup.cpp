// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/sim/setup.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "disk/geometry.h"

namespace sim {

namespace {

// What follows the directive, without the blanks around it.
std::string Trimmed(const std::string& strText) {
    size_t nFirst = strText.find_first_not_of(" \t");
    if (nFirst == std::string::npos) {
        return "";
    }
    // "\r" counts as a blank here so that a path from a text with Windows line ends does not end
    // in one. Blanks inside the text are kept.
    size_t nLast = strText.find_last_not_of(" \t\r");
    return strText.substr(nFirst, nLast - nFirst + 1);
}

// The whole word as a number by convert (strtol, strtod), from low to high.
template <typename Number, typename Convert>
bool ParseNumber(const std::string& strWord, Number low, Number high, Number* pValue,
                 Convert convert) {
    // Without this an empty word would pass as 0: the conversion stops at once, on the terminator
    // that the check below looks for.
    if (strWord.empty()) {
        return false;
    }
    // The conversions set errno on overflow but do not clear it on success, so an old error would
    // refuse a good number.
    errno = 0;
    char* pEnd = nullptr;
    Number value = convert(strWord.c_str(), &pEnd);
    // Refuses trailing characters ("12x") and numbers out of range. Written as a negation, the
    // comparison also refuses the "nan" that strtod accepts.
    if (errno != 0 || *pEnd != '\0' || !(value >= low && value <= high)) {
        return false;
    }
    *pValue = value;
    return true;
}

// One field of a place: a number from nLow to nHigh, or "*".
bool ParsePlaceField(const std::string& strWord, long nLow, long nHigh, int* pnValue) {
    if (strWord == "*") {
        *pnValue = ANY;
        return true;
    }
    long nValue;
    if (!ParseWhole(strWord, nLow, nHigh, &nValue)) {
        return false;
    }
    *pnValue = static_cast<int>(nValue);
    return true;
}

} // namespace

bool ReadDirectives(const std::string& strText,
                    const std::function<std::string(const SetUpLine&)>& fnDirective,
                    std::string* pstrReason, int* pnLines) {
    std::istringstream text(strText);
    std::string strLine;
    int nLine = 0;
    while (std::getline(text, strLine)) {
        // Blank lines and comments count too, so the number in a reason is the line's place in the
        // text.
        ++nLine;
        size_t nHash = strLine.find('#');
        // A "#" starts a comment anywhere in the line, so a path cannot hold one.
        if (nHash != std::string::npos) {
            strLine.resize(nHash);
        }
        std::istringstream words(strLine);
        SetUpLine line;
        line.nLine = nLine;
        if (!(words >> line.strDirective)) {
            continue;
        }
        std::string strAfter;
        std::getline(words, strAfter);
        line.strRest = Trimmed(strAfter);
        std::istringstream arguments(strAfter);
        for (std::string strWord; arguments >> strWord;) {
            line.words.push_back(strWord);
        }
        // An empty string means the line is sound; the first complaint ends the reading.
        std::string strWhat = fnDirective(line);
        if (!strWhat.empty()) {
            *pstrReason = "line " + std::to_string(nLine) + ": " + strWhat;
            return false;
        }
    }
    // Set only when every line was sound.
    if (pnLines != nullptr) {
        *pnLines = nLine;
    }
    return true;
}

// Base 0 lets strtol go by the prefix: "0x10" is 16, but "010" is octal and gives 8.
bool ParseWhole(const std::string& strWord, long nLow, long nHigh, long* pnValue) {
    return ParseNumber(strWord, nLow, nHigh, pnValue,
                       [](const char* str, char** pEnd) { return strtol(str, pEnd, 0); });
}

bool ParseReal(const std::string& strWord, double dLow, double dHigh, double* pdValue) {
    return ParseNumber(strWord, dLow, dHigh, pdValue, strtod);
}

bool ParseOptionalCount(std::span<const std::string> words, long* pnCount) {
    // -1 cannot be typed, as the range starts at 0, so it always means that no count was given.
    if (words.empty()) {
        *pnCount = -1;
        return true;
    }
    return words.size() == 1 && ParseWhole(words[0], 0, 1'000'000'000, pnCount);
}

bool ParsePlace(std::span<const std::string> words, int* pnTrack, int* pnHead, int* pnSector) {
    // Without pnSector a place is two words, track and head. Words after the place are left to the
    // caller, and when a field is refused those before it are already set.
    const size_t nFields = pnSector != nullptr ? 3 : 2;
    return words.size() >= nFields && ParsePlaceField(words[0], 0, disk::SAM_TRACKS - 1, pnTrack) &&
           ParsePlaceField(words[1], 0, disk::SAM_HEADS - 1, pnHead) &&
           (pnSector == nullptr || ParsePlaceField(words[2], 1, disk::SAM_SECTORS, pnSector));
}

} // namespace sim
