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

extern char** environ;

namespace harness {

using Clock = std::chrono::steady_clock;

// The mark that TakeWritten writes behind the program's output: an
// application program command, which a terminal would ignore.
static const std::string kMark = "\x1b_tolvex-harness-mark\x1b\\";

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
    return {};
}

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
    _exit(127);
}

static void ChildCommon(const PtyOptions& o, char* const* argv, char* const* envp) {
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
    if (o.user != 0) {
        if (setgroups(0, nullptr) != 0 || setgid(o.group) != 0 || setuid(o.user) != 0) {
            ChildFail("setuid");
        }
    }
    execve(argv[0], argv, envp);
    ChildFail(argv[0]);
}

struct PtyCallbacks {
    static int Bell(void* user) {
        static_cast<Pty*>(user)->bells_++;
        return 1;
    }
    static int TermProp(VTermProp prop, VTermValue* val, void* user) {
        if (prop == VTERM_PROP_CURSORVISIBLE) {
            static_cast<Pty*>(user)->cursorVisible_ = val->boolean;
        }
        return 1;
    }
    static void Output(const char* s, size_t len, void* user) {
        // The terminal's answers to the program's queries.
        (void)!write(static_cast<Pty*>(user)->master_, s, len);
    }
};

static const VTermScreenCallbacks kScreenCallbacks = {
    nullptr, nullptr, nullptr, PtyCallbacks::TermProp, PtyCallbacks::Bell,
    nullptr, nullptr, nullptr,
};

Pty::Pty(std::vector<std::string> argv, PtyOptions options)
    : columns_(options.columns), rows_(options.rows) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        ADD_FAILURE() << "cannot open a pseudo-terminal: " << strerror(errno);
        return;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        ADD_FAILURE() << "ptsname: " << strerror(errno);
        return;
    }
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows_);
    ws.ws_col = static_cast<unsigned short>(columns_);
    ioctl(master_, TIOCSWINSZ, &ws);
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0 || pipe2(wakePipe_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot open " << name << ": " << strerror(errno);
        return;
    }

    vt_ = vterm_new(rows_, columns_);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, PtyCallbacks::Output, this);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
    vterm_screen_reset(screen_, 1);
    if (!options.screenBefore.empty()) {
        vterm_input_write(vt_, options.screenBefore.data(), options.screenBefore.size());
    }

    std::vector<std::string> env = ChildEnvironment(options.env);
    std::vector<char*> envp = CStrings(env);
    std::vector<char*> args = CStrings(argv);
    pid_ = fork();
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return;
    }
    if (pid_ == 0) {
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
        ChildCommon(options, args.data(), envp.data());
    }
    paused_ = options.readingPaused;
    reader_ = std::thread([this] { ReadLoop(); });
}

void Pty::ResumeReading() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
        bReaderPaused = false;
        if (bStopped) {
            tcflow(slave_, TCOON);
            bStopped = false;
        }
    }
    (void)!write(wakePipe_[1], "r", 1);
}

void Pty::StallOutput(Stall fStall) {
    if (fStall == Stall::Stopped) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tcflow(slave_, TCOOFF) != 0) {
            ADD_FAILURE() << "tcflow: " << strerror(errno);
        }
        bStopped = true;
        paused_ = true;
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        paused_ = true;
        (void)!write(wakePipe_[1], "p", 1);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(DEFAULT_TIMEOUT_MS),
                               [&] { return bReaderPaused; })) {
            ADD_FAILURE() << "the terminal's reader did not stop";
        }
    }
    // Fills what is left of the buffer behind the program's output.
    int flags = fcntl(slave_, F_GETFL);
    fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
    const char zeros[4096] = {};
    for (;;) {
        ssize_t n = write(slave_, zeros, sizeof zeros);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
    }
    fcntl(slave_, F_SETFL, flags);
}

Pty::~Pty() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        Reap(true);
    }
    if (reader_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        (void)!write(wakePipe_[1], "x", 1);
        reader_.join();
    }
    for (int fd : {master_, slave_, wakePipe_[0], wakePipe_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (vt_) {
        vterm_free(vt_);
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
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? n - back : n;
    }
    return n;
}

void Pty::ReadLoop() {
    char buf[4096];
    for (;;) {
        bool paused;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            paused = paused_;
            bReaderPaused = paused;
        }
        changed_.notify_all();
        // While paused only the wake pipe is watched.
        pollfd fds[2] = {{master_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (poll(paused ? fds + 1 : fds, paused ? 1 : 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                return;
            }
        }
        if (fds[1].revents & POLLIN) {
            char c;
            (void)!read(wakePipe_[0], &c, 1); // a resume
        }
        if (paused || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        ssize_t n = read(master_, buf, sizeof buf);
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
    std::lock_guard<std::mutex> lock(mutex_);
    std::string data = markTail_;
    data.append(bytes, n);
    markTail_.clear();
    for (size_t at; marksSeen_ < marksSent_ && (at = data.find(kMark)) != std::string::npos;) {
        data.erase(at, kMark.size());
        ++marksSeen_;
    }
    if (marksSeen_ < marksSent_) {
        // Hold back an end that may be the start of a mark.
        for (size_t keep = std::min(data.size(), kMark.size() - 1); keep > 0; --keep) {
            if (data.compare(data.size() - keep, keep, kMark, 0, keep) == 0) {
                markTail_ = data.substr(data.size() - keep);
                data.resize(data.size() - keep);
                break;
            }
        }
    }
    if (!data.empty()) {
        output_ += data;
        unfed_ += data;
        size_t whole = WholeCharacters(unfed_);
        vterm_input_write(vt_, unfed_.data(), whole);
        unfed_.erase(0, whole);
        ++generation_;
    }
    changed_.notify_all();
}

std::string Pty::RowLocked(int row) {
    std::string s;
    if (row < 1 || row > rows_) {
        return s;
    }
    for (int col = 0; col < columns_; ++col) {
        VTermScreenCell cell;
        if (!vterm_screen_get_cell(screen_, VTermPos{row - 1, col}, &cell)) {
            continue;
        }
        if (cell.chars[0] == 0) {
            s += ' ';
        } else {
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) {
                AppendUtf8(s, cell.chars[i]);
            }
        }
        if (cell.width == 2) {
            ++col;
        }
    }
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

std::string Pty::DumpLocked() {
    std::ostringstream os;
    VTermPos cur;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cur);
    os << "screen (" << columns_ << "x" << rows_ << "), cursor at column " << cur.col + 1
       << ", row " << cur.row + 1 << ":\n";
    for (int r = 1; r <= rows_; ++r) {
        char num[16];
        snprintf(num, sizeof num, "%2d|", r);
        os << num << RowLocked(r) << "\n";
    }
    return os.str();
}

std::string Pty::Dump() {
    std::lock_guard<std::mutex> lock(mutex_);
    return DumpLocked();
}

std::string Pty::Row(int row) {
    std::lock_guard<std::mutex> lock(mutex_);
    return RowLocked(row);
}

std::string Pty::Screen() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (int r = 1; r <= rows_; ++r) {
        s += RowLocked(r) + "\n";
    }
    return s;
}

char32_t Pty::Cell(int column, int row) {
    std::lock_guard<std::mutex> lock(mutex_);
    VTermScreenCell cell;
    if (column < 1 || column > columns_ || row < 1 || row > rows_ ||
        !vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell) ||
        cell.chars[0] == 0) {
        return U' ';
    }
    return static_cast<char32_t>(cell.chars[0]);
}

std::pair<int, int> Pty::Cursor() {
    std::lock_guard<std::mutex> lock(mutex_);
    VTermPos cur;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cur);
    return {cur.col + 1, cur.row + 1};
}

bool Pty::CursorVisible() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cursorVisible_;
}

int Pty::Bells() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bells_;
}

std::string Pty::Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

bool Pty::WaitUntil(int timeoutMs, const std::string& what, const std::function<bool()>& test) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!test()) {
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !test()) {
            ADD_FAILURE() << "timed out after " << timeoutMs << " ms waiting for " << what << "\n"
                          << DumpLocked();
            return false;
        }
    }
    return true;
}

bool Pty::WaitForText(std::string_view text, int timeoutMs) {
    return WaitUntil(timeoutMs, "\"" + std::string(text) + "\" on the screen", [&] {
        for (int r = 1; r <= rows_; ++r) {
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

void Pty::WaitForQuiet(int quietMs, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A pause in the output on a busy machine is not the end of a
        // drawing: the program must wait for input, or have ended.
        for (int nSeen = 0; nSeen < 2 && Running();) { // twice in a row, as WaitUntilReading
            nSeen = IsReading(pid_) || IsWriting(pid_) || IsStopped(pid_) ? nSeen + 1 : 0;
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
        std::unique_lock<std::mutex> lock(mutex_);
        unsigned long before = generation_;
        changed_.wait_for(lock, std::chrono::milliseconds(quietMs));
        if (generation_ == before) {
            return;
        }
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the screen still changed after " << timeoutMs << " ms\n"
                          << DumpLocked();
            return;
        }
    }
}

void Pty::Send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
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

bool Pty::WaitUntilReading(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int nSeen = 0;
    while (nSeen < 2) { // twice in a row: not a passing look for keys
        if (!Running()) {
            ADD_FAILURE() << "the program ended instead of reading\n" << Dump();
            return false;
        }
        nSeen = IsReading(pid_) ? nSeen + 1 : 0;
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
    if (pid_ > 0 && !reaped_) {
        kill(pid_, sig);
    }
}

// Whether a signal waits to be taken by the process (sent to it or to its
// whole group).
static bool SignalPending(pid_t pid, int sig) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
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
    while (Running() && SignalPending(pid_, SIGWINCH)) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the program did not take SIGWINCH\n" << Dump();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Pty::ResizeTerminal(int columns, int rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    columns_ = columns;
    rows_ = rows;
    vterm_set_size(vt_, rows, columns);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(columns);
    ioctl(master_, TIOCSWINSZ, &ws);
}

bool Pty::Reap(bool block) {
    if (reaped_) {
        return true;
    }
    for (;;) {
        pid_t r = waitpid(pid_, &waitStatus_, block ? 0 : WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return true;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

bool Pty::Running() {
    return pid_ > 0 && !Reap(false);
}

// What the program wrote may still be on its way to the reader (the kernel
// hands a pty's output on later, from a worker of its own): a mark written
// behind it comes after all of it, and once the reader has come to the mark
// everything before it is on the screen. While the terminal takes nothing,
// nothing can be waited for: false at once.
bool Pty::TakeWritten(Clock::time_point deadline) {
    unsigned long target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (paused_ || slave_ < 0 || !reader_.joinable()) {
            return false;
        }
        target = ++marksSent_;
    }
    // Without blocking: a terminal that takes nothing more fails the wait at
    // its deadline.
    int flags = fcntl(slave_, F_GETFL);
    fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
    size_t done = 0;
    while (done < kMark.size() && Clock::now() < deadline) {
        ssize_t n = write(slave_, kMark.data() + done, kMark.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        } else {
            pollfd ready = {slave_, POLLOUT, 0};
            poll(&ready, 1, 10);
        }
    }
    fcntl(slave_, F_SETFL, flags);
    if (done < kMark.size()) {
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return marksSeen_ >= target; });
}

ExitStatus Pty::Wait(int timeoutMs) {
    ExitStatus s;
    if (pid_ <= 0) {
        return s;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Reap(false)) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the program did not end within " << timeoutMs << " ms\n" << Dump();
            kill(pid_, SIGKILL);
            Reap(true);
            s.timedOut = true;
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool paused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused = paused_;
    }
    if (!paused && !TakeWritten(Clock::now() + std::chrono::milliseconds(timeoutMs))) {
        ADD_FAILURE() << "the terminal did not take the program's last output within " << timeoutMs
                      << " ms\n"
                      << Dump();
    }
    if (WIFEXITED(waitStatus_)) {
        s.exited = true;
        s.code = WEXITSTATUS(waitStatus_);
    } else if (WIFSIGNALED(waitStatus_)) {
        s.signal = WTERMSIG(waitStatus_);
    }
    return s;
}

termios Pty::Modes() {
    termios t{};
    if (tcgetattr(slave_, &t) != 0) {
        ADD_FAILURE() << "tcgetattr: " << strerror(errno);
    }
    return t;
}

void Pty::SetModes(const termios& modes) {
    if (tcsetattr(slave_, TCSANOW, &modes) != 0) {
        ADD_FAILURE() << "tcsetattr: " << strerror(errno);
    }
}

void Pty::WriteToTerminal(std::string_view bytes) {
    if (write(slave_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ADD_FAILURE() << "cannot write to the terminal: " << strerror(errno);
    }
}

RunResult Run(std::vector<std::string> argv, std::string_view input, PtyOptions options,
              int timeoutMs) {
    RunResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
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
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        ChildCommon(options, args.data(), envp.data());
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);

    size_t sent = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[3] = {{out[0], static_cast<short>(outOpen ? POLLIN : 0), 0},
                         {err[0], static_cast<short>(errOpen ? POLLIN : 0), 0},
                         {inFd, POLLOUT, 0}};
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
            if (fds[i].revents) {
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    (i == 0 ? outOpen : errOpen) = false;
                }
            }
        }
        if (inFd >= 0 && fds[2].revents) {
            ssize_t n = write(inFd, input.data() + sent, input.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            }
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) {
        close(inFd);
    }
    close(out[0]);
    close(err[0]);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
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
