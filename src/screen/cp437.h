// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Code page 437: the glyph of every byte, as the PC text screen shows it, and
// the UTF-8 in which a glyph or a file name's character reaches a terminal.
#pragma once

namespace cp437 {

// The Unicode character of a byte's glyph (0 and 255 show as blanks).
char32_t Glyph(unsigned char c);
// Whether c is the glyph of some byte (each takes one column on a terminal).
bool IsGlyph(char32_t c);

// Writes c in UTF-8 to strOut and returns the number of bytes (1 to 4).
int EncodeUtf8(char32_t c, char strOut[4]);
// The printable character that a valid multi-byte UTF-8 sequence at the start
// of s (n bytes) stands for, with its length in *pnLength; 0 when s does not
// start with one (then its first byte stands for its own glyph).
char32_t DecodeUtf8(const unsigned char* s, unsigned long n, int* pnLength);

} // namespace cp437
