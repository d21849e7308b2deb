// The console's screen model: 80x25 cells and one cursor, the truth of what
// the screen shows. Every change is handed to the terminal mirror at once,
// and so is the cursor at the end of each operation. Keys come from the
// terminal layer (or a test's stand-ins), one key's codes at a time.
#include "screen/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "screen/cp437.h"
#include "screen/keys.h"
#include "screen/standins.h"
#include "screen/terminal.h"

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
    char32_t Glyph(int x, int y) const { return model.Glyph(x, y); }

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

    void Attach();
    void NextRow();
    void PutCell(char32_t c);
    void DrawText(const char* s, std::size_t n, bool bLines);
    void Synced();
    bool TakeKey(int nTimeoutMs);
    bool IsStdoutScreen() const;
    void WriteStream(const char* s, std::size_t n);
};

namespace {

// The console a stand-in console has put in place of the process's own, if
// any (the one pointer the conio operations go through).
Console* pStandIn = nullptr;

// The process's own console, made at the first operation. It is never
// destroyed: the exit guards still give its terminal back after main has
// returned, from what its model shows.
Console& ProcessConsole() {
    static Console* pConsole = new Console();
    return *pConsole;
}

Console& Current() {
    return pStandIn != nullptr ? *pStandIn : ProcessConsole();
}

} // namespace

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
    if (pStandIns == nullptr) {
        terminal.Attach();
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
// column 1 of the next row at once, scrolling from row 25.
void Console::PutCell(char32_t c) {
    model.cCells[model.nY - 1][model.nX - 1] = c;
    terminal.DrawCell(model.nX, model.nY, c);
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

// Standard output that is not the screen (a file, a pipe, or the terminal
// before the screen was cleared): the same characters in UTF-8, with plain
// line ends, and no bell bytes.
void Console::WriteStream(const char* s, std::size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    std::string strOut;
    strOut.reserve(n + n / 2);
    for (std::size_t i = 0; i < n;) {
        int nLength = 1;
        char strUtf8[4];
        if (p[i] == 7) {
            terminal.Bell();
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

void Console::WriteStdout(const char* s, std::size_t n) {
    if (bModelled && IsStdoutScreen()) {
        DrawText(s, n, true);
    } else if (pStandIns != nullptr) {
        pStandIns->WriteStdout(s, n);
    } else {
        WriteStream(s, n);
    }
    if (bModelled) {
        Synced();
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

} // namespace conio
