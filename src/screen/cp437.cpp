// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "screen/cp437.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace cp437 {

// Bytes 0x00-0x1F and 0x7F-0xFF; 0x20-0x7E are ASCII.
static const char16_t strLowGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

static const char16_t strHighGlyphs[129] = {
    0x2302,                                                         // 0x7F
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x0020, // 0xF8
};

char32_t Glyph(unsigned char c) {
    if (c < 0x20) {
        return strLowGlyphs[c];
    }
    if (c < 0x7F) {
        return c;
    }
    return strHighGlyphs[c - 0x7F];
}

} // namespace cp437

namespace cp437 {

bool IsGlyph(char32_t c) {
    if (c >= 0x20 && c < 0x7F) {
        return true;
    }
    // Every glyph outside ASCII, sorted once, for a binary search: this runs
    // for each character the terminal is sent.
    static const auto sorted = [] {
        std::array<char16_t, std::size(strLowGlyphs) + std::size(strHighGlyphs)> a{};
        auto p = std::copy(std::begin(strLowGlyphs), std::end(strLowGlyphs), a.begin());
        std::copy(std::begin(strHighGlyphs), std::end(strHighGlyphs), p);
        std::sort(a.begin(), a.end());
        return a;
    }();
    return c <= 0xFFFF &&
           std::binary_search(sorted.begin(), sorted.end(), static_cast<char16_t>(c));
}

int EncodeUtf8(char32_t c, char strOut[4]) {
    if (c < 0x80) {
        strOut[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        strOut[0] = static_cast<char>(0xC0 | (c >> 6));
        strOut[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        strOut[0] = static_cast<char>(0xE0 | (c >> 12));
        strOut[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        strOut[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    strOut[0] = static_cast<char>(0xF0 | (c >> 18));
    strOut[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    strOut[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    strOut[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Characters that are valid but would not show as one character of their own:
// C1 controls, combining marks (which also keeps the program's own "█½" two
// glyphs), the invisible formatting and direction marks, the byte order mark,
// non-characters.
static bool IsInvisible(char32_t c) {
    return (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5C7) ||
           (c >= 0x610 && c <= 0x61A) || (c >= 0x64B && c <= 0x65F) || c == 0x670 ||
           (c >= 0x6D6 && c <= 0x6ED) || (c >= 0x80 && c <= 0x9F) || c == 0xAD ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF);
}

char32_t DecodeUtf8(const unsigned char* s, unsigned long n, int* pnLength) {
    int nBytes;
    char32_t c;
    char32_t cMin;
    if (n == 0) {
        return 0;
    }
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        nBytes = 2, c = s[0] & 0x1F, cMin = 0x80;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        nBytes = 3, c = s[0] & 0x0F, cMin = 0x800;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        nBytes = 4, c = s[0] & 0x07, cMin = 0x10000;
    } else {
        return 0;
    }
    if (n < static_cast<unsigned long>(nBytes)) {
        return 0;
    }
    for (int i = 1; i < nBytes; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (s[i] & 0x3F);
    }
    if (c < cMin || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || IsInvisible(c)) {
        return 0;
    }
    *pnLength = nBytes;
    return c;
}

} // namespace cp437
