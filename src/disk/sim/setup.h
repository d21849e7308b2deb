// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The words of a set-up text, as the simulated drive's set-up file has them
// (sim.h) and the Greaseweazle emulator's too: one directive a line and its
// arguments after it, "#" to the end of the line a comment; numbers decimal
// or 0x-hex, with a fraction where a time or a percentage is asked; a place
// on the disk a track, a head and a sector, each of which may be "*".
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sim {

constexpr int ANY = -1; // a wildcard track, head or sector

// A line of a set-up text that holds a directive.
struct SetUpLine {
    int nLine = 0; // from 1
    std::string strDirective;
    std::vector<std::string> words; // the arguments
    std::string strRest; // what follows the directive as written (a path may hold spaces)
};

// Reads the directives of strText in order with fnDirective, which returns
// what is wrong with its line, or "" when it is sound. Returns true when
// every line is; otherwise false at the first that is not, with "line N: "
// and what is wrong in *pstrReason. *pnLines (when given): the text's lines.
bool ReadDirectives(const std::string& strText,
                    const std::function<std::string(const SetUpLine&)>& fnDirective,
                    std::string* pstrReason, int* pnLines = nullptr);

// A whole decimal or 0x-hexadecimal number from nLow to nHigh.
bool ParseWhole(const std::string& strWord, long nLow, long nHigh, long* pnValue);

// A number with an optional fraction, from dLow to dHigh.
bool ParseReal(const std::string& strWord, double dLow, double dHigh, double* pdValue);

// The count after a directive such as "protected [N]": none is every time
// (-1), one is a whole number up to 1,000,000,000.
bool ParseOptionalCount(std::span<const std::string> words, long* pnCount);

// A place on the disk from the first words: a track (0 to 79), a head (0 or
// 1) and, unless pSector is nullptr, a sector (1 to 10), each its number or
// "*" (ANY). False when a word is missing or out of its range.
bool ParsePlace(std::span<const std::string> words, int* pnTrack, int* pnHead,
                int* pnSector = nullptr);

} // namespace sim
