// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The pseudo-terminal harness of the end-to-end tests.
//
// A Pty starts a program in a new session whose controlling terminal is a
// fresh pseudo-terminal (80x25 unless told otherwise) and feeds everything the
// program writes there into libvterm, a real terminal emulator, so that a test
// sees the screen exactly as a terminal would show it. A background thread
// reads the terminal all the time, so the program never blocks on a full pty.
//
//     harness::Pty p({TOLVEX_PATH, "a:", "x.dsk"},
//                    {.cwd = dir, .env = harness::SimulatedDrives(dir / "drive.conf")});
//     ASSERT_TRUE(p.WaitForText("F I N I S H E D"));
//     EXPECT_EQ(p.Row(1), "Tol-Vex ...");
//     p.WaitUntilReading();   // the question waits for its key now
//     p.SendKey(harness::Key::Enter);
//     EXPECT_EQ(p.Wait().code, 0);
//
// A key wait that first throws away keys typed ahead takes its key only when
// the key comes after the throwing away: WaitUntilReading (or AnswerKey) waits
// for that moment.
//
// Every wait is bounded. A wait that times out fails the current test with a
// dump of the screen (through ADD_FAILURE) and returns false, so
// ASSERT_TRUE(p.WaitForText(...)) also stops the test there. Rows and columns
// are 1-based, as the program counts them.
//
// harness::Run starts a program with no controlling terminal at all (as in a
// script or CI job), with its standard input from a string, and collects its
// standard output and standard error.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/files.h"

struct VTerm;
struct VTermScreen;

namespace harness {

// How a program ended.
struct ExitStatus {
    bool exited = false;   // it returned from main or called exit
    int code = -1;         // its exit status when exited, else -1
    int signal = 0;        // the signal that killed it, else 0
    bool timedOut = false; // it did not end in time and was killed by the harness
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& s);

struct PtyOptions {
    int columns = 80;
    int rows = 25;
    std::string cwd;              // working directory; empty: the test's own
    std::vector<std::string> env; // "NAME=value" added to (or replacing in) the
                                  // test's environment; "NAME" alone removes it.
                                  // LC_ALL=C.UTF-8 is set unless replaced here;
                                  // the test's own TOLVEX_DRIVE_* never pass.
    std::string stdinFile;        // standard input from this file instead of the pty
    std::string stdoutFile;       // standard output to this file (created or emptied)
    bool stdoutTee = false;       // standard output a pipe, whose reader keeps what
                                  // comes (Pty::Stdout) and shows it on the terminal,
                                  // as `program | tee FILE` does
    rlim_t addressSpaceLimit = 0; // RLIMIT_AS in bytes for the program; 0: none
    rlim_t fileSizeLimit = 0;     // RLIMIT_FSIZE in bytes for the program; 0: none
    uid_t user = 0;               // the user and group the program runs as, with no
    gid_t group = 0;              // other groups (from root); 0: the test's own
    std::string screenBefore;     // bytes the terminal shows before the program
                                  // starts, as left by an earlier command
    bool readingPaused = false;   // the terminal takes nothing the program writes
                                  // until ResumeReading (a stalled terminal)
};

// Keys a user can press, sent as an xterm sends them.
enum class Key {
    Enter,
    Escape,
    Backspace,
    Tab,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    CtrlC,
    CtrlZ,
};
// The bytes a terminal sends for a key.
std::string KeyBytes(Key key);

// How a terminal stops taking what the program writes.
enum class Stall {
    Unread,  // nobody reads it any more, and its buffer is full
    Stopped, // stopped, as XOFF (Ctrl-S) stops it
};

// Long enough for a loaded machine: a wait ends as soon as its condition holds.
constexpr int DEFAULT_TIMEOUT_MS = 60000;

class Pty {
  public:
    Pty(std::vector<std::string> argv, PtyOptions options = {});
    ~Pty(); // kills the program if it still runs
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Waits until the text stands anywhere on the screen (within one row).
    bool WaitForText(std::string_view text, int timeoutMs = DEFAULT_TIMEOUT_MS);
    // Waits until the text stands on the given row.
    bool WaitForTextOnRow(int row, std::string_view text, int timeoutMs = DEFAULT_TIMEOUT_MS);
    // Waits until the program has drawn what it draws before it waits for
    // something: it waits for input (as WaitUntilReading sees it) or for a
    // write to end, is stopped, or has ended; everything it wrote is on the
    // screen, and the screen has not changed for quietMs.
    void WaitForQuiet(int quietMs = 200, int timeoutMs = DEFAULT_TIMEOUT_MS);

    // One row as UTF-8, trailing blanks removed.
    std::string Row(int row);
    // The character in one cell (U+0020 when blank).
    char32_t Cell(int column, int row);
    // The whole screen, one line per row, trailing blanks removed.
    std::string Screen();
    // The terminal's cursor (column, row).
    std::pair<int, int> Cursor();
    bool CursorVisible();
    // How often the program rang the bell.
    int Bells();
    // Every byte the program wrote to the terminal so far.
    std::string Output();
    // With stdoutTee: what came through standard output (all of it once Wait
    // has returned).
    std::string Stdout();

    // Waits until the program waits for input (it sleeps in a poll or read
    // system call), so that a key sent next comes during its key wait and is
    // not taken for a key typed ahead.
    bool WaitUntilReading(int timeoutMs = DEFAULT_TIMEOUT_MS);
    // Sends bytes, as typed. SendKey sends a key; AnswerKey first waits until
    // the program reads.
    void Send(std::string_view bytes);
    void AnswerKey(std::string_view bytes);
    void AnswerKey(Key key) { AnswerKey(KeyBytes(key)); }
    void SendKey(Key key);
    void Signal(int sig);
    // Changes the terminal's size, as a user resizing the window (the
    // program gets SIGWINCH; this returns once it has taken it).
    void Resize(int columns, int rows);
    // A terminal started with readingPaused, or stalled, takes the program's output
    // from now.
    void ResumeReading();
    // The terminal takes nothing more that the program writes, from now on
    // (a write of the program that does not wait gets EAGAIN). An Unread
    // terminal's buffer is filled with NUL bytes, which no terminal shows;
    // a Stopped one is stopped as tcflow(TCOOFF) stops it. Wait then reports
    // the end without waiting for the output.
    void StallOutput(Stall fStall);

    // Waits for the program to end; a program still running after the timeout
    // fails the test, is killed and reported with timedOut set. After it
    // ended, the screen holds everything it wrote.
    ExitStatus Wait(int timeoutMs = DEFAULT_TIMEOUT_MS);
    bool Running();
    pid_t Pid() const { return pid; }

    // The terminal's modes now (also after the program ended).
    termios Modes();
    // Sets the terminal's modes, as a shell does while the program is stopped.
    void SetModes(const termios& modes);
    // Writes to the terminal as another program on it would (a shell's
    // messages while the program is stopped).
    void WriteToTerminal(std::string_view bytes);

    // The screen with row numbers and the cursor, for failure messages.
    std::string Dump();

  private:
    void ReadLoop();
    void Feed(const char* bytes, size_t n);
    std::string RowLocked(int row);
    std::string DumpLocked();
    bool WaitUntil(int timeoutMs, const std::string& what, const std::function<bool()>& test);
    bool Reap(bool block);
    void ResizeTerminal(int columns, int rows);
    // Waits until everything the program wrote so far is on the screen (false
    // after the deadline, or at once while the terminal takes nothing).
    bool TakeWritten(std::chrono::steady_clock::time_point deadline);

    int fdMaster = -1;
    int fdSlave = -1; // kept open so the modes can be read after the program ends
    pid_t pid = -1;
    bool bReaped = false;
    int nWaitStatus = 0;
    int nColumns;
    int nRows;

    std::mutex mutex;
    std::condition_variable changed;
    VTerm* pVt = nullptr;
    VTermScreen* pScreen = nullptr;
    std::string strOutput;
    std::string strUnfed;          // the start of a character whose other bytes are still to come
    unsigned long nGeneration = 0; // counts chunks of output
    int nBells = 0;
    bool bCursorVisible = true;
    bool bStop = false;
    bool bPaused = false;
    bool bReaderPaused = false;   // the reader has seen bPaused and reads nothing
    bool bStopped = false;        // the terminal is stopped (StallOutput)
    unsigned long nMarksSent = 0; // the marks written behind the program's output
    unsigned long nMarksSeen = 0; // and those the reader has come to
    std::string strMarkTail;      // output held back: it may be the start of a mark
    int fdWakePipe[2] = {-1, -1};
    std::thread reader;
    int fdTeeIn = -1;      // with stdoutTee: the reading end of standard output's pipe
    std::string strStdout; // and what came through it
    std::thread teeReader;

    friend struct PtyCallbacks;
};

// A program run without any controlling terminal.
struct RunResult {
    ExitStatus status;
    std::string out; // its standard output
    std::string err; // its standard error
};
RunResult Run(std::vector<std::string> argv, std::string_view input = {}, PtyOptions options = {},
              int timeoutMs = DEFAULT_TIMEOUT_MS);

} // namespace harness
