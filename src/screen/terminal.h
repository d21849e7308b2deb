// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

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
// Output never waits for the terminal while the program works: what the
// terminal cannot take at once (its reader is slow, or has paused) waits in a
// queue of fixed size and goes when the terminal takes it, at the next
// operation or while a key is awaited. When the queue is full the terminal
// has fallen behind: nothing more is queued, and once it has taken the queue,
// the cells where it differs from the model are drawn again. Only giving the
// terminal back (at the end of the program) waits until it has everything,
// within a bound: a terminal that takes nothing for five seconds is not
// waited for, and on a signal it gets a second in all.
//
// Without a controlling terminal every drawing operation does nothing and the
// keys come from standard input, where each wait for a key takes the next
// byte: nothing there counts as typed ahead.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>

#include "screen/keys.h"
#include "screen/model.h"

namespace term {

class Terminal final : public KeyBytes {
  public:
    // A terminal that draws what the model shows; the model must outlive it. Nothing
    // is opened before Attach.
    explicit Terminal(const conio::ScreenModel& shown) : model(shown) {}
    // Gives the terminal back, as every way out of the program does.
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Opens the controlling terminal the first time it is called, puts it into
    // key-at-a-time mode without echo and arranges for its modes to be given
    // back on every way out, on suspend, and to be taken again on resume.
    // Returns whether there is a controlling terminal. One terminal at a time
    // can be attached in a process.
    bool Attach();
    // Whether the file descriptor is the controlling terminal.
    bool IsTerminal(int fd) const;
    // Whether the terminal takes UTF-8 (also before Attach, and without a
    // terminal); when not, every character outside ASCII shows as one "?".
    bool IsUtf8() const { return bUtf8; }

    // The screen model changed; each call mirrors its change.
    void Clear();                            // every cell blank, cursor at (1, 1)
    void DrawCell(int x, int y, char32_t c); // the cell (x, y) now shows c
    void ClearToEndOfRow(int x, int y);      // cells (x..80, y) are blank
    void ScrollUp();                         // every row moved up one, row 25 blank
    void Bell();
    // The end of a console operation: the terminal's cursor goes to the model's
    // cursor and everything is sent.
    void Sync();

    // One byte of key input, as KeyBytes says. While it waits, a resized or
    // resumed terminal is drawn again. A wait (not a look) that meets the end
    // of input gives the terminal back at once, so that whatever is said about
    // it reaches a terminal in its own modes.
    int ReadByte(int nTimeoutMs) override;
    // "the terminal has closed" or "standard input has ended".
    const char* EndOfInput() const override;

  private:
    // What the model shows, which this terminal draws.
    const conio::ScreenModel& model;

    int fdTerminal = -1; // the controlling terminal, or -1 without one
    bool bTried = false;
    termios fModesFound{};
    termios fModesRaw{};
    // Set and read by the signal handlers as well.
    volatile sig_atomic_t bModesTaken = 0;
    volatile sig_atomic_t bGivenBack = 0;
    bool bCleared = false; // the screen has been cleared: the model is shown
    bool bUtf8 = true;     // the locale's character set is UTF-8
    bool bInputEnded = false;

    int nColumns = conio::SCREEN_COLUMNS; // the terminal's size
    int nRows = conio::SCREEN_ROWS;
    // Model row y shows on terminal row y - nTop. It is 0 unless the terminal
    // has fewer than 25 rows; then the window of its rows follows the cursor.
    int nTop = 0;
    // Where the terminal's cursor stands; 0 when not known (after the last
    // column, or after a character whose width the program does not know).
    int nCursorX = 0, nCursorY = 0;

    // The queue: strOut[nSent, nOut) is still to go to the terminal.
    char strOut[8192];
    std::size_t nOut = 0;
    std::size_t nSent = 0;
    // What the terminal shows once the queue has gone, cell by cell in the
    // model's places (rows in view only).
    conio::ScreenModel shown;
    bool bBehind = false;    // output was dropped: shown lags the model
    bool bRedrawDue = false; // and the whole screen must be drawn again
    bool bBellDue = false;   // and a bell was dropped
    bool bGone = false;      // the terminal takes no more output
    // Set while the queue is being changed, so that the exit guard does not
    // send a queue a signal interrupted half-way.
    volatile sig_atomic_t bQueueBusy = 0;

    bool IsDrawing() const { return fdTerminal >= 0 && !bGivenBack; }
    void WriteAll(const char* s, std::size_t n, long nDeadlineMs);
    bool WritePending();
    void Send();
    void FallBehind();
    void CatchUp();
    void Drain(long nDeadlineMs);
    void Out(const char* s, std::size_t n);
    void Out(const char* s);
    int ShownRows() const;
    bool IsShown(int x, int y) const;
    void MoveTo(int x, int y);
    void Show(int x, int y, char32_t c);
    void BlankShownRow(int y);
    void DrawRow(int y);
    void Redraw();
    void FollowCursor(int y);
    void TakeSize();
    void Service();
    void TakeModes();
    void GiveModes();
    void GiveBack();

    // The signal handlers and the exit guard, which reach the attached
    // terminal.
    static void OnContinue(int nSignal);
    static void OnStop(int nSignal);
    static void GiveBackAttached();
};

} // namespace term
