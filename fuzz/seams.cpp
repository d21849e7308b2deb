#include "seams.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "messages/failure.h"

namespace {

const unsigned char* pNextKey = nullptr;
std::size_t nKeysLeft = 0;
bool bEndlessKeys = false;
int nArrived = -1;             // the key that has arrived and waits to be read
bool bScanCodeFollows = false; // the last key read was 0: its scan code is next

std::string strStdout;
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

// The next key typed, or -1 when the keyboard has no more.
int TypeKey() {
    if (bEndlessKeys) {
        return 'x';
    }
    if (nKeysLeft == 0) {
        return -1;
    }
    --nKeysLeft;
    return *pNextKey++;
}

// A wait for a key that can never come ends the run, as an ended standard
// input does.
[[noreturn]] void NoMoreKeys() {
    throw Failure::StandardError("\ntolvex: standard input has ended while a key was awaited\n");
}

} // namespace

// The console's key and output operations, under the names the linker's
// --wrap gives them (those of conio::_conio_kbhit, getch, IdleWait and
// WriteStdout) in the targets linked so.
extern "C" {

int __wrap__ZN5conio12_conio_kbhitEv() {
    return nArrived >= 0;
}

int __wrap__ZN5conio5getchEv() {
    if (nArrived < 0) {
        nArrived = TypeKey();
        if (nArrived < 0) {
            NoMoreKeys();
        }
    }
    int c = nArrived;
    nArrived = -1;
    if (bScanCodeFollows) {
        bScanCodeFollows = false;
    } else if (c == 0) {
        // A key without a character: its scan code is there at once.
        bScanCodeFollows = true;
        nArrived = TypeKey();
        if (nArrived < 0) {
            nArrived = 0x3B; // F1
        }
    }
    return c;
}

void __wrap__ZN5conio8IdleWaitEv() {
    if (nArrived < 0) {
        nArrived = TypeKey();
        if (nArrived < 0) {
            NoMoreKeys();
        }
    }
}

void __wrap__ZN5conio11WriteStdoutEPKcm(const char* s, std::size_t n) {
    strStdout.append(s, n);
}

} // extern "C"

namespace fuzz {

int RunCatchingFailure(const std::function<void()>& run) {
    try {
        run();
    } catch (const Failure& failure) {
        return failure.nExitStatus;
    }
    return -1;
}

void SetKeys(const unsigned char* pKeys, std::size_t nKeys, bool bEndless) {
    pNextKey = pKeys;
    nKeysLeft = nKeys;
    bEndlessKeys = bEndless;
    nArrived = -1;
    bScanCodeFollows = false;
}

const std::string& CapturedStdout() {
    return strStdout;
}

void ClearStdout() {
    strStdout.clear();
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
