// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The decoding of the terminal's key bytes into the PC keyboard's codes.
#include "screen/keys.h"

#include <string>

namespace {

// How long the rest of an escape sequence may take to follow its ESC; after
// that the ESC was the Escape key alone.
constexpr int SEQUENCE_WAIT_MS = 40;
constexpr unsigned MAX_SEQUENCE = 16;
constexpr int KEY_ESCAPE = 27;

struct SequenceKey {
    const char* strSequence; // the bytes after ESC, without modifier parameters
    int nScanCode;
};

// xterm, VT220 and the Linux console, in normal and application cursor mode.
constexpr SequenceKey KEYS[] = {
    {"[A", 0x48},   {"OA", 0x48},   {"[B", 0x50},   {"OB", 0x50},   {"[D", 0x4B},   {"OD", 0x4B},
    {"[C", 0x4D},   {"OC", 0x4D},   {"[H", 0x47},   {"OH", 0x47},   {"[1~", 0x47},  {"[7~", 0x47},
    {"[F", 0x4F},   {"OF", 0x4F},   {"[4~", 0x4F},  {"[8~", 0x4F},  {"[5~", 0x49},  {"[6~", 0x51},
    {"[2~", 0x52},  {"[3~", 0x53},  {"OP", 0x3B},   {"OQ", 0x3C},   {"OR", 0x3D},   {"OS", 0x3E},
    {"[11~", 0x3B}, {"[12~", 0x3C}, {"[13~", 0x3D}, {"[14~", 0x3E}, {"[15~", 0x3F}, {"[[A", 0x3B},
    {"[[B", 0x3C},  {"[[C", 0x3D},  {"[[D", 0x3E},  {"[[E", 0x3F},  {"[17~", 0x40}, {"[18~", 0x41},
    {"[19~", 0x42}, {"[20~", 0x43}, {"[21~", 0x44}, {"[23~", 0x85}, {"[24~", 0x86},
};

// The PC keyboard's keys with Alt held, by the characters they give without
// it (as a terminal sends them after an ESC), shifted or not: each row's
// keys have consecutive scan codes from its first. On the PC such a key has
// no character: it gives 0, then its scan code.
struct AltKeyRow {
    const char* strCharacters;
    int nFirstScanCode;
};
constexpr AltKeyRow ALT_KEYS[] = {
    {"qwertyuiop", 0x10},
    {"QWERTYUIOP", 0x10},
    {"[]", 0x1A},
    {"{}", 0x1A},
    {"asdfghjkl", 0x1E},
    {"ASDFGHJKL", 0x1E},
    {";'`", 0x27},
    {":\"~", 0x27},
    {"\\", 0x2B},
    {"|", 0x2B},
    {"zxcvbnm", 0x2C},
    {"ZXCVBNM", 0x2C},
    {",./", 0x33},
    {"<>?", 0x33},
    {"1234567890-=", 0x78},
    {"!@#$%^&*()_+", 0x78},
    {"\x1b", 0x01},
    {"\b", 0x0E},
    {"\x7f", 0x0E},
    {"\t", 0xA5},
    {"\r", 0x1C},
    {"\n", 0x1C},
    {" ", 0x39},
};

// The scan code of the key that gives c, held with Alt; 0 when no key does.
int AltScanCode(int c) {
    for (const AltKeyRow& row : ALT_KEYS) {
        for (int i = 0; row.strCharacters[i] != '\0'; ++i) {
            if (static_cast<unsigned char>(row.strCharacters[i]) == c) {
                return row.nFirstScanCode + i;
            }
        }
    }
    return 0;
}

// Removes a modifier parameter (";5" in "[1;5A", "[15;2~") and a lone "1"
// before a final letter, so that Ctrl-Up is found as Up.
std::string WithoutModifiers(std::string_view seq) {
    std::string s(seq);
    std::size_t nSemicolon = s.find(';');
    if (s.size() >= 2 && s[0] == '[' && nSemicolon != std::string::npos) {
        s.erase(nSemicolon, s.size() - 1 - nSemicolon);
        if (s.size() == 3 && s[1] == '1' && s[2] != '~') {
            s.erase(1, 1);
        }
    }
    return s;
}

// A key whose bytes stopped coming after its ESC: the Escape key alone when
// the rest did not follow in time, no key at all when the input has ended.
int CutShort(const term::KeyBytes& bytes) {
    return bytes.EndOfInput() ? 0 : 1;
}

// Whether c ends a control sequence started with "[".
bool IsFinal(unsigned char c) {
    return c >= 0x40 && c <= 0x7E;
}

} // namespace

namespace term {

int ScanCodeOfSequence(std::string_view seq) {
    std::string s = WithoutModifiers(seq);
    for (const SequenceKey& key : KEYS) {
        if (s == key.strSequence) {
            return key.nScanCode;
        }
    }
    return 0;
}

int ReadKey(KeyBytes& bytes, int nTimeoutMs, int nCodes[2]) {
    int c = bytes.ReadByte(nTimeoutMs);
    if (c < 0) {
        return 0;
    }
    if (c == 0x7F) {
        nCodes[0] = 8; // the Backspace key
        return 1;
    }
    if (c != KEY_ESCAPE) {
        nCodes[0] = c;
        return 1;
    }
    // An escape sequence is one key: "[" or "O", parameters, a final byte
    // ("[[" and a letter on the Linux console).
    std::string seq;
    nCodes[0] = KEY_ESCAPE;
    int nNext = bytes.ReadByte(SEQUENCE_WAIT_MS);
    if (nNext != '[' && nNext != 'O') {
        if (nNext < 0) {
            return CutShort(bytes);
        }
        // ESC and a character at once: a key held with Alt, which on the PC
        // has no character (so Alt-Y answers no question). A character no
        // PC key gives with Alt is an Escape, as an unknown sequence is.
        int nScanCode = AltScanCode(nNext);
        if (nScanCode == 0) {
            return 1;
        }
        nCodes[0] = 0;
        nCodes[1] = nScanCode;
        return 2;
    }
    seq += static_cast<char>(nNext);
    while (seq.size() < MAX_SEQUENCE) {
        int b = bytes.ReadByte(SEQUENCE_WAIT_MS);
        if (b < 0) {
            return CutShort(bytes);
        }
        seq += static_cast<char>(b);
        bool bLinuxFunctionKey = seq == "[[";
        if (!bLinuxFunctionKey && (seq[0] == 'O' || IsFinal(static_cast<unsigned char>(b)))) {
            break;
        }
    }
    int nScanCode = ScanCodeOfSequence(seq);
    if (nScanCode == 0) {
        return 1; // a key the PC keyboard does not have: an Escape
    }
    nCodes[0] = 0;
    nCodes[1] = nScanCode;
    return 2;
}

} // namespace term
