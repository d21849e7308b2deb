// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "common.h"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bench {

// Runs a program on a pseudo-terminal, drains its output and reaps it, with clocks, paths and
// environments to go with that. StartOnSimulatedDrive takes the time, forks through ForkOnTerminal
// and execs in the child. The parent reads fdMaster to its end before it calls Wait, because a
// child blocked on a full terminal would never exit. Failures in the helpers that give up end in
// Die, which prints errno, so no other call may change errno before it.
void Die(const std::string& strWhat) {
    fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, strWhat.c_str(),
            strerror(errno));
    exit(1);
}

double NowS() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Microseconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

std::string AbsolutePath(const char* strPath) {
    // With a null buffer realpath allocates the result, so it is copied and then freed here.
    char* strRealPath = realpath(strPath, nullptr);
    if (strRealPath == nullptr) {
        Die(strPath);
    }
    std::string strAbsolute = strRealPath;
    free(strRealPath);
    return strAbsolute;
}

std::string ScratchDir() {
    std::string strTemplate = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                              "/" + program_invocation_short_name + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so strTemplate becomes the directory's real
    // name.
    if (mkdtemp(strTemplate.data()) == nullptr) {
        Die(strTemplate);
    }
    return strTemplate;
}

std::vector<std::string> DriveEnvironment(const std::string& strDrive) {
    std::vector<std::string> env = {"TOLVEX_DRIVE_A=" + strDrive, "LC_ALL=C.UTF-8"};
    for (char** p = environ; *p != nullptr; ++p) {
        // rfind from position 0 matches only a prefix, so inherited drive names are dropped.
        if (std::string(*p).rfind("TOLVEX_DRIVE_", 0) != 0) {
            env.emplace_back(*p);
        }
    }
    return env;
}

// The pointers borrow from strings, which must outlive them and stay unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

pid_t ForkOnTerminal(int* pfdMaster) {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 25;
    pid_t pid = forkpty(pfdMaster, nullptr, nullptr, &ws);
    if (pid < 0) {
        Die("forkpty");
    }
    return pid;
}

Child StartOnSimulatedDrive(const std::string& strProgram, const std::vector<std::string>& args,
                            const std::string& strDir, const std::string& strSetUp) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(strProgram.c_str()));
    for (const std::string& s : args) {
        argv.push_back(const_cast<char*>(s.c_str()));
    }
    argv.push_back(nullptr);

    Child child;
    child.dStartS = NowS();
    child.pid = ForkOnTerminal(&child.fdMaster);
    if (child.pid == 0) {
        if (chdir(strDir.c_str()) != 0) {
            // _exit leaves the stdio buffers copied from the parent unflushed, so their text is
            // not printed twice.
            _exit(126);
        }
        setenv("TOLVEX_DRIVE_A", ("sim:" + strSetUp).c_str(), 1);
        execv(strProgram.c_str(), argv.data());
        _exit(127);
    }
    return child;
}

bool ReadSome(int fdMaster, std::size_t nAtMost, std::size_t* pnBytes) {
    char buffer[TERMINAL_READ_BYTES];
    ssize_t n = read(fdMaster, buffer, std::min(nAtMost, sizeof buffer));
    if (n > 0) {
        *pnBytes += static_cast<std::size_t>(n);
        return true;
    }
    // An interrupted read returns true so that the caller tries again; nAtMost 0 reads 0 bytes and
    // returns false, like an end.
    return n < 0 && errno == EINTR; // EIO once the program and its terminal are gone
}

std::size_t ReadToEnd(int fdMaster) {
    std::size_t nBytes = 0;
    while (ReadSome(fdMaster, TERMINAL_READ_BYTES, &nBytes)) {
    }
    return nBytes;
}

int Wait(pid_t pid, rusage* pUsage) {
    int nStatus = 0;
    while (wait4(pid, &nStatus, 0, pUsage) != pid) {
        if (errno != EINTR) {
            Die("wait4");
        }
    }
    // This is the raw status, to be taken apart with WIFEXITED and WEXITSTATUS: exit(2) gives 512,
    // not 2.
    return nStatus;
}

} // namespace bench
