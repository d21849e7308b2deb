// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "seams.h"

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "messages/failure.h"
#include "screen/standins.h"
#include "system/exitguard.h"

namespace {

std::string strRemovePath;

int RemoveEntry(const char* strPath, const struct stat*, int nType, struct FTW*) {
    if (nType == FTW_DP) {
        rmdir(strPath);
        return 0;
    }
    unlink(strPath);
    return 0;
}

// Read-only directories first become writable, so that their entries go.
int OpenUp(const char* strPath, const struct stat* pStat, int nType, struct FTW*) {
    if (nType == FTW_D) {
        chmod(strPath, (pStat->st_mode & 07777) | S_IRWXU);
    }
    return 0;
}

void RemoveTree() {
    if (!strRemovePath.empty()) {
        nftw(strRemovePath.c_str(), OpenUp, 16, FTW_PHYS);
        nftw(strRemovePath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

// The program's exit guards, installed once before the first run, with
// libFuzzer's own SIGALRM handler given back: it is how libFuzzer times an
// input (-timeout), and the guards, which take every signal that ends the
// program, would otherwise end the whole fuzzing run at its first tick.
void InstallGuardsKeepingTheFuzzersAlarm() {
    static bool bInstalled = false;
    if (bInstalled) {
        return;
    }
    bInstalled = true;
    struct sigaction fuzzersAlarm {};
    sigaction(SIGALRM, nullptr, &fuzzersAlarm);
    sys::InstallExitGuards();
    sigaction(SIGALRM, &fuzzersAlarm, nullptr);
}

// The keyboard and standard output of a fuzz run, and the console on them.
std::optional<conio::ScriptedStandIns> script;
std::optional<conio::StandInConsole> console;

} // namespace

namespace fuzz {

int RunCatchingFailure(const std::function<void()>& run) {
    InstallGuardsKeepingTheFuzzersAlarm();
    try {
        run();
    } catch (const msg::Failure& failure) {
        return failure.nExitStatus;
    }
    return -1;
}

void SetKeys(const unsigned char* pKeys, std::size_t nKeys, bool bEndless) {
    InstallGuardsKeepingTheFuzzersAlarm();
    console.reset();
    script.emplace(nKeys > 0 ? std::string(reinterpret_cast<const char*>(pKeys), nKeys) : "");
    if (bEndless) {
        script->TypeForEver('x');
    }
    console.emplace(*script);
}

const std::string& CapturedStdout() {
    static const std::string strNothing;
    return script ? script->Stdout() : strNothing;
}

void ClearStdout() {
    if (script) {
        script->Stdout().clear();
    }
}

void Fail(const char* strWhat, const std::string& strDetail) {
    fprintf(stderr, "\nfuzz: %s\n%s\n", strWhat, strDetail.c_str());
    abort();
}

void RemoveOnExit(const std::string& strPath) {
    strRemovePath = strPath;
    atexit(RemoveTree);
}

void LeaveTerminal() {
    // Fails only for a process group leader, which a fuzzer started from a
    // script or by ctest is not.
    setsid();
}

} // namespace fuzz
