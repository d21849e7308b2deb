// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The text console: one 80x25 screen with one cursor, code page 437 glyphs
// and a keyboard read without echo, mirrored onto the controlling terminal.
//
// Positions are (column, row), both 1-based, (1, 1) at the top left. Writing
// past column 80 wraps to column 1 of the next row; writing past row 25
// scrolls the screen up one row. Byte 7 rings the bell and takes no cell.
//
// Standard output shares the screen: text written with conio::puts,
// conio::printf and conio::WriteStdout goes through the screen model once the
// screen has been cleared on the controlling terminal (each "\n" starts
// column 1 of the next row), whether or not standard output is that
// terminal, so that the terminal shows the same screen either way. Standard
// output that is not the terminal (a file, a pipe) gets the same text in
// UTF-8 as plain lines; while the terminal shows the screen they are held,
// and go once it has been given back (at the end of the program, or when no
// key can come), below the screen: a reader that shows them on the same
// terminal (tee) never writes them over it. Without a terminal they go at
// once.
//
// Tests and fuzzers can put stand-ins in place of the terminal, standard
// input and standard output: screen/standins.h.
#pragma once

#include <cstddef>

#include "screen/model.h"

namespace conio {

// Blanks the whole screen; the cursor goes to (1, 1).
void clrscr();
// Moves the cursor to column x, row y.
void gotoxy(int x, int y);
// The cursor's column and row.
int wherex();
int wherey();
// Blanks from the cursor to the end of its row; the cursor stays.
void clreol();
// Writes the glyph of one byte at the cursor and moves the cursor right.
void putch(int c);
// Writes each byte of a NUL-ended string as putch does.
void cputs(const char* s);
// The terminal gets what the next operation draws together with what the
// one after it draws, in one write (a sector's mark on the map and the next
// sector's); a key wait sends it at once.
void HoldOutput();

// Waits for a key and returns its character (0-255) without echo; a key
// without a character gives 0, then its scan code at the next call. -1 when
// no key can ever come (EndOfKeys says why).
int getch();
// Non-zero when a key code is waiting.
int _conio_kbhit();
// Blocks for a short while or until a key code is waiting, whichever comes
// first; the poll loops of the key waits call it between two looks. When
// the keys' input has ended (standard input at its end, a terminal that has
// closed), no key can ever come: it returns at once, and EndOfKeys says so.
void IdleWait();
// Why no key can ever come, as the words of a message ("standard input has
// ended"), once a wait has met the end of the keys' input; nullptr until
// then. The terminal is given back by then: what the program says about it
// finds the terminal as it was found.
const char* EndOfKeys();

// Standard output on the same screen. puts adds a line end.
int puts(const char* s);
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteStdout(const char* s, std::size_t n);
// A line for standard output alone, when standard output is not the terminal
// (a log): a message that the screen shows in a place of its own (the status
// line), which a log would otherwise never see. Nothing when standard output
// is the terminal.
void WriteLogLine(const char* s);
// Whether standard output's text shows on the screen: the screen has been
// cleared, and standard output is the terminal or the terminal shows the
// screen still.
bool IsStdoutOnScreen();

// The character a cell of the screen model shows (U+0020 when blank).
char32_t ScreenGlyph(int x, int y);

// The columns that the character at the start of s (n bytes, n > 0) takes
// as standard output's text on the screen, with its bytes in *pnBytes: a
// valid UTF-8 sequence (a file name's character) one or two columns, the
// bell none, any other byte one, its code page glyph.
int ColumnsAt(const char* s, std::size_t n, int* pnBytes);

} // namespace conio
