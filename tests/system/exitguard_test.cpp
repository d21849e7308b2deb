// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The exit guards in a process of their own: for every signal whose default
// action ends the program, sent by another process or raised by a fault of
// the program itself, the restore actions run (the terminal's modes, the
// drive's settings), the temporary file goes, and the program still dies of
// that signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/files.h"
#include "system/exitguard.h"

namespace {

// How the signal comes.
enum class Cause {
    Sent,  // by another process, while the program waits
    Fault, // by the program itself: a bad address, a division by zero, ...
};

struct Case {
    int nSignal;
    Cause fCause = Cause::Sent;
};

int fdReport = -1; // the pipe the child's restore actions write to

void RestoreTerminal() {
    (void)!write(fdReport, "T", 1);
}
void RestoreDrive() {
    (void)!write(fdReport, "D", 1);
}

volatile int nZero = 0;
volatile int nOne = 1;
int* volatile pNowhere = nullptr;

// The sanitizers would catch the bad address and the division first.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void Fault(int nSignal) {
    switch (nSignal) {
    case SIGSEGV:
        *pNowhere = 1;
        break;
    case SIGFPE:
        nZero = nOne / nZero;
        break;
    case SIGILL:
        __builtin_trap();
    case SIGBUS: {
        // A page of a file that holds nothing.
        FILE* f = tmpfile();
        auto* p =
            static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fileno(f), 0));
        nZero = p[0];
        break;
    }
    case SIGABRT:
        abort();
    case SIGTRAP:
        __asm__ volatile("int3");
        break;
    default:
        raise(nSignal);
    }
    _exit(99); // the fault did not end the program
}

// The child: guards installed as main installs them, two restore actions
// and a file to remove; then it waits for the signal, or makes the fault.
[[noreturn]] void Child(const Case& c, const std::string& strFile, int fdReady) {
    // What was there before the guards is the default, also under a
    // sanitizer; no core file is left.
    signal(c.nSignal, SIG_DFL);
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    sys::InstallExitGuards();
    sys::AddRestoreHook(RestoreDrive);
    sys::AddRestoreHook(RestoreTerminal);
    sys::SetFileToRemove(strFile.c_str());
    sys::SetSignalLine("what the signal leaves", true);
    (void)!write(fdReady, "R", 1);
    if (c.fCause == Cause::Fault) {
        Fault(c.nSignal);
    }
    for (;;) {
        pause();
    }
}

std::string ReadAll(int fd) {
    std::string s;
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

TEST(ExitGuards, EverySignalThatEndsTheProgramRunsThemAndStillEndsIt) {
    std::vector<Case> cases;
    for (int nSignal :
         {SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1,   SIGUSR2,  SIGALRM,
          SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGXCPU, SIGSTKFLT, SIGRTMIN, SIGRTMIN + 5,
          SIGRTMAX,  SIGSEGV, SIGBUS, SIGFPE,  SIGILL,  SIGABRT,   SIGTRAP,  SIGSYS}) {
        cases.push_back({.nSignal = nSignal});
    }
    for (int nSignal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) {
        cases.push_back({.nSignal = nSignal, .fCause = Cause::Fault});
    }
    harness::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.nSignal)) +
                     (c.fCause == Cause::Fault ? ", by a fault" : ", sent"));
        const std::string strFile = dir / "pop.dsk.tmp";
        harness::WriteFile(strFile, "a new image not yet in place");
        int fdReportPipe[2], fdReadyPipe[2], fdErrorsPipe[2];
        ASSERT_EQ(pipe(fdReportPipe), 0);
        ASSERT_EQ(pipe(fdReadyPipe), 0);
        ASSERT_EQ(pipe(fdErrorsPipe), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fdReportPipe[0]);
            close(fdReadyPipe[0]);
            close(fdErrorsPipe[0]);
            // Standard output is the report: the line comes after the
            // restore actions.
            dup2(fdReportPipe[1], STDOUT_FILENO);
            dup2(fdErrorsPipe[1], STDERR_FILENO);
            close(fdErrorsPipe[1]);
            fdReport = fdReportPipe[1];
            Child(c, strFile, fdReadyPipe[1]);
        }
        close(fdReportPipe[1]);
        close(fdReadyPipe[1]);
        close(fdErrorsPipe[1]);
        char cReady = 0;
        EXPECT_EQ(read(fdReadyPipe[0], &cReady, 1), 1);
        if (c.fCause == Cause::Sent) {
            kill(pid, c.nSignal);
        }
        int nStatus = 0;
        ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == c.nSignal)
            << (WIFEXITED(nStatus) ? "exited with " + std::to_string(WEXITSTATUS(nStatus))
                                   : "died of " + std::to_string(WTERMSIG(nStatus)));
        EXPECT_EQ(ReadAll(fdReportPipe[0]), "TDwhat the signal leaves\n")
            << "the restore actions, last added first, once; then the line";
        // A sanitizer reports a crash after it.
        EXPECT_EQ(ReadAll(fdErrorsPipe[0]).rfind("what the signal leaves\n", 0), 0u);
        EXPECT_NE(access(strFile.c_str(), F_OK), 0) << "the temporary file is left";
        close(fdReportPipe[0]);
        close(fdReadyPipe[0]);
        close(fdErrorsPipe[0]);
        unlink(strFile.c_str());
    }
}

// The line where its files take nothing: a standard output whose reader
// has gone, a terminal that takes no output; the program still ends by its
// signal, soon. A normal exit writes no line.
TEST(ExitGuards, TheSignalLineNeverKeepsTheSignalFromEndingTheProgram) {
    enum class Out { ReaderGone, Full, NormalExit };
    for (Out fOut : {Out::ReaderGone, Out::Full, Out::NormalExit}) {
        SCOPED_TRACE(static_cast<int>(fOut));
        int out[2], fdErrorsPipe[2], fdReadyPipe[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(fdErrorsPipe), 0);
        ASSERT_EQ(pipe(fdReadyPipe), 0);
        if (fOut == Out::Full) {
            // A pipe that nobody reads, filled up.
            ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
            std::string strFill(4096, 'x');
            while (write(out[1], strFill.data(), strFill.size()) > 0) {
            }
            ASSERT_EQ(fcntl(out[1], F_SETFL, 0), 0);
        }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGTERM, SIG_DFL);
            signal(SIGPIPE, SIG_DFL);
            dup2(out[1], STDOUT_FILENO);
            dup2(fdErrorsPipe[1], STDERR_FILENO);
            close(out[0]);
            close(fdErrorsPipe[0]);
            close(fdReadyPipe[0]);
            sys::InstallExitGuards();
            sys::SetSignalLine("what the signal leaves", true);
            if (fOut == Out::NormalExit) {
                exit(0);
            }
            (void)!write(fdReadyPipe[1], "R", 1);
            for (;;) {
                pause();
            }
        }
        close(out[1]);
        close(fdErrorsPipe[1]);
        close(fdReadyPipe[1]);
        if (fOut == Out::ReaderGone) {
            close(out[0]);
        }
        char cReady = 0;
        if (fOut != Out::NormalExit) {
            EXPECT_EQ(read(fdReadyPipe[0], &cReady, 1), 1);
            kill(pid, SIGTERM);
        }
        int nStatus = 0;
        ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
        if (fOut == Out::NormalExit) {
            EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
            EXPECT_EQ(ReadAll(fdErrorsPipe[0]), "");
            EXPECT_EQ(ReadAll(out[0]), "");
        } else {
            EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGTERM) << nStatus;
            EXPECT_EQ(ReadAll(fdErrorsPipe[0]), "what the signal leaves\n");
        }
        if (fOut != Out::ReaderGone) {
            close(out[0]);
        }
        close(fdErrorsPipe[0]);
        close(fdReadyPipe[0]);
    }
}

// A signal ignored when the program started (nohup) stays ignored, and
// SIGXFSZ is ignored, so that a file-size limit is a write that fails.
TEST(ExitGuards, KeepWhatIsIgnored) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGHUP, SIG_IGN);
        sys::InstallExitGuards();
        raise(SIGHUP);
        raise(SIGXFSZ);
        _exit(7);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 7) << nStatus;
}

} // namespace
