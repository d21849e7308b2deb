// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The console of an in-process run, as a script drives tolvex: keys come
// from standard input, standard output goes to a file that the test reads,
// and a Failure raised by the run is shown and turned into an exit status
// as main does it.
//
//     consoleio::Outcome o = consoleio::Run([&] { ValidateParameters(s, f); }, "y");
//     EXPECT_EQ(o.nStatus, 1);
//     EXPECT_EQ(o.strOut, "...");
//
// The keys are all there from the start: keys from standard input are a
// script's answers, each taken by the next wait. Standard input stays open
// while the run lasts, so that a wait for a key beyond them waits; after
// WATCHDOG_SECONDS it is closed, and the wait ends the run as an ended
// standard input does, rather than hanging the tests. (A run may also ask
// for its standard input to end behind the keys; an ended standard input
// stays ended for the process, so only a death test may ask for that.)
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "harness/files.h"
#include "messages/failure.h"
#include "messages/writer.h"
#include "screen/console.h"

namespace consoleio {

constexpr int WATCHDOG_SECONDS = 20;

// What a run left: its exit status as main gives it, the Failure it raised,
// everything the user saw on standard output (the Failure shown last, as
// main shows it) and the keys no wait took.
struct Outcome {
    int nStatus = 0;
    std::optional<msg::Failure> failure;
    std::string strOut;
    std::string strKeysLeft;
};

inline const char* FormName(msg::Failure::Form f) {
    switch (f) {
    case msg::Failure::Form::ErrorLine:
        return "error line";
    case msg::Failure::Form::Text:
        return "text";
    case msg::Failure::Form::AtRow:
        return "at row";
    case msg::Failure::Form::Breakdown:
        return "breakdown";
    case msg::Failure::Form::StandardError:
        return "standard error";
    case msg::Failure::Form::Nothing:
        return "nothing";
    }
    return "?";
}

// The form of a run's failure, or "returned".
inline std::string FormOf(const Outcome& o) {
    return o.failure ? FormName(o.failure->fForm) : "returned";
}

// Standard input from a pipe holding the keys, standard output into a file
// (strOutputFile, or one of its own), and a fresh console: a blank screen
// with the cursor at (1, 1), and the program's writer counting from 0.
// Everything is given back at the end.
class Console {
  public:
    explicit Console(const std::string& strKeys, bool bInputEnds = false,
                     const std::string& strOutputFile = "")
        : strOutputPath(strOutputFile.empty() ? dir / "stdout" : strOutputFile) {
        conio::clrscr();
        msg::TheWriter() = msg::PagedWriter();
        EXPECT_EQ(pipe(fdKeys), 0);
        EXPECT_EQ(write(fdKeys[1], strKeys.data(), strKeys.size()),
                  static_cast<ssize_t>(strKeys.size()));
        if (bInputEnds) {
            close(fdKeys[1]);
            fdKeys[1] = -1;
        }
        fdSavedStdin = dup(STDIN_FILENO);
        dup2(fdKeys[0], STDIN_FILENO);
        fflush(stdout);
        fdSavedStdout = dup(STDOUT_FILENO);
        int fd = open(strOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        watchdog = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!ended.wait_for(lock, std::chrono::seconds(WATCHDOG_SECONDS),
                                [this] { return bEnded; }) &&
                fdKeys[1] >= 0) {
                close(fdKeys[1]);
                fdKeys[1] = -1;
            }
        });
    }
    ~Console() { End(); }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Gives standard input and output back; returns what went to standard
    // output, and the keys no wait took in *pstrKeysLeft.
    std::string End(std::string* pstrKeysLeft = nullptr) {
        if (fdSavedStdout < 0) {
            return strOut;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            bEnded = true;
        }
        ended.notify_all();
        watchdog.join();
        fflush(stdout);
        dup2(fdSavedStdout, STDOUT_FILENO);
        close(fdSavedStdout);
        fdSavedStdout = -1;
        dup2(fdSavedStdin, STDIN_FILENO);
        close(fdSavedStdin);
        fcntl(fdKeys[0], F_SETFL, O_NONBLOCK);
        std::string strLeft;
        char c;
        while (read(fdKeys[0], &c, 1) == 1) {
            strLeft += c;
        }
        close(fdKeys[0]);
        if (fdKeys[1] >= 0) {
            close(fdKeys[1]);
        }
        if (pstrKeysLeft != nullptr) {
            *pstrKeysLeft = strLeft;
        }
        strOut = harness::ReadFile(strOutputPath);
        return strOut;
    }

  private:
    harness::TempDir dir;
    std::string strOutputPath;
    int fdKeys[2] = {-1, -1};
    int fdSavedStdin = -1;
    int fdSavedStdout = -1;
    std::string strOut;
    std::mutex mutex;
    std::condition_variable ended;
    bool bEnded = false;
    std::thread watchdog;
};

// Runs body on a fresh console with the keys, as main runs the program: a
// Failure it raises is shown, and gives the exit status.
inline Outcome Run(const std::function<void()>& body, const std::string& strKeys = "",
                   bool bInputEnds = false, const std::string& strOutputFile = "") {
    Outcome o;
    Console console(strKeys, bInputEnds, strOutputFile);
    try {
        body();
    } catch (const msg::Failure& failure) {
        msg::ShowFailure(failure);
        o.failure = failure;
        o.nStatus = failure.nExitStatus;
    }
    o.strOut = console.End(&o.strKeysLeft);
    return o;
}

// The working directory for as long as the object lives.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::string& strPath) {
        char* p = getcwd(nullptr, 0);
        strSaved = p != nullptr ? p : "/";
        free(p);
        EXPECT_EQ(chdir(strPath.c_str()), 0) << strPath;
    }
    ~WorkingDirectory() {
        if (chdir(strSaved.c_str()) != 0) {
            ADD_FAILURE() << "cannot go back to " << strSaved;
        }
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  private:
    std::string strSaved;
};

} // namespace consoleio
