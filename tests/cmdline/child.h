// Running a piece of the program in a child process, as a script would run
// tolvex: no controlling terminal, keys from a pipe on standard input,
// standard output and standard error into files that the test reads. The
// program's own exits (status 1 after a refusal, 0 after a help text) and
// its signals end the child only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messages/failure.h"

namespace child {

inline std::string ReadWhole(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How the child ended: its exit status, or the signal that ended it.
struct Ending {
    int code = -1;
    int signal = 0;
};

inline std::ostream& operator<<(std::ostream& os, const Ending& e) {
    return e.signal ? os << "signal " << e.signal : os << "status " << e.code;
}

class Child {
  public:
    // Starts body in a child whose working directory is strDirectory.
    explicit Child(const std::function<void()>& body, const std::string& strDirectory = ".") {
        strOut_ = TempFile();
        strErr_ = TempFile();
        int fdKeys[2];
        if (pipe(fdKeys) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        fflush(stdout);
        fflush(stderr);
        // Keys typed after the child ended must not end the test.
        signal(SIGPIPE, SIG_IGN);
        pid_ = fork();
        if (pid_ == 0) {
            signal(SIGPIPE, SIG_DFL);
            setsid(); // no controlling terminal: keys come from standard input
            dup2(fdKeys[0], STDIN_FILENO);
            close(fdKeys[0]);
            close(fdKeys[1]);
            int fdOut = open(strOut_.c_str(), O_WRONLY | O_TRUNC);
            int fdErr = open(strErr_.c_str(), O_WRONLY | O_TRUNC);
            dup2(fdOut, STDOUT_FILENO);
            dup2(fdErr, STDERR_FILENO);
            close(fdOut);
            close(fdErr);
            if (chdir(strDirectory.c_str()) != 0) {
                _exit(99);
            }
            try {
                body();
            } catch (const Failure& failure) {
                // As main does with a failure that travels up to it.
                ShowFailure(failure);
                exit(failure.nExitStatus);
            }
            exit(0);
        }
        close(fdKeys[0]);
        fdKeys_ = fdKeys[1];
    }
    ~Child() {
        if (pid_ > 0 && !bEnded_) {
            kill(pid_, SIGKILL);
            Wait();
        }
        CloseKeys();
        unlink(strOut_.c_str());
        unlink(strErr_.c_str());
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits (at most ten seconds) until standard output holds the text.
    bool WaitForOutput(const std::string& strText) {
        for (int i = 0; i < 1000; ++i) {
            if (Out().find(strText) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no \"" << strText << "\" in the output:\n" << Out();
        return false;
    }
    // Types keys, after a short rest so that they come after the program
    // has begun to wait for them (keys typed ahead are thrown away). Keys
    // for a child that has ended are lost, as they would be.
    void Type(const std::string& strKeys) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (write(fdKeys_, strKeys.data(), strKeys.size()) !=
                static_cast<ssize_t>(strKeys.size()) &&
            errno != EPIPE) {
            ADD_FAILURE() << "keys not sent";
        }
    }
    // Ends standard input: a wait for a key then ends the child.
    void CloseKeys() {
        if (fdKeys_ >= 0) {
            close(fdKeys_);
            fdKeys_ = -1;
        }
    }
    void Signal(int nSignal) { kill(pid_, nSignal); }
    pid_t Pid() const { return pid_; }

    // Waits (at most ten seconds) for the child to end.
    Ending Wait() {
        if (!bEnded_) {
            int nStatus = 0;
            for (int i = 0; i < 1000 && waitpid(pid_, &nStatus, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (waitpid(pid_, &nStatus, WNOHANG) == 0) {
                ADD_FAILURE() << "the child did not end; its output:\n" << Out();
                kill(pid_, SIGKILL);
                waitpid(pid_, &nStatus, 0);
            }
            bEnded_ = true;
            if (WIFEXITED(nStatus)) {
                ending_.code = WEXITSTATUS(nStatus);
            } else if (WIFSIGNALED(nStatus)) {
                ending_.signal = WTERMSIG(nStatus);
            }
        }
        return ending_;
    }

    std::string Out() const { return ReadWhole(strOut_); }
    std::string Err() const { return ReadWhole(strErr_); }

  private:
    static std::string TempFile() {
        const char* strTmp = getenv("TMPDIR");
        std::string s = std::string(strTmp && *strTmp ? strTmp : "/tmp") + "/tolvex-child-XXXXXX";
        int fd = mkstemp(s.data());
        if (fd >= 0) {
            close(fd);
        }
        return s;
    }

    pid_t pid_ = -1;
    int fdKeys_ = -1;
    bool bEnded_ = false;
    Ending ending_;
    std::string strOut_, strErr_;
};

// Runs body to its end with no keys at all; the result and its output.
struct Result {
    Ending ending;
    std::string out;
    std::string err;
};

inline Result Run(const std::function<void()>& body, const std::string& strDirectory = ".") {
    Child c(body, strDirectory);
    c.CloseKeys();
    Result r;
    r.ending = c.Wait();
    r.out = c.Out();
    r.err = c.Err();
    return r;
}

// Runs body to its end, pressing a key every tenth of a second, so that
// every "[more]" pause ends.
inline Result RunPressingKeys(const std::function<void()>& body,
                              const std::string& strDirectory = ".") {
    Child c(body, strDirectory);
    Result r;
    for (int i = 0; i < 100; ++i) {
        // Peek at the child's state without reaping it.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(c.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
            break;
        }
        c.Type(" ");
    }
    c.CloseKeys();
    r.ending = c.Wait();
    r.out = c.Out();
    r.err = c.Err();
    return r;
}

// A fresh empty directory, removed with everything in it at the end.
class TempDir {
  public:
    TempDir() {
        const char* strTmp = getenv("TMPDIR");
        path_ = std::string(strTmp && *strTmp ? strTmp : "/tmp") + "/tolvex-test-XXXXXX";
        if (mkdtemp(path_.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
        }
    }
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code e;
        // A test may have taken away the right to write its directories.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, e);
        for (const auto& entry : fs::recursive_directory_iterator(path_, e)) {
            if (entry.is_directory(e) && !entry.is_symlink(e)) {
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, e);
            }
        }
        fs::remove_all(path_, e);
    }
    // The names in the directory, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        std::error_code e;
        for (const auto& entry : std::filesystem::directory_iterator(path_, e)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& strName) const { return path_ + "/" + strName; }

  private:
    std::string path_;
};

} // namespace child
