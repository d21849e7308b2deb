// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "harness/pty.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

// Runs a program for a test, either behind a pseudo-terminal whose output a reader thread feeds
// into a libvterm screen, or on plain pipes in Run. The test's thread sends keys, waits for
// conditions and looks at the screen while the reader, and a second thread when standard output is
// teed, bring in output; one mutex guards what they share, and a condition variable announces
// changes. The longer waits look at the process through /proc and then send a mark through the
// terminal, so that what the program had written is on the screen before it is examined.
extern char** environ;

namespace harness {

using Clock = std::chrono::steady_clock;

// The mark that TakeWritten writes behind the program's output: an
// application program command, which a terminal would ignore.
static const std::string strMark = "\x1b_tolvex-harness-mark\x1b\\";

std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
    if (s.timedOut) {
        return os << "still running at the timeout (killed)";
    }
    if (s.exited) {
        return os << "exited with status " << s.code;
    }
    if (s.signal) {
        return os << "killed by signal " << s.signal << " (" << strsignal(s.signal) << ")";
    }
    return os << "not ended";
}

std::string KeyBytes(Key key) {
    switch (key) {
    case Key::Enter:
        return "\r";
    case Key::Escape:
        return "\x1b";
    case Key::Backspace:
        return "\x7f";
    case Key::Tab:
        return "\t";
    case Key::Up:
        return "\x1b[A";
    case Key::Down:
        return "\x1b[B";
    case Key::Right:
        return "\x1b[C";
    case Key::Left:
        return "\x1b[D";
    case Key::Home:
        return "\x1b[H";
    case Key::End:
        return "\x1b[F";
    case Key::PageUp:
        return "\x1b[5~";
    case Key::PageDown:
        return "\x1b[6~";
    case Key::Insert:
        return "\x1b[2~";
    case Key::Delete:
        return "\x1b[3~";
    case Key::F1:
        return "\x1bOP";
    case Key::F2:
        return "\x1bOQ";
    case Key::F3:
        return "\x1bOR";
    case Key::F4:
        return "\x1bOS";
    case Key::F5:
        return "\x1b[15~";
    case Key::F6:
        return "\x1b[17~";
    case Key::F7:
        return "\x1b[18~";
    case Key::F8:
        return "\x1b[19~";
    case Key::F9:
        return "\x1b[20~";
    case Key::F10:
        return "\x1b[21~";
    case Key::F11:
        return "\x1b[23~";
    case Key::F12:
        return "\x1b[24~";
    case Key::CtrlC:
        return "\x03";
    case Key::CtrlZ:
        return "\x1a";
    }
    // A key without a case gives no bytes, and Send then writes nothing.
    return {};
}

// Picks the length by range: U+2500 lies between 0x800 and 0x10000 and becomes the three bytes E2
// 94 80.
static void AppendUtf8(std::string& s, uint32_t c) {
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The environment of a child: the test's own, with LC_ALL=C.UTF-8 and
// TERM=xterm by default, then the additions. The drives the test's own
// environment names are not passed on: a drive letter is what the test says,
// or /dev/fd<n>.
static std::vector<std::string> ChildEnvironment(const std::vector<std::string>& additions) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).rfind("TOLVEX_DRIVE_", 0) != 0) {
            env.emplace_back(*e);
        }
    }
    // Replaces an entry of the same name. Comparing up to the '=' keeps TERM from removing an
    // entry such as TERMINFO, and an addition without '=' removes the variable and adds nothing.
    auto set = [&env](const std::string& entry) {
        std::string name = entry.substr(0, entry.find('='));
        std::erase_if(env, [&name](const std::string& e) {
            return e.compare(0, name.size(), name) == 0 &&
                   (e.size() == name.size() || e[name.size()] == '=');
        });
        if (entry.find('=') != std::string::npos) {
            env.push_back(entry);
        }
    };
    set("LC_ALL=C.UTF-8");
    set("TERM=xterm");
    for (const auto& a : additions) {
        set(a);
    }
    return env;
}

// The pointers reach into v's own strings, so v must stay alive and unchanged until exec. The
// callers build these arrays before fork, because allocating memory is not async-signal-safe and
// so has no place in the child.
static std::vector<char*> CStrings(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) {
        p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
}

// In the child, after fork: only async-signal-safe calls until exec.
[[noreturn]] static void ChildFail(const char* what) {
    const char* reason = strerror(errno);
    (void)!write(2, "harness: ", 9);
    (void)!write(2, what, strlen(what));
    (void)!write(2, ": ", 2);
    (void)!write(2, reason, strlen(reason));
    (void)!write(2, "\n", 1);
    // Not exit, which would run the test process's exit handlers and flush its copied buffers in
    // the child. The parent sees an ordinary exit with status 127.
    _exit(127);
}

// Runs in the child and does not return: it ends in exec or in ChildFail. The files are opened
// before the change of directory, so their relative names count from the test's directory, while a
// relative argv[0] counts from o.cwd.
static void ChildCommon(const PtyOptions& o, char* const* argv, char* const* envp) {
    // Blocked and ignored signals survive exec. The test process may hold such settings, Run's
    // ignored SIGPIPE among them, so the program is given an empty mask and default actions.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        signal(sig, SIG_DFL);
    }
    if (!o.stdinFile.empty()) {
        int fd = open(o.stdinFile.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) {
            ChildFail(o.stdinFile.c_str());
        }
        close(fd);
    }
    if (!o.stdoutFile.empty()) {
        int fd = open(o.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0) {
            ChildFail(o.stdoutFile.c_str());
        }
        close(fd);
    }
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) {
        ChildFail(o.cwd.c_str());
    }
    if (o.addressSpaceLimit) {
        rlimit r{o.addressSpaceLimit, o.addressSpaceLimit};
        if (setrlimit(RLIMIT_AS, &r) != 0) {
            ChildFail("setrlimit");
        }
    }
    if (o.fileSizeLimit) {
        rlimit r{o.fileSizeLimit, o.fileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &r) != 0) {
            ChildFail("setrlimit");
        }
    }
    // The groups go first: once setuid has given up root, the process may no longer change them.
    if (o.user != 0) {
        if (setgroups(0, nullptr) != 0 || setgid(o.group) != 0 || setuid(o.user) != 0) {
            ChildFail("setuid");
        }
    }
    execve(argv[0], argv, envp);
    ChildFail(argv[0]);
}

// libvterm calls these from within vterm_input_write, which Feed runs with the mutex held. They
// therefore change the Pty's fields without locking; taking the mutex here would deadlock.
struct PtyCallbacks {
    static int Bell(void* user) {
        static_cast<Pty*>(user)->nBells++;
        return 1;
    }
    static int TermProp(VTermProp prop, VTermValue* val, void* user) {
        if (prop == VTERM_PROP_CURSORVISIBLE) {
            static_cast<Pty*>(user)->bCursorVisible = val->boolean;
        }
        return 1;
    }
    static void Output(const char* s, size_t len, void* user) {
        // The terminal's answers to the program's queries.
        (void)!write(static_cast<Pty*>(user)->fdMaster, s, len);
    }
};

static const VTermScreenCallbacks SCREEN_CALLBACKS = {
    nullptr, nullptr, nullptr, PtyCallbacks::TermProp, PtyCallbacks::Bell,
    nullptr, nullptr, nullptr,
};

// Opens the terminal and prepares the screen, forks the program, then starts the threads. A step
// that fails is reported and ends the constructor early, which is why the destructor tests each
// descriptor, thread and pointer before it uses it.
Pty::Pty(std::vector<std::string> argv, PtyOptions options)
    : nColumns(options.columns), nRows(options.rows) {
    // O_NOCTTY keeps the terminal from becoming the test process's own controlling terminal, and
    // O_CLOEXEC keeps the descriptor out of the programs started.
    fdMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fdMaster < 0 || grantpt(fdMaster) != 0 || unlockpt(fdMaster) != 0) {
        ADD_FAILURE() << "cannot open a pseudo-terminal: " << strerror(errno);
        return;
    }
    char name[128];
    if (ptsname_r(fdMaster, name, sizeof name) != 0) {
        ADD_FAILURE() << "ptsname: " << strerror(errno);
        return;
    }
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(nRows);
    ws.ws_col = static_cast<unsigned short>(nColumns);
    ioctl(fdMaster, TIOCSWINSZ, &ws);
    // The harness keeps its own opening of the program's side. Modes, marks and stops go through
    // it, and as long as it is open the reader gets no hang-up when the program ends.
    fdSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fdSlave < 0 || pipe2(fdWakePipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot open " << name << ": " << strerror(errno);
        return;
    }

    pVt = vterm_new(nRows, nColumns);
    vterm_set_utf8(pVt, 1);
    vterm_output_set_callback(pVt, PtyCallbacks::Output, this);
    pScreen = vterm_obtain_screen(pVt);
    vterm_screen_set_callbacks(pScreen, &SCREEN_CALLBACKS, this);
    vterm_screen_reset(pScreen, 1);
    if (!options.screenBefore.empty()) {
        vterm_input_write(pVt, options.screenBefore.data(), options.screenBefore.size());
    }

    std::vector<std::string> env = ChildEnvironment(options.env);
    std::vector<char*> envp = CStrings(env);
    std::vector<char*> args = CStrings(argv);
    int fdTeeOut = -1;
    if (options.stdoutTee) {
        int fdTeePipe[2];
        if (pipe2(fdTeePipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        fdTeeIn = fdTeePipe[0];
        fdTeeOut = fdTeePipe[1];
    }
    pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return;
    }
    if (pid == 0) {
        // Only a session leader without a controlling terminal can take one with TIOCSCTTY.
        if (setsid() < 0) {
            ChildFail("setsid");
        }
        int fd = open(name, O_RDWR); // the session's controlling terminal
        if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) {
            ChildFail(name);
        }
        for (int i = 0; i < 3; ++i) {
            dup2(fd, i);
        }
        if (fd > 2) {
            close(fd);
        }
        // Comes after the loop, which would otherwise put the terminal back on standard output.
        // The copy made by dup2 lacks O_CLOEXEC, so it stays open through exec.
        if (fdTeeOut >= 0 && dup2(fdTeeOut, 1) < 0) {
            ChildFail("dup2");
        }
        ChildCommon(options, args.data(), envp.data());
    }
    bPaused = options.readingPaused;
    reader = std::thread([this] { ReadLoop(); });
    if (fdTeeOut >= 0) {
        close(fdTeeOut); // the program holds the only writing end: its end is the pipe's
        teeReader = std::thread([this] {
            char buffer[4096];
            for (;;) {
                ssize_t n = read(fdTeeIn, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    return;
                }
                {
                    // Held for the append alone: the write to the terminal can block until
                    // ReadLoop drains it, and ReadLoop needs this mutex to go on.
                    std::lock_guard<std::mutex> lock(mutex);
                    strStdout.append(buffer, static_cast<size_t>(n));
                }
                WriteToTerminal(std::string_view(buffer, static_cast<size_t>(n)));
            }
        });
    }
}

// Undoes either kind of stall. The flags change before the byte goes into the wake pipe, so the
// reader, asleep in poll on that pipe, finds bPaused cleared when it wakes.
void Pty::ResumeReading() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        bPaused = false;
        bReaderPaused = false;
        if (bStopped) {
            tcflow(fdSlave, TCOON);
            bStopped = false;
        }
    }
    (void)!write(fdWakePipe[1], "r", 1);
}

// Makes the program's next write block, in one of two ways. Stopped suspends the terminal's output
// with tcflow; otherwise the reader is halted and the terminal's buffer filled. Both set bPaused,
// which makes TakeWritten give up at once instead of waiting for a mark that cannot arrive.
void Pty::StallOutput(Stall fStall) {
    if (fStall == Stall::Stopped) {
        std::lock_guard<std::mutex> lock(mutex);
        if (tcflow(fdSlave, TCOOFF) != 0) {
            ADD_FAILURE() << "tcflow: " << strerror(errno);
        }
        bStopped = true;
        bPaused = true;
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        bPaused = true;
        (void)!write(fdWakePipe[1], "p", 1);
        // Waiting releases the mutex, which ReadLoop needs to set bReaderPaused. Filling before
        // that answer would be in vain, as the reader could still be draining the buffer.
        if (!changed.wait_for(lock, std::chrono::milliseconds(DEFAULT_TIMEOUT_MS),
                              [&] { return bReaderPaused; })) {
            ADD_FAILURE() << "the terminal's reader did not stop";
        }
    }
    // Fills what is left of the buffer behind the program's output.
    int flags = fcntl(fdSlave, F_GETFL);
    // Without this the last write would block the test. The program's side was opened separately
    // in the child, so the program's own descriptors keep their flags.
    fcntl(fdSlave, F_SETFL, flags | O_NONBLOCK);
    const char zeros[4096] = {};
    for (;;) {
        ssize_t n = write(fdSlave, zeros, sizeof zeros);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
    }
    fcntl(fdSlave, F_SETFL, flags);
}

// The order matters. Ending the program ends the pipe, so teeReader can finish, and the reader
// still runs meanwhile to drain what teeReader writes. Descriptors and the screen go only after
// both threads have stopped using them.
Pty::~Pty() {
    if (pid > 0 && !bReaped) {
        kill(pid, SIGKILL);
        Reap(true);
    }
    if (teeReader.joinable()) {
        teeReader.join(); // the program's end has ended the pipe
    }
    if (fdTeeIn >= 0) {
        close(fdTeeIn);
    }
    if (reader.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            bStop = true;
        }
        (void)!write(fdWakePipe[1], "x", 1);
        reader.join();
    }
    for (int fd : {fdMaster, fdSlave, fdWakePipe[0], fdWakePipe[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (pVt) {
        vterm_free(pVt);
    }
}

// How much of the bytes ends with whole UTF-8 characters: the length
// without a character cut off at the end (a lead byte and fewer of its
// continuation bytes than it needs).
static size_t WholeCharacters(const std::string& bytes) {
    size_t n = bytes.size();
    for (size_t back = 1; back <= 4 && back <= n; ++back) {
        unsigned char c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) {
            continue; // a continuation byte: its lead is further back
        }
        // For 'a' E2 94 the lead byte is 2 back but needs 3, so the result is 1 and both bytes
        // wait for the rest. With 80 added, need and back are both 3 and all 4 bytes count.
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? n - back : n;
    }
    // Reached for empty input, or when the last four bytes hold no lead byte: such malformed bytes
    // are passed on, not held back for good.
    return n;
}

// The reader thread's body: moves bytes from the terminal to Feed until it is told to stop or a
// read fails. Each pass copies bPaused under the lock, so a pause takes effect at the next pass,
// and the wake pipe brings that pass about when no output comes.
void Pty::ReadLoop() {
    char buf[4096];
    for (;;) {
        bool paused;
        {
            std::lock_guard<std::mutex> lock(mutex);
            paused = bPaused;
            // The answer that StallOutput waits for: this thread now leaves the terminal unread
            // until a pass finds bPaused cleared.
            bReaderPaused = paused;
        }
        changed.notify_all();
        // While paused only the wake pipe is watched.
        pollfd fds[2] = {{fdMaster, POLLIN, 0}, {fdWakePipe[0], POLLIN, 0}};
        if (poll(paused ? fds + 1 : fds, paused ? 1 : 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (bStop) {
                return;
            }
        }
        if (fds[1].revents & POLLIN) {
            char c;
            (void)!read(fdWakePipe[0], &c, 1); // a resume
        }
        if (paused || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        ssize_t n = read(fdMaster, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        Feed(buf, static_cast<size_t>(n));
    }
}

// The terminal takes in whole characters only: libvterm 0.1.4 mangles a
// UTF-8 character whose bytes come in two writes (it shows U+FFFD in its
// place and again at the next text), and a program's output reaches the
// reader in pieces cut anywhere, the more so on a busy machine.
//
// The marks that TakeWritten writes behind the program's output are taken
// out here: they reach neither the screen nor Output.
void Pty::Feed(const char* bytes, size_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    // Bytes held back last time go in front, so a mark cut in two by the reads is found whole.
    std::string data = strMarkTail;
    data.append(bytes, n);
    strMarkTail.clear();
    // Looks only while a mark is due, so the same bytes from the program at other times pass
    // through.
    for (size_t at; nMarksSeen < nMarksSent && (at = data.find(strMark)) != std::string::npos;) {
        data.erase(at, strMark.size());
        ++nMarksSeen;
    }
    if (nMarksSeen < nMarksSent) {
        // Hold back an end that may be the start of a mark.
        for (size_t keep = std::min(data.size(), strMark.size() - 1); keep > 0; --keep) {
            // Tries the longest end first: of 'ab' ESC '_t' the last three bytes are kept for the
            // next read and 'ab' goes on.
            if (data.compare(data.size() - keep, keep, strMark, 0, keep) == 0) {
                strMarkTail = data.substr(data.size() - keep);
                data.resize(data.size() - keep);
                break;
            }
        }
    }
    if (!data.empty()) {
        // strOutput gets the bytes at once, while the screen gets a character only when its last
        // byte is in.
        strOutput += data;
        strUnfed += data;
        size_t whole = WholeCharacters(strUnfed);
        vterm_input_write(pVt, strUnfed.data(), whole);
        strUnfed.erase(0, whole);
        // Counts only calls that passed something on, so a read that held a mark alone does not
        // look like drawing to WaitForQuiet.
        ++nGeneration;
    }
    changed.notify_all();
}

// The caller holds the mutex. Rows count from 1, and a row off the screen gives an empty string.
// Trailing blanks are cut, so a test cannot tell them from cells never written.
std::string Pty::RowLocked(int row) {
    std::string s;
    if (row < 1 || row > nRows) {
        return s;
    }
    for (int col = 0; col < nColumns; ++col) {
        VTermScreenCell cell;
        if (!vterm_screen_get_cell(pScreen, VTermPos{row - 1, col}, &cell)) {
            continue;
        }
        if (cell.chars[0] == 0) {
            s += ' ';
        } else {
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) {
                AppendUtf8(s, cell.chars[i]);
            }
        }
        // A wide character fills two cells, and the second is skipped. Places in the string are
        // then no longer screen columns; Cell looks up by column.
        if (cell.width == 2) {
            ++col;
        }
    }
    // On a blank row the search gives npos, and npos + 1 is 0, so everything is erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// For callers that hold the mutex, such as WaitUntil on a timeout: the mutex is not recursive, so
// calling Dump there would deadlock.
std::string Pty::DumpLocked() {
    std::ostringstream os;
    VTermPos cur;
    vterm_state_get_cursorpos(vterm_obtain_state(pVt), &cur);
    os << "screen (" << nColumns << "x" << nRows << "), cursor at column " << cur.col + 1
       << ", row " << cur.row + 1 << ":\n";
    for (int r = 1; r <= nRows; ++r) {
        char num[16];
        snprintf(num, sizeof num, "%2d|", r);
        os << num << RowLocked(r) << "\n";
    }
    return os.str();
}

std::string Pty::Dump() {
    std::lock_guard<std::mutex> lock(mutex);
    return DumpLocked();
}

std::string Pty::Row(int row) {
    std::lock_guard<std::mutex> lock(mutex);
    return RowLocked(row);
}

std::string Pty::Screen() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string s;
    for (int r = 1; r <= nRows; ++r) {
        s += RowLocked(r) + "\n";
    }
    return s;
}

// Gives the cell's first code point, without combining characters. A position off the screen reads
// as a space, so a wrong one shows up as a blank and not as a failure.
char32_t Pty::Cell(int column, int row) {
    std::lock_guard<std::mutex> lock(mutex);
    VTermScreenCell cell;
    if (column < 1 || column > nColumns || row < 1 || row > nRows ||
        !vterm_screen_get_cell(pScreen, VTermPos{row - 1, column - 1}, &cell) ||
        cell.chars[0] == 0) {
        return U' ';
    }
    return static_cast<char32_t>(cell.chars[0]);
}

std::pair<int, int> Pty::Cursor() {
    std::lock_guard<std::mutex> lock(mutex);
    VTermPos cur;
    vterm_state_get_cursorpos(vterm_obtain_state(pVt), &cur);
    return {cur.col + 1, cur.row + 1};
}

bool Pty::CursorVisible() {
    std::lock_guard<std::mutex> lock(mutex);
    return bCursorVisible;
}

int Pty::Bells() {
    std::lock_guard<std::mutex> lock(mutex);
    return nBells;
}

std::string Pty::Output() {
    std::lock_guard<std::mutex> lock(mutex);
    return strOutput;
}

std::string Pty::Stdout() {
    std::lock_guard<std::mutex> lock(mutex);
    return strStdout;
}

// Runs test with the mutex held, so test may use RowLocked but not Row. The wait releases the
// mutex between tries, and a notice from the reader starts the next one.
bool Pty::WaitUntil(int timeoutMs, const std::string& what, const std::function<bool()>& test) {
    std::unique_lock<std::mutex> lock(mutex);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!test()) {
        if (changed.wait_until(lock, deadline) == std::cv_status::timeout && !test()) {
            ADD_FAILURE() << "timed out after " << timeoutMs << " ms waiting for " << what << "\n"
                          << DumpLocked();
            return false;
        }
    }
    return true;
}

bool Pty::WaitForText(std::string_view text, int timeoutMs) {
    return WaitUntil(timeoutMs, "\"" + std::string(text) + "\" on the screen", [&] {
        for (int r = 1; r <= nRows; ++r) {
            if (RowLocked(r).find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

bool Pty::WaitForTextOnRow(int row, std::string_view text, int timeoutMs) {
    return WaitUntil(timeoutMs, "\"" + std::string(text) + "\" on row " + std::to_string(row),
                     [&] { return RowLocked(row).find(text) != std::string::npos; });
}

// Whether the process sleeps in a system call that waits for input.
static bool IsReading(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    if (!(f >> nr)) {
        return false; // "running", or the process has gone
    }
    // poll and select have no call number on some architectures, where the C library uses ppoll
    // and pselect6.
    const long waits[] = {
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_select
        SYS_select,
#endif
        SYS_ppoll,  SYS_pselect6, SYS_read,
    };
    for (long w : waits) {
        if (nr == w) {
            return true;
        }
    }
    return false;
}

// Whether the process is stopped (by SIGSTOP, or a terminal's stop).
static bool IsStopped(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = stat.rfind(") "); // the name in parentheses may hold anything
    return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'T';
}

// Whether the process sleeps in a write (to a file that takes nothing more
// for now, a FIFO that nobody reads).
static bool IsWriting(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    return (f >> nr) && (nr == SYS_write || nr == SYS_writev || nr == SYS_pwrite64);
}

// Works in rounds: the program must be asleep or gone, its output must have reached the screen,
// and then the screen must show no change. A change starts a new round, as the program may have
// gone on, and one deadline covers all rounds.
void Pty::WaitForQuiet(int quietMs, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A pause in the output on a busy machine is not the end of a
        // drawing: the program must wait for input, or have ended.
        for (int nSeen = 0; nSeen < 2 && Running();) { // twice in a row, as WaitUntilReading
            nSeen = IsReading(pid) || IsWriting(pid) || IsStopped(pid) ? nSeen + 1 : 0;
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "the program neither waited for input nor ended within "
                              << timeoutMs << " ms\n"
                              << Dump();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        if (!TakeWritten(deadline)) {
            ADD_FAILURE() << "the terminal did not take the program's output within " << timeoutMs
                          << " ms\n"
                          << Dump();
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        unsigned long before = nGeneration;
        changed.wait_for(lock, std::chrono::milliseconds(quietMs));
        // nGeneration moves only when Feed passes bytes on, so other wake-ups of the condition do
        // not count as a change.
        if (nGeneration == before) {
            return;
        }
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the screen still changed after " << timeoutMs << " ms\n"
                          << DumpLocked();
            return;
        }
    }
}

// Writes to the harness's side, so the program gets the bytes as typed keys, subject to the
// terminal's modes. One write may take only a part, hence the loop.
void Pty::Send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fdMaster, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ADD_FAILURE() << "cannot write to the terminal: " << strerror(errno);
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Stricter than WaitForQuiet: a program that has ended, stopped or blocked in a write is not
// reading. An end is reported at once, the others at the deadline.
bool Pty::WaitUntilReading(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int nSeen = 0;
    while (nSeen < 2) { // twice in a row: not a passing look for keys
        if (!Running()) {
            ADD_FAILURE() << "the program ended instead of reading\n" << Dump();
            return false;
        }
        nSeen = IsReading(pid) ? nSeen + 1 : 0;
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the program did not wait for input within " << timeoutMs << " ms\n"
                          << Dump();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return true;
}

void Pty::AnswerKey(std::string_view bytes) {
    if (WaitUntilReading()) {
        Send(bytes);
    }
}

void Pty::SendKey(Key key) {
    Send(KeyBytes(key));
}

void Pty::Signal(int sig) {
    // Once reaped, the process ID may belong to another process.
    if (pid > 0 && !bReaped) {
        kill(pid, sig);
    }
}

// Whether a signal waits to be taken by the process (sent to it or to its
// whole group).
static bool SignalPending(pid_t pid, int sig) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    // The masks in the file are hexadecimal with signal n at bit n - 1: signal 28 is 0x8000000.
    const unsigned long long bit = 1ull << (sig - 1);
    for (std::string line; std::getline(f, line);) {
        if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
            std::stoull(line.substr(7), nullptr, 16) & bit) {
            return true;
        }
    }
    return false;
}

void Pty::Resize(int columns, int rows) {
    ResizeTerminal(columns, rows);
    // The program has taken the signal before the harness looks at what it
    // does about it (a wait for a quiet screen must not find the program
    // still asleep from before).
    auto deadline = Clock::now() + std::chrono::milliseconds(DEFAULT_TIMEOUT_MS);
    // Running also ends the loop when the program dies before it takes the signal.
    while (Running() && SignalPending(pid, SIGWINCH)) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the program did not take SIGWINCH\n" << Dump();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Pty::ResizeTerminal(int columns, int rows) {
    // Screen and kernel change size under one lock, so the reader cannot feed output drawn for the
    // new size into a screen of the old one.
    std::lock_guard<std::mutex> lock(mutex);
    nColumns = columns;
    nRows = rows;
    vterm_set_size(pVt, rows, columns);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(columns);
    ioctl(fdMaster, TIOCSWINSZ, &ws);
}

// Collects the exit status once and keeps it in nWaitStatus, so later calls answer from bReaped.
// Without block it returns false at once while the program still runs.
bool Pty::Reap(bool block) {
    if (bReaped) {
        return true;
    }
    for (;;) {
        pid_t r = waitpid(pid, &nWaitStatus, block ? 0 : WNOHANG);
        if (r == pid) {
            bReaped = true;
            return true;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

// Reaps the program as a side effect when it has ended; Wait then finds the kept status.
bool Pty::Running() {
    return pid > 0 && !Reap(false);
}

// What the program wrote may still be on its way to the reader (the kernel
// hands a pty's output on later, from a worker of its own): a mark written
// behind it comes after all of it, and once the reader has come to the mark
// everything before it is on the screen. While the terminal takes nothing,
// nothing can be waited for: false at once.
bool Pty::TakeWritten(Clock::time_point deadline) {
    unsigned long target;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (bPaused || fdSlave < 0 || !reader.joinable()) {
            return false;
        }
        // Counted before the mark is written, so Feed already looks for it when its first byte
        // arrives.
        target = ++nMarksSent;
    }
    // Without blocking: a terminal that takes nothing more fails the wait at
    // its deadline.
    int flags = fcntl(fdSlave, F_GETFL);
    fcntl(fdSlave, F_SETFL, flags | O_NONBLOCK);
    size_t done = 0;
    while (done < strMark.size() && Clock::now() < deadline) {
        ssize_t n = write(fdSlave, strMark.data() + done, strMark.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        } else {
            // Waits 10 ms at most, so that the loop keeps looking at the deadline.
            pollfd ready = {fdSlave, POLLOUT, 0};
            poll(&ready, 1, 10);
        }
    }
    fcntl(fdSlave, F_SETFL, flags);
    if (done < strMark.size()) {
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return nMarksSeen >= target; });
}

// Returns with the program's last output on the screen, unless reading is paused or a failure was
// reported. A program that was not started gives an empty status; one that overruns is killed and
// fails the test.
ExitStatus Pty::Wait(int timeoutMs) {
    ExitStatus s;
    if (pid <= 0) {
        return s;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Reap(false)) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the program did not end within " << timeoutMs << " ms\n" << Dump();
            kill(pid, SIGKILL);
            Reap(true);
            s.timedOut = true;
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Comes before the mark, which must stand behind what teeReader still writes.
    if (teeReader.joinable()) {
        teeReader.join(); // everything that came through standard output is on the terminal
    }
    bool paused;
    {
        std::lock_guard<std::mutex> lock(mutex);
        paused = bPaused;
    }
    if (!paused && !TakeWritten(Clock::now() + std::chrono::milliseconds(timeoutMs))) {
        ADD_FAILURE() << "the terminal did not take the program's last output within " << timeoutMs
                      << " ms\n"
                      << Dump();
    }
    if (WIFEXITED(nWaitStatus)) {
        s.exited = true;
        s.code = WEXITSTATUS(nWaitStatus);
    } else if (WIFSIGNALED(nWaitStatus)) {
        s.signal = WTERMSIG(nWaitStatus);
    }
    return s;
}

// Asks through the harness's own descriptor, so it does not depend on the program still running.
termios Pty::Modes() {
    termios t{};
    if (tcgetattr(fdSlave, &t) != 0) {
        ADD_FAILURE() << "tcgetattr: " << strerror(errno);
    }
    return t;
}

void Pty::SetModes(const termios& modes) {
    if (tcsetattr(fdSlave, TCSANOW, &modes) != 0) {
        ADD_FAILURE() << "tcsetattr: " << strerror(errno);
    }
}

// Written on the program's side, the bytes take the path of the program's own output. They must go
// in one write, and a partial one is a failure.
void Pty::WriteToTerminal(std::string_view bytes) {
    if (write(fdSlave, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ADD_FAILURE() << "cannot write to the terminal: " << strerror(errno);
    }
}

// Runs the program on three pipes and no terminal, feeding input while it collects both outputs.
// One poll loop serves all three, because a program blocked on a full pipe would not get to the
// others.
RunResult Run(std::vector<std::string> argv, std::string_view input, PtyOptions options,
              int timeoutMs) {
    RunResult result;
    int fdInPipe[2], fdOutPipe[2], fdErrPipe[2];
    if (pipe2(fdInPipe, O_CLOEXEC) || pipe2(fdOutPipe, O_CLOEXEC) || pipe2(fdErrPipe, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    std::vector<std::string> env = ChildEnvironment(options.env);
    std::vector<char*> envp = CStrings(env);
    std::vector<char*> args = CStrings(argv);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return result;
    }
    if (pid == 0) {
        setsid(); // a new session without a controlling terminal
        dup2(fdInPipe[0], 0);
        dup2(fdOutPipe[1], 1);
        dup2(fdErrPipe[1], 2);
        ChildCommon(options, args.data(), envp.data());
    }
    close(fdInPipe[0]);
    // If the harness kept these writing ends open, the outputs would never reach their end.
    close(fdOutPipe[1]);
    close(fdErrPipe[1]);
    // A full input pipe must not block the loop, which has to go on emptying the outputs.
    fcntl(fdInPipe[1], F_SETFL, O_NONBLOCK);
    // A program that ends without reading its input then makes write fail with EPIPE instead of
    // ending the test process. The setting stays after Run returns.
    signal(SIGPIPE, SIG_IGN);

    size_t sent = 0;
    int fdIn = fdInPipe[1];
    if (input.empty()) {
        close(fdIn);
        fdIn = -1;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool outOpen = true, errOpen = true;
    // Goes on until both outputs are closed, not until the program exits, so a child of its own
    // that keeps them open holds up the loop.
    while (outOpen || errOpen) {
        pollfd fds[3] = {{fdOutPipe[0], static_cast<short>(outOpen ? POLLIN : 0), 0},
                         {fdErrPipe[0], static_cast<short>(errOpen ? POLLIN : 0), 0},
                         {fdIn, POLLOUT, 0}};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) {
            ADD_FAILURE() << "the program did not end within " << timeoutMs << " ms";
            kill(pid, SIGKILL);
            result.status.timedOut = true;
            break;
        }
        if (poll(fds, 3, left) < 0 && errno != EINTR) {
            break;
        }
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            // Events beyond POLLIN count too: after a hang-up, read first gives what is left in
            // the pipe and then 0.
            if (fds[i].revents) {
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    (i == 0 ? outOpen : errOpen) = false;
                }
            }
        }
        if (fdIn >= 0 && fds[2].revents) {
            ssize_t n = write(fdIn, input.data() + sent, input.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            }
            // Closing tells the program that its input is over; an error such as EPIPE closes it
            // early with the rest unsent.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
                close(fdIn);
                fdIn = -1;
            }
        }
    }
    if (fdIn >= 0) {
        close(fdIn);
    }
    close(fdOutPipe[0]);
    close(fdErrPipe[0]);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    // A run killed above keeps timedOut alone, whatever ws says of its end.
    if (!result.status.timedOut) {
        if (WIFEXITED(ws)) {
            result.status.exited = true;
            result.status.code = WEXITSTATUS(ws);
        } else if (WIFSIGNALED(ws)) {
            result.status.signal = WTERMSIG(ws);
        }
    }
    return result;
}

} // namespace harness
