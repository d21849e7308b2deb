// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// screen_bench: whether a slow terminal holds up the drive. Runs whole read
// passes of tolvex on a simulated drive that keeps real time (its clock is
// the wall clock, so a request that comes late waits for its sector to come
// round again, as on a real drive), with its screen on an 80x25
// pseudo-terminal read by this process in three ways: all the time, with a
// pause of 3 s half a second into the pass, and at 2.5 KB/s. From the drive's request
// log it prints, for each reader, the gaps between one request's end and the
// next one's start (the program's time between requests: its own work, the
// screen, the log line), how many exceed 1 ms, the pass's wall time and what
// the terminal got.
//
//   screen_bench TOLVEX [--rpm R] [--runs N]
//
// R: the simulated drive's speed (default 12000, forty times a real
//    drive's, so that a pass takes about 3 s and sends its screen faster than
//    the 2.5 KB/s reader takes it, and more than a pty holds during the
//    pause). N: runs of each reader (default 1); the figures are of the run
//    with the largest gap.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace {

// How the terminal's reader takes what the program sends.
struct Reader {
    const char* strName;
    double dPauseAtS = -1; // when the pause begins, from the start
    double dPauseForS = 0; // how long it lasts
    double dBytesPerS = 0; // a rate limit, or 0 for none
};

const Reader READERS[] = {
    {.strName = "reads all the time"},
    {.strName = "pauses 3 s", .dPauseAtS = 0.5, .dPauseForS = 3.0},
    {.strName = "reads 2.5 KB/s", .dBytesPerS = 2500},
};

struct Result {
    std::vector<double> gapsMs; // between consecutive requests
    double dPassS = 0;          // the first request's start to the last one's end
    double dWallS = 0;          // the whole process
    std::size_t nTerminalBytes = 0;
    int nStatus = 0;
};

// Reads the terminal until the program and its terminal are gone.
std::size_t ReadTerminal(int fdMaster, const Reader& reader, double dStart) {
    std::size_t nBytes = 0;
    for (;;) {
        double dNow = bench::NowS() - dStart;
        if (reader.dPauseAtS >= 0 && dNow >= reader.dPauseAtS &&
            dNow < reader.dPauseAtS + reader.dPauseForS) {
            usleep(static_cast<useconds_t>((reader.dPauseAtS + reader.dPauseForS - dNow) * 1e6));
            continue;
        }
        std::size_t nWant = bench::TERMINAL_READ_BYTES;
        if (reader.dBytesPerS > 0) {
            // Ten reads a second, each of a tenth of the rate, on schedule.
            double dDue = static_cast<double>(nBytes) / reader.dBytesPerS;
            if (dDue > dNow) {
                usleep(static_cast<useconds_t>((dDue - dNow) * 1e6));
            }
            nWant = static_cast<std::size_t>(reader.dBytesPerS / 10);
        }
        if (!bench::ReadSome(fdMaster, nWant, &nBytes)) {
            return nBytes;
        }
    }
}

Result RunOnce(const std::string& strProgram, const std::string& strDir, double dRpm,
               const Reader& reader) {
    const std::string strSetUp = strDir + "/drive.conf", strLog = strDir + "/requests.log";
    unlink((strDir + "/read.dsk").c_str());
    unlink(strLog.c_str());
    FILE* f = fopen(strSetUp.c_str(), "w");
    if (f == nullptr) {
        bench::Die(strSetUp);
    }
    // The gap after each sector keeps its share of the slot (1 ms at 300 rpm).
    fprintf(f, "real-time\nrpm %g\ngap-ms %g\nlog %s\n", dRpm, 300 / dRpm, strLog.c_str());
    fclose(f);

    bench::Child child =
        bench::StartOnSimulatedDrive(strProgram, {"a:", "read.dsk"}, strDir, strSetUp);
    Result result;
    result.nTerminalBytes = ReadTerminal(child.fdMaster, reader, child.dStartS);
    result.nStatus = bench::Wait(child.pid, nullptr);
    result.dWallS = bench::NowS() - child.dStartS;
    close(child.fdMaster);

    FILE* pLog = fopen(strLog.c_str(), "r");
    if (pLog == nullptr) {
        return result; // the run failed before its first request
    }
    char strLine[512];
    long long nLastEndUs = -1, nFirstStartUs = -1;
    while (fgets(strLine, sizeof strLine, pLog) != nullptr) {
        const char* p = strstr(strLine, "wall_us=");
        long long nStartUs = 0, nEndUs = 0;
        if (p == nullptr || sscanf(p, "wall_us=%lld-%lld", &nStartUs, &nEndUs) != 2) {
            continue;
        }
        if (nLastEndUs >= 0) {
            result.gapsMs.push_back(static_cast<double>(nStartUs - nLastEndUs) / 1e3);
        } else {
            nFirstStartUs = nStartUs;
        }
        nLastEndUs = nEndUs;
    }
    fclose(pLog);
    result.dPassS = static_cast<double>(nLastEndUs - nFirstStartUs) / 1e6;
    return result;
}

void Usage() {
    fputs("usage: screen_bench TOLVEX [--rpm R] [--runs N]\n", stderr);
    exit(2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
    }
    const std::string strProgram = bench::AbsolutePath(argv[1]); // it runs in another directory
    std::string strRpm = "12000";
    int nRuns = 1;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--rpm") == 0 && i + 1 < argc) {
            strRpm = argv[++i];
        } else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            nRuns = atoi(argv[++i]);
        } else {
            Usage();
        }
    }
    if (nRuns < 1) {
        Usage();
    }
    char* pEnd = nullptr;
    double dRpm = strtod(strRpm.c_str(), &pEnd);
    if (*pEnd != '\0' || !(dRpm >= 300 && dRpm <= 100000)) {
        Usage();
    }
    const std::string strDir = bench::ScratchDir();

    printf("tolvex reading from a simulated drive in real time at %s rpm, its screen on an 80x25 "
           "pty; gaps between one request's end and the next one's start (the worst of %d "
           "run%s)\n",
           strRpm.c_str(), nRuns, nRuns == 1 ? "" : "s");
    printf("%-20s %9s %9s %9s %9s %10s %9s %9s %10s\n", "terminal's reader", "requests", "median",
           "99th %", "largest", "over 1 ms", "pass s", "wall s", "terminal");
    for (const Reader& reader : READERS) {
        Result worst;
        double dWorstMs = -1;
        for (int n = 0; n < nRuns; ++n) {
            Result result = RunOnce(strProgram, strDir, dRpm, reader);
            if (!WIFEXITED(result.nStatus) || WEXITSTATUS(result.nStatus) != 0) {
                fprintf(stderr, "screen_bench: the pass failed (status 0x%x)\n", result.nStatus);
                return 1;
            }
            double dLargest = *std::max_element(result.gapsMs.begin(), result.gapsMs.end());
            if (dLargest > dWorstMs) {
                dWorstMs = dLargest;
                worst = result;
            }
        }
        std::vector<double> gaps = worst.gapsMs;
        std::sort(gaps.begin(), gaps.end());
        long nOver = std::count_if(gaps.begin(), gaps.end(), [](double d) { return d > 1.0; });
        printf("%-20s %9zu %7.3f ms %7.3f ms %7.3f ms %10ld %9.2f %9.2f %10zu\n", reader.strName,
               gaps.size() + 1, gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100], gaps.back(),
               nOver, worst.dPassS, worst.dWallS, worst.nTerminalBytes);
    }
    unlink((strDir + "/read.dsk").c_str());
    unlink((strDir + "/requests.log").c_str());
    unlink((strDir + "/drive.conf").c_str());
    rmdir(strDir.c_str());
    return 0;
}
