// The controlling terminal: its modes, the signals that concern it, the
// mirror of the console's screen model, and the bytes of its keys.
#include "screen/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "screen/console.h"
#include "screen/cp437.h"
#include "screen/exitguard.h"

namespace {

using conio::SCREEN_COLUMNS;
using conio::SCREEN_ROWS;

int g_fd = -1; // the controlling terminal, or -1 without one
bool g_bTried = false;
termios g_modesFound;
termios g_modesRaw;
volatile sig_atomic_t g_bModesTaken = 0;
volatile sig_atomic_t g_bResized = 0;
volatile sig_atomic_t g_bRedraw = 0;
volatile sig_atomic_t g_bGivenBack = 0;
bool g_bCleared = false; // the screen has been cleared: the model is shown
bool g_bUtf8 = true;     // the locale's character set is UTF-8
bool g_bInputEnded = false;

int g_nColumns = SCREEN_COLUMNS; // the terminal's size
int g_nRows = SCREEN_ROWS;
// Model row y shows on terminal row y - g_nTop. It is 0 unless the terminal
// has fewer than 25 rows; then the window of its rows follows the cursor.
int g_nTop = 0;
// Where the terminal's cursor stands; 0 when not known (after the last
// column, or after a character whose width the program does not know).
int g_nCursorX = 0, g_nCursorY = 0;

char g_strOut[8192];
std::size_t g_nOut = 0;

// ---- output ----

void WriteAll(const char* s, std::size_t n) {
    while (n > 0) {
        ssize_t nDone = write(g_fd, s, n);
        if (nDone < 0 && errno == EINTR) {
            continue;
        }
        if (nDone <= 0) {
            return; // the terminal has gone: nothing more can be shown
        }
        s += nDone;
        n -= static_cast<std::size_t>(nDone);
    }
}

void Flush() {
    if (g_nOut > 0) {
        WriteAll(g_strOut, g_nOut);
        g_nOut = 0;
    }
}

void Out(const char* s, std::size_t n) {
    if (g_nOut + n > sizeof g_strOut) {
        Flush();
    }
    std::memcpy(g_strOut + g_nOut, s, n);
    g_nOut += n;
}

void Out(const char* s) {
    Out(s, std::strlen(s));
}

// Formats a number without the C library (also used from signal handlers).
char* FormatNumber(char* p, int n) {
    char strDigits[12];
    int nDigits = 0;
    do {
        strDigits[nDigits++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (nDigits > 0) {
        *p++ = strDigits[--nDigits];
    }
    return p;
}

// The sequence that puts the terminal's cursor at (column, row), in s.
std::size_t CursorTo(char* s, int x, int y) {
    char* p = s;
    *p++ = '\x1b';
    *p++ = '[';
    p = FormatNumber(p, y);
    *p++ = ';';
    p = FormatNumber(p, x);
    *p++ = 'H';
    return static_cast<std::size_t>(p - s);
}

int ShownRows() {
    return g_nRows < SCREEN_ROWS ? g_nRows : SCREEN_ROWS;
}

// Moves the terminal's cursor to model cell (x, y), which is shown.
void MoveTo(int x, int y) {
    int nRow = y - g_nTop;
    if (g_nCursorX == x && g_nCursorY == nRow) {
        return;
    }
    if (x == 1 && g_nCursorY != 0 && nRow == g_nCursorY + 1) {
        Out("\r\n"); // the start of the next row, as a line end goes there
    } else {
        char s[24];
        Out(s, CursorTo(s, x, nRow));
    }
    g_nCursorX = x;
    g_nCursorY = nRow;
}

// The character a terminal whose character set is not UTF-8 shows instead.
char AsciiStandIn(char32_t c) {
    switch (c) {
    case U'┼':
        return '.';
    case U'■':
        return '#';
    case U'█':
        return '#';
    default:
        return c < 0x80 ? static_cast<char>(c) : '?';
    }
}

void Show(int x, int y, char32_t c) {
    MoveTo(x, y);
    if (g_bUtf8) {
        char s[4];
        Out(s, static_cast<std::size_t>(cp437::EncodeUtf8(c, s)));
    } else {
        char s = AsciiStandIn(c);
        Out(&s, 1);
    }
    // A glyph takes one column; another character (a file name's) may take
    // two or none, so the next cell is reached by a cursor move.
    bool bNarrow = c < 0x80 || !g_bUtf8 || cp437::IsGlyph(c);
    if (!bNarrow) {
        g_nCursorX = g_nCursorY = 0;
    } else {
        g_nCursorX = x < g_nColumns ? x + 1 : 0;
    }
}

bool IsShown(int x, int y) {
    return x <= g_nColumns && y > g_nTop && y <= g_nTop + ShownRows();
}

// Draws one row of the model on the terminal, which shows it blank so far.
void DrawRow(int y) {
    int nLast = g_nColumns < SCREEN_COLUMNS ? g_nColumns : SCREEN_COLUMNS;
    while (nLast > 0 && conio::ScreenGlyph(nLast, y) == U' ') {
        --nLast;
    }
    for (int x = 1; x <= nLast; ++x) {
        Show(x, y, conio::ScreenGlyph(x, y));
    }
}

// Blanks the terminal and draws the rows in view.
void Redraw() {
    Out("\x1b[H\x1b[2J");
    g_nCursorX = g_nCursorY = 1;
    for (int y = g_nTop + 1; y <= g_nTop + ShownRows(); ++y) {
        DrawRow(y);
    }
}

// Keeps the cursor's row in view on a terminal with fewer rows than the
// screen: the rows that come into view scroll in as they would on a terminal.
void FollowCursor(int y) {
    if (g_nRows >= SCREEN_ROWS) {
        return;
    }
    int nShift = 0;
    if (y > g_nTop + g_nRows) {
        nShift = y - (g_nTop + g_nRows);
    } else if (y <= g_nTop) {
        nShift = y - 1 - g_nTop;
    }
    if (nShift == 0) {
        return;
    }
    g_nTop += nShift;
    int nCount = nShift > 0 ? nShift : -nShift;
    if (nCount >= g_nRows) {
        Redraw();
        return;
    }
    char s[24];
    Out(s, CursorTo(s, 1, nShift > 0 ? g_nRows : 1));
    for (int n = 0; n < nCount; ++n) {
        Out(nShift > 0 ? "\n" : "\x1bM"); // line feed at the bottom, reverse index at the top
    }
    g_nCursorX = g_nCursorY = 0;
    int nFirst = nShift > 0 ? g_nTop + g_nRows - nCount + 1 : g_nTop + 1;
    for (int y2 = nFirst; y2 < nFirst + nCount; ++y2) {
        DrawRow(y2);
    }
}

void TakeSize() {
    winsize ws{};
    if (ioctl(g_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        g_nRows = ws.ws_row;
        g_nColumns = ws.ws_col;
    } else {
        g_nRows = SCREEN_ROWS;
        g_nColumns = SCREEN_COLUMNS;
    }
    if (g_nRows >= SCREEN_ROWS) {
        g_nTop = 0;
    } else if (g_nTop > SCREEN_ROWS - g_nRows) {
        g_nTop = SCREEN_ROWS - g_nRows;
    }
}

// Takes in what the signals asked for: a new size, a screen to draw again.
void Service() {
    if (g_bResized) {
        g_bResized = 0;
        TakeSize();
        g_bRedraw = 1;
    }
    if (g_bRedraw) {
        g_bRedraw = 0;
        if (g_bCleared) {
            FollowCursor(conio::wherey());
            Redraw();
            MoveTo(conio::wherex() < g_nColumns ? conio::wherex() : g_nColumns, conio::wherey());
            Flush();
        }
    }
}

// ---- modes and signals (the handlers make async-signal-safe calls only) ----

void TakeModes() {
    if (g_fd >= 0 && tcsetattr(g_fd, TCSANOW, &g_modesRaw) == 0) {
        g_bModesTaken = 1;
    }
}

void GiveModes() {
    if (g_bModesTaken) {
        tcsetattr(g_fd, TCSANOW, &g_modesFound);
        g_bModesTaken = 0;
    }
}

// On every way out: the modes as found, and the cursor below everything the
// screen shows, so that the shell's prompt comes under the last screen.
void GiveBack() {
    if (g_fd < 0 || g_bGivenBack) {
        return;
    }
    g_bGivenBack = 1;
    GiveModes();
    if (!g_bCleared) {
        return;
    }
    int nBelow = conio::wherey() + (conio::wherex() > 1 ? 1 : 0);
    for (int y = SCREEN_ROWS; y >= nBelow; --y) {
        bool bBlank = true;
        for (int x = 1; x <= SCREEN_COLUMNS && bBlank; ++x) {
            bBlank = conio::ScreenGlyph(x, y) == U' ';
        }
        if (!bBlank) {
            nBelow = y + 1;
            break;
        }
    }
    if (nBelow == conio::wherey() && conio::wherex() == 1) {
        return; // the cursor is there already
    }
    char s[40];
    std::size_t n;
    int nRow = nBelow - g_nTop;
    if (nRow <= g_nRows) {
        n = CursorTo(s, 1, nRow);
    } else {
        n = CursorTo(s, 1, g_nRows);
        s[n++] = '\r';
        s[n++] = '\n';
    }
    WriteAll(s, n);
}

void OnResize(int) {
    g_bResized = 1;
}

void OnContinue(int) {
    int nSavedErrno = errno;
    TakeModes();
    g_bRedraw = 1;
    errno = nSavedErrno;
}

void InstallStopHandler();

void OnStop(int) {
    int nSavedErrno = errno;
    GiveModes();
    // Stop for real, with the signal's own action, until continued.
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    raise(SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // Continued.
    InstallStopHandler();
    TakeModes();
    g_bRedraw = 1;
    errno = nSavedErrno;
}

void Handle(int nSignal, void (*pfnHandler)(int)) {
    struct sigaction action {};
    action.sa_handler = pfnHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(nSignal, &action, nullptr);
}

void InstallStopHandler() {
    Handle(SIGTSTP, OnStop);
}

bool LocaleIsUtf8() {
    for (const char* strName : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* strValue = getenv(strName);
        if (strValue && *strValue) {
            return strcasestr(strValue, "UTF-8") || strcasestr(strValue, "utf8");
        }
    }
    return false;
}

} // namespace

namespace term {

bool Attach() {
    if (g_bTried) {
        return g_fd >= 0;
    }
    g_bTried = true;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (tcgetattr(fd, &g_modesFound) != 0) {
        close(fd);
        return false;
    }
    g_fd = fd;
    g_bUtf8 = LocaleIsUtf8();
    TakeSize();
    // Keys one at a time without echo; Ctrl-C and Ctrl-Z keep their signals,
    // Enter gives 13 and no key stops the output.
    g_modesRaw = g_modesFound;
    g_modesRaw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
    g_modesRaw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON));
    g_modesRaw.c_cc[VMIN] = 1;
    g_modesRaw.c_cc[VTIME] = 0;
    sys::AddRestoreHook(GiveBack);
    Handle(SIGWINCH, OnResize);
    Handle(SIGCONT, OnContinue);
    struct sigaction old {};
    sigaction(SIGTSTP, nullptr, &old);
    if (old.sa_handler != SIG_IGN) {
        InstallStopHandler();
    }
    TakeModes();
    return true;
}

bool IsTerminal(int fd) {
    // Only the controlling terminal answers with the session it belongs to.
    return g_fd >= 0 && tcgetsid(fd) == getsid(0);
}

void Clear() {
    if (g_fd < 0) {
        return;
    }
    if (g_bResized) {
        g_bResized = 0;
        TakeSize();
    }
    g_bRedraw = 0;
    g_bCleared = true;
    g_nTop = 0;
    Out("\x1b[H\x1b[2J");
    g_nCursorX = g_nCursorY = 1;
}

void DrawCell(int x, int y, char32_t c) {
    if (g_fd >= 0 && IsShown(x, y)) {
        Show(x, y, c);
    }
}

void ClearToEndOfRow(int x, int y) {
    if (g_fd >= 0 && IsShown(x, y)) {
        MoveTo(x, y);
        Out("\x1b[K");
    }
}

void ScrollUp() {
    if (g_fd < 0) {
        return;
    }
    if (g_nRows > SCREEN_ROWS) {
        // Only the top 25 rows are the screen: scroll them alone.
        Out("\x1b[1;25r\x1b[25;1H\n\x1b[r");
        g_nCursorX = g_nCursorY = 0;
        return;
    }
    if (g_nCursorY == g_nRows) {
        Out("\r\n");
    } else {
        char s[24];
        Out(s, CursorTo(s, 1, g_nRows));
        Out("\n");
    }
    g_nCursorX = 1;
    g_nCursorY = g_nRows;
    if (g_nTop + g_nRows < SCREEN_ROWS) {
        DrawRow(g_nTop + g_nRows); // a window above the bottom: its new last row
    }
}

void Bell() {
    if (g_fd >= 0) {
        Out("\a");
    }
}

void Sync(int x, int y) {
    if (g_fd < 0) {
        return;
    }
    Service();
    FollowCursor(y);
    MoveTo(x < g_nColumns ? x : g_nColumns, y);
    Flush();
}

int ReadKeyByte(int nTimeoutMs) {
    if (g_fd < 0 && nTimeoutMs == 0) {
        // Keys from standard input are a script's answers, not keys typed
        // ahead: each is taken only by a wait, so that every wait takes the
        // next one and an endless input cannot hold a look for keys.
        return -1;
    }
    int fd = g_fd >= 0 ? g_fd : STDIN_FILENO;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        Service();
        if (g_bInputEnded) {
            break;
        }
        // Waits in short steps, so that a resize or a resume is drawn soon.
        int nWait = 50;
        if (nTimeoutMs >= 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long nElapsed =
                (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            long nLeft = nTimeoutMs - nElapsed;
            nWait = nLeft < 0 ? 0 : nLeft < nWait ? static_cast<int>(nLeft) : nWait;
        }
        pollfd p{fd, POLLIN, 0};
        int nReady = poll(&p, 1, nWait);
        if (nReady < 0 && errno == EINTR) {
            continue;
        }
        if (nReady == 0) {
            if (nTimeoutMs >= 0 && nWait < 50) {
                return -1;
            }
            continue;
        }
        unsigned char c;
        ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            return c;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        g_bInputEnded = true;
        break;
    }
    if (nTimeoutMs == 0) {
        return -1; // only a look: no key is waiting, none ever will be
    }
    GiveBack();
    std::fputs(g_fd >= 0 ? "\ntolvex: the terminal has closed while a key was awaited\n"
                         : "\ntolvex: standard input has ended while a key was awaited\n",
               stderr);
    std::exit(1);
}

} // namespace term
