// First cut of the console: the screen model and standard output routing.
// Mirroring onto the terminal and reading its keys come next.
#include "platform/console.h"

#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cp437.h"

namespace conio {

// Keeps a grid of glyphs and a 1-based cursor that the output calls share, and reads keys from
// standard input one byte at a time. WriteStdout chooses the route: after the first clrscr, with a
// terminal on standard output, text goes into the grid; otherwise its bytes go unchanged to
// standard output. putch and cputs write to the grid in either case.
static char32_t g_cells[SCREEN_ROWS][SCREEN_COLUMNS];
static int g_x = 1, g_y = 1;
static bool g_modelled = false; // the model knows the screen once cleared

static void ScrollUp() {
    // The rows overlap, so this must be memmove.
    memmove(g_cells[0], g_cells[1], sizeof g_cells[0] * (SCREEN_ROWS - 1));
    for (auto& c : g_cells[SCREEN_ROWS - 1]) {
        c = U' ';
    }
}

static void LineFeed() {
    g_x = 1;
    if (g_y == SCREEN_ROWS) {
        ScrollUp();
    } else {
        ++g_y;
    }
}

static void PutGlyph(char32_t ch) {
    // The wrap waits for the next glyph: a full row leaves g_x at SCREEN_COLUMNS + 1, so a newline
    // right after it moves down one row, not two.
    if (g_x > SCREEN_COLUMNS) {
        LineFeed();
    }
    g_cells[g_y - 1][g_x - 1] = ch;
    ++g_x;
}

void clrscr() {
    for (auto& r : g_cells) {
        for (auto& c : r) {
            c = U' ';
        }
    }
    g_x = g_y = 1;
    g_modelled = true;
}

void gotoxy(int x, int y) {
    if (x >= 1 && x <= SCREEN_COLUMNS && y >= 1 && y <= SCREEN_ROWS) {
        g_x = x;
        g_y = y;
    }
}

int wherex() {
    return g_x > SCREEN_COLUMNS ? SCREEN_COLUMNS : g_x;
}
int wherey() {
    return g_y;
}

void clreol() {
    for (int x = g_x; x <= SCREEN_COLUMNS; ++x) {
        g_cells[g_y - 1][x - 1] = U' ';
    }
}

void putch(int c) {
    if (c == 7) {
        return;
    }
    PutGlyph(cp437::Glyph(static_cast<unsigned char>(c)));
}

void cputs(const char* s) {
    for (; *s; ++s) {
        putch(static_cast<unsigned char>(*s));
    }
}

// Returns the byte, or -1 when none came in time or the poll failed; a negative timeout waits
// without limit. End of input ends the program here.
static int ReadKeyByte(int nTimeoutMs) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, nTimeoutMs) <= 0) {
        return -1;
    }
    unsigned char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) {
        return c;
    }
    std::fputs("\ntolvex: standard input has ended while waiting for a key\n", stderr);
    exit(1);
}

// One byte read ahead, shared by the three key calls below; -1 means none, since 0 is a valid key
// byte.
static int g_pending = -1;

int _conio_kbhit() {
    if (g_pending < 0) {
        g_pending = ReadKeyByte(0);
    }
    return g_pending >= 0;
}

int getch() {
    // An interrupted poll also gives -1, so the wait is repeated.
    while (g_pending < 0) {
        g_pending = ReadKeyByte(-1);
    }
    int c = g_pending;
    g_pending = -1;
    return c;
}

void IdleWait() {
    if (g_pending < 0) {
        g_pending = ReadKeyByte(10);
    }
}

void WriteStdout(const char* s, std::size_t n) {
    if (!g_modelled || !isatty(STDOUT_FILENO)) {
        std::fwrite(s, 1, n, stdout);
        std::fflush(stdout);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            LineFeed();
        } else if (c != 7) {
            PutGlyph(cp437::Glyph(c));
        }
    }
}

int puts(const char* s) {
    WriteStdout(s, strlen(s));
    WriteStdout("\n", 1);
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
    // The measuring pass used up the argument list, so it is started again.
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
    // Cells are zero until first written or cleared, and read as blanks.
    return c ? c : U' ';
}

} // namespace conio
