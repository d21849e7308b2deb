// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The controlling terminal: its modes, the signals that concern it, the
// mirror of the console's screen model, and the bytes of its keys.
#include "screen/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "screen/cp437.h"
#include "system/exitguard.h"

namespace {

using conio::SCREEN_COLUMNS;
using conio::SCREEN_ROWS;

// What the signal handlers reach, which must therefore live at file scope:
// the one attached terminal, whose modes they give back and take again, and
// the flags by which SIGWINCH and SIGCONT ask the terminal to take in a new
// size and to draw the screen again at its next operation.
term::Terminal* volatile pAttached = nullptr;
volatile sig_atomic_t bResized = 0;
volatile sig_atomic_t bRedraw = 0;
// The handlers and the exit guard are installed once in the process.
bool bHandlersInstalled = false;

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

// How long giving the terminal back waits for it to take output. A
// terminal that nobody reads any more, or one stopped (XOFF), takes nothing
// and would hold the program for ever. On a signal: a second in all, after
// which what it has not taken is dropped. On the way out of a run a working
// terminal may be slow (a serial line, a remote session) and gets all of the
// last screen; only one that takes nothing for five seconds is given up.
constexpr int GIVE_BACK_ON_SIGNAL_MS = 1000;
constexpr int GIVE_BACK_IDLE_MS = 5000;

// The monotonic clock in milliseconds (also from signal handlers).
long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Waits until the terminal takes output again: until nDeadlineMs when it is
// not 0, else for as long as GIVE_BACK_IDLE_MS. False when it took nothing.
bool AwaitRoom(int fd, long nDeadlineMs) {
    for (;;) {
        long nWait = GIVE_BACK_IDLE_MS;
        if (nDeadlineMs != 0) {
            nWait = nDeadlineMs - NowMs();
            if (nWait <= 0) {
                return false;
            }
        }
        pollfd p{fd, POLLOUT, 0};
        int nReady = poll(&p, 1, static_cast<int>(nWait));
        if (nReady < 0 && errno == EINTR) {
            continue;
        }
        return nReady > 0;
    }
}

void OnResize(int) {
    bResized = 1;
}

void Handle(int nSignal, void (*pfnHandler)(int)) {
    struct sigaction action {};
    action.sa_handler = pfnHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(nSignal, &action, nullptr);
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

// ---- output ----

// Writes all of s when the terminal is given back, as long as it takes
// output within the bound (AwaitRoom).
void Terminal::WriteAll(const char* s, std::size_t n, long nDeadlineMs) {
    while (n > 0) {
        ssize_t nDone = write(fdTerminal, s, n);
        if (nDone < 0 && errno == EAGAIN) {
            if (!AwaitRoom(fdTerminal, nDeadlineMs)) {
                return; // the terminal takes nothing: the rest is dropped
            }
            continue;
        }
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

// Writes as much of the queue as the terminal takes now. Returns whether
// the queue has gone.
bool Terminal::WritePending() {
    bQueueBusy = 1;
    bool bAll = true;
    while (nSent < nOut) {
        ssize_t n = write(fdTerminal, strOut + nSent, nOut - nSent);
        if (n > 0) {
            nSent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            bAll = false;
            break;
        } else {
            bGone = true; // the terminal has gone: nothing more can be shown
            break;
        }
    }
    if (bAll || bGone) {
        nSent = nOut = 0;
    } else if (nSent > 0) {
        std::memmove(strOut, strOut + nSent, nOut - nSent);
        nOut -= nSent;
        nSent = 0;
    }
    bQueueBusy = 0;
    return bAll || bGone;
}

// Sends what the terminal takes now, and the cells it missed once it has
// taken the queue. Never waits.
void Terminal::Send() {
    while (WritePending() && bBehind && !bGone) {
        CatchUp();
    }
}

// The queue is full: the terminal's cursor and cells are as the queue leaves
// them, and everything after that is left to CatchUp.
void Terminal::FallBehind() {
    bBehind = true;
    nCursorX = nCursorY = 0;
}

// The terminal has taken the queue after falling behind: the cells where it
// differs from the model are drawn again (the whole screen after a clear, a
// scroll of the window or a redraw it missed), then the bell it missed and
// the cursor. Falls behind again, where it stops, when the queue fills.
void Terminal::CatchUp() {
    bBehind = false;
    nCursorX = nCursorY = 0;
    if (!bCleared) {
        return;
    }
    if (bRedrawDue) {
        bRedrawDue = false;
        Redraw();
    }
    int nLast = nColumns < SCREEN_COLUMNS ? nColumns : SCREEN_COLUMNS;
    for (int y = nTop + 1; y <= nTop + ShownRows() && !bBehind; ++y) {
        for (int x = 1; x <= nLast && !bBehind; ++x) {
            char32_t c = model.Glyph(x, y);
            if (c == conio::WIDE_RIGHT_HALF) {
                // The right half of a character two columns wide: the
                // character itself, in the cell before, covers it.
                if (!bBehind) {
                    shown.cCells[y - 1][x - 1] = c;
                }
            } else if (c != shown.Glyph(x, y)) {
                bool bCut = x == nColumns && bUtf8 && conio::IsWide(c);
                Show(x, y, bCut ? U' ' : c);
            }
        }
    }
    if (bBellDue && !bBehind) {
        Out("\a");
        bBellDue = bBehind;
    }
    MoveTo(model.nX < nColumns ? model.nX : nColumns, model.nY);
}

// Sends everything, as long as the terminal takes output within the bound
// (AwaitRoom); after that it takes no more.
void Terminal::Drain(long nDeadlineMs) {
    for (;;) {
        Send();
        if (bGone || (nOut == 0 && !bBehind)) {
            return;
        }
        if (!AwaitRoom(fdTerminal, nDeadlineMs)) {
            bGone = true;
            return;
        }
    }
}

// Queues s, all of it or, when the queue is full, none of it.
void Terminal::Out(const char* s, std::size_t n) {
    if (bBehind || bGone) {
        return;
    }
    if (nOut + n > sizeof strOut && (WritePending(), nOut + n > sizeof strOut)) {
        FallBehind();
        return;
    }
    bQueueBusy = 1;
    std::memcpy(strOut + nOut, s, n);
    nOut += n;
    bQueueBusy = 0;
}

void Terminal::Out(const char* s) {
    Out(s, std::strlen(s));
}

int Terminal::ShownRows() const {
    return nRows < SCREEN_ROWS ? nRows : SCREEN_ROWS;
}

// Moves the terminal's cursor to model cell (x, y), which is shown.
void Terminal::MoveTo(int x, int y) {
    int nRow = y - nTop;
    if (nCursorX == x && nCursorY == nRow) {
        return;
    }
    if (x == 1 && nCursorY != 0 && nRow == nCursorY + 1) {
        Out("\r\n"); // the start of the next row, as a line end goes there
    } else {
        char s[24];
        Out(s, CursorTo(s, x, nRow));
    }
    if (!bBehind) {
        nCursorX = x;
        nCursorY = nRow;
    }
}

void Terminal::Show(int x, int y, char32_t c) {
    MoveTo(x, y);
    if (bUtf8) {
        char s[4];
        Out(s, static_cast<std::size_t>(cp437::EncodeUtf8(c, s)));
    } else {
        char s = AsciiStandIn(c);
        Out(&s, 1);
    }
    if (bBehind) {
        return;
    }
    shown.cCells[y - 1][x - 1] = c;
    // A glyph takes one column; another character (a file name's) may take
    // two or none, so the next cell is reached by a cursor move.
    bool bNarrow = c < 0x80 || !bUtf8 || cp437::IsGlyph(c);
    if (!bNarrow) {
        nCursorX = nCursorY = 0;
    } else {
        nCursorX = x < nColumns ? x + 1 : 0;
    }
}

bool Terminal::IsShown(int x, int y) const {
    return x <= nColumns && y > nTop && y <= nTop + ShownRows();
}

// The terminal shows row y blank.
void Terminal::BlankShownRow(int y) {
    for (char32_t& c : shown.cCells[y - 1]) {
        c = U' ';
    }
}

// Draws one row of the model on the terminal, which shows it blank so far.
void Terminal::DrawRow(int y) {
    int nLast = nColumns < SCREEN_COLUMNS ? nColumns : SCREEN_COLUMNS;
    while (nLast > 0 && model.Glyph(nLast, y) == U' ') {
        --nLast;
    }
    for (int x = 1; x <= nLast; ++x) {
        if (model.Glyph(x, y) != conio::WIDE_RIGHT_HALF) {
            DrawCell(x, y, model.Glyph(x, y));
        }
    }
}

// Blanks the terminal and draws the rows in view.
void Terminal::Redraw() {
    Out("\x1b[H\x1b[2J");
    if (bBehind) {
        bRedrawDue = true;
        return;
    }
    shown.Blank();
    nCursorX = nCursorY = 1;
    for (int y = nTop + 1; y <= nTop + ShownRows(); ++y) {
        DrawRow(y);
    }
}

// Keeps the cursor's row in view on a terminal with fewer rows than the
// screen: the rows that come into view scroll in as they would on a terminal.
void Terminal::FollowCursor(int y) {
    if (nRows >= SCREEN_ROWS) {
        return;
    }
    int nShift = 0;
    if (y > nTop + nRows) {
        nShift = y - (nTop + nRows);
    } else if (y <= nTop) {
        nShift = y - 1 - nTop;
    }
    if (nShift == 0) {
        return;
    }
    nTop += nShift;
    int nCount = nShift > 0 ? nShift : -nShift;
    if (nCount >= nRows) {
        Redraw();
        return;
    }
    char s[24];
    Out(s, CursorTo(s, 1, nShift > 0 ? nRows : 1));
    for (int n = 0; n < nCount; ++n) {
        Out(nShift > 0 ? "\n" : "\x1bM"); // line feed at the bottom, reverse index at the top
    }
    nCursorX = nCursorY = 0;
    if (bBehind) {
        bRedrawDue = true; // the window moved without the terminal
        return;
    }
    int nFirst = nShift > 0 ? nTop + nRows - nCount + 1 : nTop + 1;
    for (int y2 = nFirst; y2 < nFirst + nCount; ++y2) {
        BlankShownRow(y2);
        DrawRow(y2);
    }
}

void Terminal::TakeSize() {
    winsize ws{};
    if (ioctl(fdTerminal, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        nRows = ws.ws_row;
        nColumns = ws.ws_col;
    } else {
        nRows = SCREEN_ROWS;
        nColumns = SCREEN_COLUMNS;
    }
    if (nRows >= SCREEN_ROWS) {
        nTop = 0;
    } else if (nTop > SCREEN_ROWS - nRows) {
        nTop = SCREEN_ROWS - nRows;
    }
}

// Takes in what the signals asked for: a new size, a screen to draw again.
void Terminal::Service() {
    if (bResized) {
        bResized = 0;
        TakeSize();
        bRedraw = 1;
    }
    if (bRedraw) {
        bRedraw = 0;
        if (bCleared) {
            FollowCursor(model.nY);
            Redraw();
            MoveTo(model.nX < nColumns ? model.nX : nColumns, model.nY);
            Send();
        }
    }
}

// ---- modes and signals (the handlers make async-signal-safe calls only) ----

void Terminal::TakeModes() {
    // Once given back for good, the program is on its way out: a resume
    // then must not take the terminal again.
    if (fdTerminal >= 0 && !bGivenBack && tcsetattr(fdTerminal, TCSANOW, &fModesRaw) == 0) {
        bModesTaken = 1;
    }
}

void Terminal::GiveModes() {
    if (bModesTaken) {
        tcsetattr(fdTerminal, TCSANOW, &fModesFound);
        bModesTaken = 0;
    }
}

// On every way out: the modes as found, and the cursor below everything the
// screen shows, so that the shell's prompt comes under the last screen.
void Terminal::GiveBack() {
    if (fdTerminal < 0 || bGivenBack) {
        return;
    }
    // On a signal the user wants the program gone: the terminal gets a
    // second in all.
    long nDeadlineMs = sys::IsEndingOnSignal() ? NowMs() + GIVE_BACK_ON_SIGNAL_MS : 0;
    // The terminal gets the screen whole, unless a signal interrupted the
    // queue half-way.
    if (!bQueueBusy) {
        Drain(nDeadlineMs);
    }
    bGivenBack = 1;
    GiveModes(); // at once: a drain (TCSADRAIN) could wait for ever
    if (!bCleared || bGone) {
        return;
    }
    int nBelow = model.nY + (model.nX > 1 ? 1 : 0);
    for (int y = SCREEN_ROWS; y >= nBelow; --y) {
        if (!model.IsRowBlank(y)) {
            nBelow = y + 1;
            break;
        }
    }
    if (nBelow == model.nY && model.nX == 1) {
        return; // the cursor is there already
    }
    char s[40];
    std::size_t n;
    int nRow = nBelow - nTop;
    if (nRow <= nRows) {
        n = CursorTo(s, 1, nRow);
    } else {
        n = CursorTo(s, 1, nRows);
        s[n++] = '\r';
        s[n++] = '\n';
    }
    WriteAll(s, n, nDeadlineMs);
}

void Terminal::GiveBackAttached() {
    if (pAttached != nullptr) {
        pAttached->GiveBack();
    }
}

void Terminal::OnContinue(int) {
    int nSavedErrno = errno;
    if (pAttached != nullptr) {
        pAttached->TakeModes();
    }
    bRedraw = 1;
    errno = nSavedErrno;
}

void Terminal::OnStop(int) {
    int nSavedErrno = errno;
    if (pAttached != nullptr) {
        pAttached->GiveModes();
    }
    // Stop for real, with the signal's own action, until continued.
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    raise(SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // Continued.
    Handle(SIGTSTP, OnStop);
    if (pAttached != nullptr) {
        pAttached->TakeModes();
    }
    bRedraw = 1;
    errno = nSavedErrno;
}

// ---- the operations ----

Terminal::~Terminal() {
    if (pAttached == this) {
        GiveBack();
        pAttached = nullptr;
    }
    if (fdTerminal >= 0) {
        close(fdTerminal);
    }
}

bool Terminal::Attach() {
    if (bTried) {
        return fdTerminal >= 0;
    }
    bTried = true;
    if (pAttached != nullptr) {
        return false;
    }
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (tcgetattr(fd, &fModesFound) != 0) {
        close(fd);
        return false;
    }
    // Writes that the terminal cannot take at once come back at once.
    int nFlags = fcntl(fd, F_GETFL);
    if (nFlags >= 0) {
        fcntl(fd, F_SETFL, nFlags | O_NONBLOCK);
    }
    fdTerminal = fd;
    bUtf8 = LocaleIsUtf8();
    TakeSize();
    // Keys one at a time without echo; Ctrl-C and Ctrl-Z keep their signals,
    // Enter gives 13 and no key stops the output.
    fModesRaw = fModesFound;
    fModesRaw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
    fModesRaw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON));
    fModesRaw.c_cc[VMIN] = 1;
    fModesRaw.c_cc[VTIME] = 0;
    pAttached = this;
    if (!bHandlersInstalled) {
        bHandlersInstalled = true;
        sys::AddRestoreHook(GiveBackAttached);
        Handle(SIGWINCH, OnResize);
        Handle(SIGCONT, OnContinue);
        struct sigaction old {};
        sigaction(SIGTSTP, nullptr, &old);
        if (old.sa_handler != SIG_IGN) {
            Handle(SIGTSTP, OnStop);
        }
    }
    TakeModes();
    return true;
}

bool Terminal::IsTerminal(int fd) const {
    // Only the controlling terminal answers with the session it belongs to.
    return fdTerminal >= 0 && tcgetsid(fd) == getsid(0);
}

void Terminal::Clear() {
    if (!IsDrawing()) {
        return;
    }
    if (bResized) {
        bResized = 0;
        TakeSize();
    }
    bRedraw = 0;
    bCleared = true;
    nTop = 0;
    Out("\x1b[H\x1b[2J");
    if (bBehind) {
        bRedrawDue = true; // of a blank model: the clear
        return;
    }
    shown.Blank();
    nCursorX = nCursorY = 1;
}

void Terminal::DrawCell(int x, int y, char32_t c) {
    if (IsDrawing() && IsShown(x, y)) {
        // A character two columns wide in the terminal's last column would
        // wrap onto the next row: only its place is shown.
        bool bCut = x == nColumns && bUtf8 && conio::IsWide(c);
        Show(x, y, bCut ? U' ' : c);
    }
}

void Terminal::ClearToEndOfRow(int x, int y) {
    if (IsDrawing() && IsShown(x, y)) {
        MoveTo(x, y);
        Out("\x1b[K");
        if (!bBehind) {
            for (int x2 = x; x2 <= SCREEN_COLUMNS; ++x2) {
                shown.cCells[y - 1][x2 - 1] = U' ';
            }
        }
    }
}

void Terminal::ScrollUp() {
    if (!IsDrawing()) {
        return;
    }
    if (nRows > SCREEN_ROWS) {
        // Only the top 25 rows are the screen: scroll them alone.
        Out("\x1b[1;25r\x1b[25;1H\n\x1b[r");
        nCursorX = nCursorY = 0;
        if (!bBehind) {
            shown.ScrollUp();
        }
        return;
    }
    if (nCursorY == nRows) {
        Out("\r\n");
    } else {
        char s[24];
        Out(s, CursorTo(s, 1, nRows));
        Out("\n");
    }
    if (bBehind) {
        return;
    }
    nCursorX = 1;
    nCursorY = nRows;
    shown.ScrollUp();
    if (nTop + nRows < SCREEN_ROWS) {
        // A window above the bottom: its new last row.
        BlankShownRow(nTop + nRows);
        DrawRow(nTop + nRows);
    }
}

void Terminal::Bell() {
    if (IsDrawing()) {
        Out("\a");
        bBellDue = bBellDue || bBehind;
    }
}

void Terminal::Sync() {
    if (!IsDrawing()) {
        return;
    }
    Service();
    FollowCursor(model.nY);
    MoveTo(model.nX < nColumns ? model.nX : nColumns, model.nY);
    Send();
}

int Terminal::ReadByte(int nTimeoutMs) {
    if (fdTerminal < 0 && nTimeoutMs == 0) {
        // Keys from standard input are a script's answers, not keys typed
        // ahead: each is taken only by a wait, so that every wait takes the
        // next one and an endless input cannot hold a look for keys.
        return NO_BYTE;
    }
    int fd = fdTerminal >= 0 ? fdTerminal : STDIN_FILENO;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (IsDrawing()) {
            Service();
        }
        if (bInputEnded) {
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
        // Output the terminal could not take so far goes while waiting.
        bool bOutput = IsDrawing() && (nOut > 0 || bBehind) && !bGone;
        pollfd p{fd, static_cast<short>(POLLIN | (bOutput ? POLLOUT : 0)), 0};
        int nReady = poll(&p, 1, nWait);
        if (nReady < 0 && errno == EINTR) {
            continue;
        }
        if (nReady > 0 && (p.revents & POLLOUT)) {
            Send();
        }
        if (nReady == 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
            if (nReady == 0 && nTimeoutMs >= 0 && nWait < 50) {
                return NO_BYTE;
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
        bInputEnded = true;
        break;
    }
    if (nTimeoutMs != 0) {
        // A wait that no key can ever end: whatever the program says next
        // about it must find the terminal as it was found.
        GiveBack();
    }
    return NO_BYTE;
}

const char* Terminal::EndOfInput() const {
    if (!bInputEnded) {
        return nullptr;
    }
    return fdTerminal >= 0 ? "the terminal has closed" : "standard input has ended";
}

} // namespace term
