// The controlling terminal behind the console: it shows the console's screen
// model and gives its keys. Only the console uses it.
//
// The screen is the terminal's top-left 80x25 when the terminal is at least
// that large. A terminal with fewer rows shows a window of its own height onto
// the 25 rows, which follows the cursor; one with fewer columns shows the left
// part of each row. Each change is sent as it happens, in ECMA-48 sequences:
// a changed cell is one cursor move and one character, a scroll is a line
// feed at the bottom line.
//
// Without a controlling terminal every drawing operation does nothing and the
// keys come from standard input, where each wait for a key takes the next
// byte: nothing there counts as typed ahead.
#pragma once

#include <string_view>

namespace term {

// Opens the controlling terminal the first time it is called, puts it into
// key-at-a-time mode without echo and arranges for its modes to be given back
// on every way out, on suspend, and to be taken again on resume. Returns
// whether there is a controlling terminal.
bool Attach();
// Whether the file descriptor is the controlling terminal.
bool IsTerminal(int fd);

// The screen model changed; each call mirrors its change.
void Clear();                            // every cell blank, cursor at (1, 1)
void DrawCell(int x, int y, char32_t c); // the cell (x, y) now shows c
void ClearToEndOfRow(int x, int y);      // cells (x..80, y) are blank
void ScrollUp();                         // every row moved up one, row 25 blank
void Bell();
// The end of a console operation: the terminal's cursor goes to the model's
// cursor and everything is sent.
void Sync(int x, int y);

// One byte of key input, waiting at most nTimeoutMs (-1: no limit); -1 when
// none came in time. While it waits, a resized or resumed terminal is drawn
// again. At the end of input it ends the program with a message and status 1.
int ReadKeyByte(int nTimeoutMs);

// One key, waiting at most nTimeoutMs for its first byte: puts its codes, as
// the PC keyboard gives them, into nCodes and returns how many (0 when no key
// came in time; 2, a 0 and the scan code, for a key without a character).
int ReadKey(int nTimeoutMs, int nCodes[2]);

// The PC scan code of a key's escape sequence (the bytes after ESC), or 0
// when it is no key the PC keyboard has.
int ScanCodeOfSequence(std::string_view seq);

} // namespace term
