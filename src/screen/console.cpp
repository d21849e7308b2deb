// The console's screen model: 80x25 cells and one cursor, the truth of what
// the screen shows. Every change is handed to the terminal mirror at once,
// and so is the cursor at the end of each operation. Keys come from the
// terminal layer, one key's codes at a time.
#include "screen/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "screen/cp437.h"
#include "screen/terminal.h"

namespace conio {

static char32_t g_cells[SCREEN_ROWS][SCREEN_COLUMNS];
static int g_x = 1, g_y = 1;
// The model knows the screen once it has been cleared; until then standard
// output goes straight to wherever it goes, below what the terminal held.
static bool g_bModelled = false;

static void NextRow() {
    g_x = 1;
    if (g_y < SCREEN_ROWS) {
        ++g_y;
        return;
    }
    memmove(g_cells[0], g_cells[1], sizeof g_cells[0] * (SCREEN_ROWS - 1));
    for (auto& c : g_cells[SCREEN_ROWS - 1]) {
        c = U' ';
    }
    term::ScrollUp();
}

// Writes a character at the cursor; after column 80 the cursor goes on to
// column 1 of the next row at once, scrolling from row 25.
static void PutCell(char32_t c) {
    g_cells[g_y - 1][g_x - 1] = c;
    term::DrawCell(g_x, g_y, c);
    if (g_x == SCREEN_COLUMNS) {
        NextRow();
    } else {
        ++g_x;
    }
}

// Draws text at the cursor: a valid UTF-8 sequence of a printable character
// (a file name's) is one cell, every other byte its own glyph; byte 7 rings
// the bell. With bLines, "\n" starts column 1 of the next row.
static void DrawText(const char* s, std::size_t n, bool bLines) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    for (std::size_t i = 0; i < n;) {
        int nLength = 1;
        if (p[i] == 7) {
            term::Bell();
        } else if (bLines && p[i] == '\n') {
            NextRow();
        } else if (char32_t c = cp437::DecodeUtf8(p + i, n - i, &nLength)) {
            PutCell(c);
        } else {
            PutCell(cp437::Glyph(p[i]));
        }
        i += static_cast<std::size_t>(nLength);
    }
}

static void Synced() {
    term::Sync(g_x, g_y);
}

void clrscr() {
    term::Attach();
    for (auto& row : g_cells) {
        for (auto& c : row) {
            c = U' ';
        }
    }
    g_x = g_y = 1;
    g_bModelled = true;
    term::Clear();
    Synced();
}

void gotoxy(int x, int y) {
    term::Attach();
    // A position off the screen is ignored: the cursor stays.
    if (x >= 1 && x <= SCREEN_COLUMNS && y >= 1 && y <= SCREEN_ROWS) {
        g_x = x;
        g_y = y;
    }
    // The terminal's cursor follows with the next output or key wait: a mark
    // on the map is then one write, not two.
}

int wherex() {
    return g_x;
}

int wherey() {
    return g_y;
}

void clreol() {
    term::Attach();
    for (int x = g_x; x <= SCREEN_COLUMNS; ++x) {
        g_cells[g_y - 1][x - 1] = U' ';
    }
    term::ClearToEndOfRow(g_x, g_y);
    Synced();
}

void putch(int c) {
    term::Attach();
    if (c == 7) {
        term::Bell();
    } else {
        PutCell(cp437::Glyph(static_cast<unsigned char>(c)));
    }
    Synced();
}

void cputs(const char* s) {
    term::Attach();
    DrawText(s, strlen(s), false);
    Synced();
}

// Codes of the last key not yet taken by getch.
static int g_nPending[2];
static int g_nPendingCount = 0;
static int g_nPendingNext = 0;

static bool TakeKey(int nTimeoutMs) {
    if (g_nPendingNext < g_nPendingCount) {
        return true;
    }
    term::Attach();
    Synced(); // the cursor stands where the key is awaited
    g_nPendingCount = term::ReadKey(nTimeoutMs, g_nPending);
    g_nPendingNext = 0;
    return g_nPendingCount > 0;
}

int _conio_kbhit() {
    return TakeKey(0);
}

int getch() {
    while (!TakeKey(-1)) {
    }
    return g_nPending[g_nPendingNext++];
}

void IdleWait() {
    TakeKey(15);
}

// Standard output that is not the screen (a file, a pipe, or the terminal
// before the screen was cleared): the same characters in UTF-8, with plain
// line ends, and no bell bytes.
static void WriteStream(const char* s, std::size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    std::string strOut;
    strOut.reserve(n + n / 2);
    for (std::size_t i = 0; i < n;) {
        int nLength = 1;
        char strUtf8[4];
        if (p[i] == 7) {
            term::Bell();
        } else if (p[i] == '\n') {
            strOut += '\n';
        } else if (cp437::DecodeUtf8(p + i, n - i, &nLength)) {
            strOut.append(s + i, static_cast<std::size_t>(nLength));
        } else {
            strOut.append(strUtf8,
                          static_cast<std::size_t>(cp437::EncodeUtf8(cp437::Glyph(p[i]), strUtf8)));
        }
        i += static_cast<std::size_t>(nLength);
    }
    std::fwrite(strOut.data(), 1, strOut.size(), stdout);
    std::fflush(stdout);
}

void WriteStdout(const char* s, std::size_t n) {
    if (g_bModelled && term::IsTerminal(STDOUT_FILENO)) {
        DrawText(s, n, true);
    } else {
        WriteStream(s, n);
    }
    if (g_bModelled) {
        Synced();
    }
}

int puts(const char* s) {
    std::string strLine(s);
    strLine += '\n';
    WriteStdout(strLine.data(), strLine.size());
    return 0;
}

int printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0) {
        return n;
    }
    std::vector<char> text(static_cast<std::size_t>(n) + 1);
    va_start(ap, format);
    vsnprintf(text.data(), text.size(), format, ap);
    va_end(ap);
    WriteStdout(text.data(), static_cast<std::size_t>(n));
    return n;
}

char32_t ScreenGlyph(int x, int y) {
    if (x < 1 || x > SCREEN_COLUMNS || y < 1 || y > SCREEN_ROWS) {
        return U' ';
    }
    char32_t c = g_cells[y - 1][x - 1];
    return c ? c : U' ';
}

} // namespace conio
