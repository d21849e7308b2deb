// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The console's screen model: 80x25 cells and one cursor, the truth of what
// the screen shows. Every change is handed to the terminal mirror at once,
// and so is the cursor at the end of each operation. Keys come from the
// terminal layer (or a test's stand-ins), one key's codes at a time.
// Standard output that is not the terminal gets its text as plain lines, held
// while the terminal shows the screen.
#include "screen/console.h"

#include <limits.h>
#include <locale.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "screen/cp437.h"
#include "screen/keys.h"
#include "screen/standins.h"
#include "screen/terminal.h"
#include "system/exitguard.h"

namespace conio {

// One console: the screen model, the terminal that mirrors it, and the keys.
// The conio operations act on the current one.
class Console {
  public:
    // The process's console: the controlling terminal, standard input and
    // standard output.
    Console() : terminal(model) {}
    // A console on stand-ins; it never opens the terminal.
    explicit Console(StandIns& standIns) : terminal(model), pStandIns(&standIns) {}

    void Clear();
    void GoTo(int x, int y);
    int X() const { return model.nX; }
    int Y() const { return model.nY; }
    void ClearToEndOfRow();
    void PutChar(int c);
    void PutString(const char* s);
    void HoldOutput() { bHoldOutput = true; }

    bool IsKeyWaiting() { return TakeKey(0); }
    int GetKey();
    void IdleWait() { TakeKey(15); }
    const char* EndOfKeys() const { return strKeysEnded; }

    void WriteStdout(const char* s, std::size_t n);
    void WriteLogLine(const char* s);
    bool IsStdoutOnScreen() const { return bModelled && (IsStdoutScreen() || IsScreenShown()); }
    char32_t Glyph(int x, int y) const { return model.Glyph(x, y); }
    // The columns c takes on the terminal.
    int Columns(char32_t c) const;

  private:
    ScreenModel model;
    term::Terminal terminal; // draws from model
    StandIns* pStandIns = nullptr;
    // The model knows the screen once it has been cleared; until then standard
    // output goes straight to wherever it goes, below what the terminal held.
    bool bModelled = false;
    // Codes of the last key not yet taken by getch.
    int nPending[2] = {};
    int nPendingCount = 0;
    int nPendingNext = 0;
    // Why no key can ever come, once a wait has found that.
    const char* strKeysEnded = nullptr;
    // The next operation's output waits for the one after it.
    bool bHoldOutput = false;
    // Standard output's lines while the terminal shows the screen: they go
    // once it has been given back, below the screen; strHeld[nHeldSent...)
    // is still to go. The exit guard sends them too, unless a signal came
    // while they were being changed.
    std::string strHeld;
    std::size_t nHeldSent = 0;
    volatile sig_atomic_t bHeldBusy = 0;
    bool bGuarded = false; // the exit guard sends what is held

    void Attach();
    void NextRow();
    void BreakWide(int x, int y);
    void PutCell(char32_t c);
    void DrawText(const char* s, std::size_t n, bool bLines);
    void Synced();
    bool TakeKey(int nTimeoutMs);
    bool IsStdoutScreen() const;
    bool IsScreenShown() const;
    void WriteStream(const char* s, std::size_t n, bool bRingBell);
    void SendHeld();

    // The exit guard's action: what the process's console holds for
    // standard output goes after the terminal has been given back.
    static void SendHeldOfProcess();
};

namespace {

// The console a stand-in console has put in place of the process's own, if
// any (the one pointer the conio operations go through).
Console* pStandIn = nullptr;

// The process's own console, made at the first operation. It is never
// destroyed: the exit guards still give its terminal back after main has
// returned, from what its model shows, and send what it holds for standard
// output.
Console* volatile pProcessConsole = nullptr;

// How long the held lines may wait for standard output on a signal.
constexpr long SEND_ON_SIGNAL_MS = 1000;

// The monotonic clock in milliseconds (also from signal handlers).
long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

Console& ProcessConsole() {
    if (pProcessConsole == nullptr) {
        pProcessConsole = new Console();
    }
    return *pProcessConsole;
}

Console& Current() {
    return pStandIn != nullptr ? *pStandIn : ProcessConsole();
}

// East Asian wide and fullwidth characters, for a C library without a UTF-8
// locale of its own: the ranges that take two columns on every terminal.
struct WideRange {
    char32_t cFirst, cLast;
};
constexpr WideRange WIDE_RANGES[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

} // namespace

bool IsWide(char32_t c) {
    // Nothing below U+1100 is wide, nor any glyph of the screen's own.
    if (c < 0x1100 || c == WIDE_RIGHT_HALF || cp437::IsGlyph(c)) {
        return false;
    }
    // The C library's width, under its UTF-8 locale whatever the user's
    // locale (the program itself runs in the "C" locale).
    static const locale_t utf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8Locale != locale_t{}) {
        locale_t before = uselocale(utf8Locale);
        int nWidth = wcwidth(static_cast<wchar_t>(c));
        uselocale(before);
        return nWidth == 2;
    }
    for (const WideRange& range : WIDE_RANGES) {
        if (c >= range.cFirst && c <= range.cLast) {
            return true;
        }
    }
    return false;
}

// The end of an operation: the terminal gets what changed, unless it is
// held for the next operation.
void Console::Synced() {
    if (bHoldOutput) {
        bHoldOutput = false;
        return;
    }
    terminal.Sync();
}

void Console::Attach() {
    if (pStandIns != nullptr) {
        return;
    }
    if (!bGuarded) {
        // Added before the terminal's own action, so run after it: the
        // terminal is given back, its cursor below the screen, first.
        bGuarded = true;
        sys::AddRestoreHook(SendHeldOfProcess);
    }
    terminal.Attach();
}

// The columns c takes on the terminal. A terminal that does not take UTF-8
// shows every character outside ASCII as one "?".
int Console::Columns(char32_t c) const {
    return terminal.IsUtf8() && IsWide(c) ? 2 : 1;
}

// Cell (x, y) is about to be written. When it holds one half of a character
// two columns wide, the other half is blanked first, as a terminal blanks it
// when either half is written over: the character is gone whole.
void Console::BreakWide(int x, int y) {
    char32_t* pRow = model.cCells[y - 1];
    int nOther = 0;
    if (pRow[x - 1] == WIDE_RIGHT_HALF) {
        nOther = x - 1;
    } else if (x < SCREEN_COLUMNS && pRow[x] == WIDE_RIGHT_HALF) {
        nOther = x + 1;
    }
    if (nOther >= 1) {
        pRow[nOther - 1] = U' ';
        terminal.DrawCell(nOther, y, U' ');
    }
}

void Console::NextRow() {
    model.nX = 1;
    if (model.nY < SCREEN_ROWS) {
        ++model.nY;
        return;
    }
    model.ScrollUp();
    terminal.ScrollUp();
}

// Writes a character at the cursor; after column 80 the cursor goes on to
// column 1 of the next row at once, scrolling from row 25. A character two
// columns wide takes the cursor's cell and the next; in column 80 it would
// be cut, so it goes whole to the next row and column 80 stays blank, as on
// a terminal.
void Console::PutCell(char32_t c) {
    int nWidth = Columns(c);
    if (nWidth == 2 && model.nX == SCREEN_COLUMNS) {
        PutCell(U' ');
    }
    for (int i = 0; i < nWidth; ++i) {
        BreakWide(model.nX + i, model.nY);
    }
    char32_t* pCell = &model.cCells[model.nY - 1][model.nX - 1];
    pCell[0] = c;
    if (nWidth == 2) {
        pCell[1] = WIDE_RIGHT_HALF;
    }
    terminal.DrawCell(model.nX, model.nY, c);
    model.nX += nWidth - 1;
    if (model.nX == SCREEN_COLUMNS) {
        NextRow();
    } else {
        ++model.nX;
    }
}

// Draws text at the cursor: a valid UTF-8 sequence of a printable character
// (a file name's) is one cell, every other byte its own glyph; byte 7 rings
// the bell. With bLines, "\n" starts column 1 of the next row.
void Console::DrawText(const char* s, std::size_t n, bool bLines) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    for (std::size_t i = 0; i < n;) {
        int nLength = 1;
        if (p[i] == 7) {
            terminal.Bell();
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

void Console::Clear() {
    Attach();
    model.Blank();
    model.nX = model.nY = 1;
    bModelled = true;
    terminal.Clear();
    Synced();
}

void Console::GoTo(int x, int y) {
    Attach();
    // A position off the screen is ignored: the cursor stays.
    if (x >= 1 && x <= SCREEN_COLUMNS && y >= 1 && y <= SCREEN_ROWS) {
        model.nX = x;
        model.nY = y;
    }
    // The terminal's cursor follows with the next output or key wait: a mark
    // on the map is then one write, not two.
}

void Console::ClearToEndOfRow() {
    Attach();
    BreakWide(model.nX, model.nY);
    for (int x = model.nX; x <= SCREEN_COLUMNS; ++x) {
        model.cCells[model.nY - 1][x - 1] = U' ';
    }
    terminal.ClearToEndOfRow(model.nX, model.nY);
    Synced();
}

void Console::PutChar(int c) {
    Attach();
    if (c == 7) {
        terminal.Bell();
    } else {
        PutCell(cp437::Glyph(static_cast<unsigned char>(c)));
    }
    Synced();
}

void Console::PutString(const char* s) {
    Attach();
    DrawText(s, strlen(s), false);
    Synced();
}

bool Console::TakeKey(int nTimeoutMs) {
    if (nPendingNext < nPendingCount) {
        return true;
    }
    if (strKeysEnded != nullptr) {
        return false;
    }
    Attach();
    bHoldOutput = false;
    Synced(); // the cursor stands where the key is awaited
    term::KeyBytes& bytes =
        pStandIns != nullptr ? static_cast<term::KeyBytes&>(*pStandIns) : terminal;
    nPendingCount = term::ReadKey(bytes, nTimeoutMs, nPending);
    nPendingNext = 0;
    if (nPendingCount == 0 && nTimeoutMs != 0) {
        // Only a wait says that no key can come; a look leaves that to the
        // wait that follows it, which gives the terminal back.
        strKeysEnded = bytes.EndOfInput();
    }
    return nPendingCount > 0;
}

int Console::GetKey() {
    while (!TakeKey(-1)) {
        if (strKeysEnded != nullptr) {
            return -1;
        }
    }
    return nPending[nPendingNext++];
}

bool Console::IsStdoutScreen() const {
    return pStandIns != nullptr ? pStandIns->IsStdoutScreen() : terminal.IsTerminal(STDOUT_FILENO);
}

// The screen has been cleared on the controlling terminal, which shows it
// still.
bool Console::IsScreenShown() const {
    return pStandIns == nullptr && bModelled && terminal.IsShowing();
}

// Sends what is held for standard output. Also run by the exit guard: it
// makes async-signal-safe calls only, and on a signal it gives standard
// output a second in all (a reader that has stopped would hold the way out
// for ever), in pieces that a pipe with room takes without waiting.
void Console::SendHeld() {
    if (bHeldBusy) {
        return;
    }
    long nDeadlineMs = sys::IsEndingOnSignal() ? NowMs() + SEND_ON_SIGNAL_MS : 0;
    while (nHeldSent < strHeld.size()) {
        std::size_t nPiece = strHeld.size() - nHeldSent;
        if (nDeadlineMs != 0) {
            long nWait = nDeadlineMs - NowMs();
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            if (nWait <= 0 || poll(&p, 1, static_cast<int>(nWait)) <= 0) {
                break; // it took nothing within the bound: the rest is dropped
            }
            nPiece = nPiece < PIPE_BUF ? nPiece : PIPE_BUF;
        }
        ssize_t nDone = write(STDOUT_FILENO, strHeld.data() + nHeldSent, nPiece);
        if (nDone < 0 && errno == EINTR) {
            continue;
        }
        if (nDone <= 0) {
            break; // standard output takes no more: the rest is lost with it
        }
        nHeldSent += static_cast<std::size_t>(nDone);
    }
    nHeldSent = strHeld.size();
}

void Console::SendHeldOfProcess() {
    int nSavedErrno = errno;
    if (pProcessConsole != nullptr) {
        pProcessConsole->SendHeld();
    }
    errno = nSavedErrno;
}

// Standard output that is not the screen (a file, a pipe, or the terminal
// before the screen was cleared): the same characters in UTF-8, with plain
// line ends, and no bell bytes (rung on the terminal with bRingBell). While
// the terminal shows the screen it is held, so that nothing of it can come
// over the screen on the same terminal (through tee).
void Console::WriteStream(const char* s, std::size_t n, bool bRingBell) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    std::string strOut;
    strOut.reserve(n + n / 2);
    for (std::size_t i = 0; i < n;) {
        int nLength = 1;
        char strUtf8[4];
        if (p[i] == 7) {
            if (bRingBell) {
                terminal.Bell();
            }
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
    if (IsScreenShown()) {
        bHeldBusy = 1;
        strHeld += strOut;
        bHeldBusy = 0;
        return;
    }
    SendHeld();
    std::fwrite(strOut.data(), 1, strOut.size(), stdout);
    std::fflush(stdout);
}

// The screen shows standard output's text once it has been cleared on a
// terminal, whatever standard output is; standard output that is not the
// screen gets the text as well.
void Console::WriteStdout(const char* s, std::size_t n) {
    bool bDrawn = IsStdoutOnScreen();
    if (bDrawn) {
        DrawText(s, n, true);
    }
    if (!bDrawn || !IsStdoutScreen()) {
        if (pStandIns != nullptr) {
            pStandIns->WriteStdout(s, n);
        } else {
            WriteStream(s, n, !bDrawn);
        }
    }
    if (bModelled) {
        Synced();
    }
}

void Console::WriteLogLine(const char* s) {
    if (IsStdoutScreen()) {
        return;
    }
    std::string strLine(s);
    strLine += '\n';
    if (pStandIns != nullptr) {
        pStandIns->WriteStdout(strLine.data(), strLine.size());
    } else {
        WriteStream(strLine.data(), strLine.size(), false);
    }
}

StandInConsole::StandInConsole(StandIns& standIns)
    : pConsole(std::make_unique<Console>(standIns)), pBefore(pStandIn) {
    pStandIn = pConsole.get();
}

StandInConsole::~StandInConsole() {
    pStandIn = pBefore;
}

// ---- the conio operations, on the current console ----

void clrscr() {
    Current().Clear();
}

void gotoxy(int x, int y) {
    Current().GoTo(x, y);
}

int wherex() {
    return Current().X();
}

int wherey() {
    return Current().Y();
}

void clreol() {
    Current().ClearToEndOfRow();
}

void putch(int c) {
    Current().PutChar(c);
}

void cputs(const char* s) {
    Current().PutString(s);
}

void HoldOutput() {
    Current().HoldOutput();
}

int _conio_kbhit() {
    return Current().IsKeyWaiting();
}

int getch() {
    return Current().GetKey();
}

void IdleWait() {
    Current().IdleWait();
}

const char* EndOfKeys() {
    return Current().EndOfKeys();
}

void WriteStdout(const char* s, std::size_t n) {
    Current().WriteStdout(s, n);
}

void WriteLogLine(const char* s) {
    Current().WriteLogLine(s);
}

bool IsStdoutOnScreen() {
    return Current().IsStdoutOnScreen();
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
    return Current().Glyph(x, y);
}

int ColumnsAt(const char* s, std::size_t n, int* pnBytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    *pnBytes = 1;
    if (p[0] == 7) {
        return 0;
    }
    char32_t c = cp437::DecodeUtf8(p, n, pnBytes);
    if (c == 0) {
        *pnBytes = 1;
        return 1;
    }
    return Current().Columns(c);
}

} // namespace conio
