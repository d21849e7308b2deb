// Code page 437: the glyph of every byte, as the PC text screen shows it.
#pragma once

namespace cp437 {

// The Unicode character of a byte's glyph (0 and 255 show as blanks).
char32_t Glyph(unsigned char c);

} // namespace cp437
