// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// flux_drive_bench: whole disks through the flux drives, timed on the
// Greaseweazle emulator's virtual clock (the drive's time: revolutions
// turned, steps, settling, spin-up, and the host's time between commands)
// and by the CPU the program spends.
//
// For each drive speed, one whole read of a good disk and one whole write
// of an image (its read-back included) by tolvex on a fresh emulator, and
// against them the physical limit of a read: one revolution a track side
// at that speed, and a step and its settling for each of the 79 cylinders
// after the first. Then the revolutions that an unformatted side and
// sectors with weak bits cost a read, over a good disk's. Then a whole SCP
// flux file made from an image and read back. Every run is checked to end well and to give the
// bytes it must. It prints figures; nothing here passes or fails on a time.
//
//   flux_drive_bench TOLVEX
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "disk/greaseweazle/gw_harness.h"
#include "harness/bytes.h"

namespace {

constexpr int SIDES = 160;
constexpr double STEP_SECONDS = 10e-3;   // the device's default step delay
constexpr double SETTLE_SECONDS = 15e-3; // and its head settling time
constexpr double SPIN_UP_SECONDS = 0.75; // its motor delay

struct Run {
    bool bOk = false;
    int nExit = -1;
    double dCpuSeconds = 0;
    double dWallSeconds = 0;
};

// Runs tolvex with its screen thrown away and drive A: as named.
Run RunTolvex(const std::string& strTolvex, const std::string& strDir,
              const std::vector<std::string>& args, const std::string& strDrive) {
    std::vector<std::string> env = bench::DriveEnvironment(strDrive);
    std::vector<std::string> all = {strTolvex};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> envp = bench::Pointers(env), argv = bench::Pointers(all);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, strDir.c_str());
    Run run;
    double dStart = bench::NowS();
    pid_t pid;
    if (posix_spawn(&pid, strTolvex.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int nStatus = 0;
    rusage usage{};
    wait4(pid, &nStatus, 0, &usage);
    run.dWallSeconds = bench::NowS() - dStart;
    run.dCpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    run.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    run.bOk = run.nExit == 0;
    return run;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: flux_drive_bench TOLVEX\n");
        return 2;
    }
    // The program is started in the benchmark's own directory.
    const std::string strTolvex = bench::AbsolutePath(argv[1]);
    char strTemplate[] = "/tmp/flux_drive_bench.XXXXXX";
    if (mkdtemp(strTemplate) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string strDir = strTemplate;
    std::string image(819200, '\0');
    std::mt19937 random(1);
    for (char& c : image) {
        c = static_cast<char>(random());
    }
    std::ofstream(strDir + "/in.dsk", std::ios::binary) << image;
    bool bAllOk = true;

    printf(
        "Greaseweazle emulator, whole disk (160 track sides), 100 ns jitter; the limit of a read:\n"
        "one revolution a side and a step with its settling (%.0f + %.0f ms) for each of 79\n"
        "cylinders. Times on the emulator's clock; CPU: tolvex's user + system time.\n\n",
        STEP_SECONDS * 1e3, SETTLE_SECONDS * 1e3);
    printf("| speed | revolution | read: limit | read: clock | read / limit | read: CPU | write + "
           "read-back: clock | revolutions a side | write: CPU |\n");
    printf("|---|---|---|---|---|---|---|---|---|\n");
    for (int nSpeed : {-10, -5, 0, 5, 10}) {
        gwtest::Emulator emulator("speed " + std::to_string(nSpeed) + "\njitter 100\n");
        if (!emulator.Started()) {
            fprintf(stderr, "flux_drive_bench: the emulator did not start\n");
            return 1;
        }
        const double dRevolution = 0.2 / (1 + nSpeed / 100.0);
        const double dLimit = SIDES * dRevolution + 79 * (STEP_SECONDS + SETTLE_SECONDS);
        std::remove((strDir + "/out.dsk").c_str());
        Run read = RunTolvex(strTolvex, strDir, {"a:", "out.dsk"}, emulator.Path());
        std::map<std::string, double> afterRead = emulator.Result();
        bool bReadOk = read.bOk && harness::ReadFile(strDir + "/out.dsk") == harness::NamedDisk();
        Run write = RunTolvex(strTolvex, strDir, {"in.dsk", "a:"}, emulator.Path());
        std::map<std::string, double> afterWrite = emulator.Result();
        std::remove((strDir + "/back.dsk").c_str());
        Run back = RunTolvex(strTolvex, strDir, {"a:", "back.dsk"}, emulator.Path());
        bool bWriteOk = write.bOk && back.bOk && harness::ReadFile(strDir + "/back.dsk") == image;
        bAllOk = bAllOk && bReadOk && bWriteOk;
        // The read's clock, less the spin-up any host waits for.
        const double dRead = afterRead["clock_us"] * 1e-6 - SPIN_UP_SECONDS;
        const double dWrite = (afterWrite["clock_us"] - afterRead["clock_us"]) * 1e-6;
        printf(
            "| %+d %% | %.1f ms | %.2f s | %.2f s%s | %.3f | %.2f s | %.2f s%s | %.2f | %.2f s |\n",
            nSpeed, dRevolution * 1e3, dLimit, dRead, bReadOk ? "" : " WRONG", dRead / dLimit,
            read.dCpuSeconds, dWrite, bWriteOk ? "" : " WRONG",
            (dWrite - SPIN_UP_SECONDS) / SIDES / dRevolution, write.dCpuSeconds);
        fflush(stdout);
    }

    // What sectors that cannot be read cost: the revolutions of a read of a
    // disk with one such side or sector, less those of the good disk's.
    printf("\nRevolutions that sectors which never read cost a read (at 0 %%, 100 ns jitter),\n"
           "over a good disk's read on the same set-up:\n\n");
    printf("| the disk | failed sectors | revolutions | extra revolutions |\n|---|---|---|---|\n");
    double dGoodRevolutions = 0;
    const struct {
        const char* strWhat;
        const char* strSetup;
        int nFailed;
    } faults[] = {
        {"good", "", 0},
        {"one side unformatted", "unformatted 40 0\n", 10},
        {"one side unformatted, with noise", "unformatted 40 0 noise\n", 10},
        {"weak bits in one sector", "weak 40 0 5\n", 1},
        {"weak bits in two sectors of a side", "weak 40 0 5\nweak 40 0 8\n", 2},
    };
    for (const auto& fault : faults) {
        gwtest::Emulator emulator(std::string(fault.strSetup) + "jitter 100\n");
        if (!emulator.Started()) {
            fprintf(stderr, "flux_drive_bench: the emulator did not start\n");
            return 1;
        }
        std::remove((strDir + "/out.dsk").c_str());
        Run read = RunTolvex(strTolvex, strDir, {"a:", "out.dsk"}, emulator.Path());
        const double dRevolutions = emulator.Result()["revolutions"];
        const bool bAsExpected = read.nExit == (fault.nFailed > 0 ? 2 : 0);
        bAllOk = bAllOk && bAsExpected;
        if (fault.nFailed == 0) {
            dGoodRevolutions = dRevolutions;
        }
        printf("| %s | %d%s | %.1f | %.1f |\n", fault.strWhat, fault.nFailed,
               bAsExpected ? "" : " WRONG", dRevolutions, dRevolutions - dGoodRevolutions);
        fflush(stdout);
    }

    printf("\nSCP flux file (one revolution a side at 300 rpm, 40 MHz), wall and CPU time:\n\n");
    printf("| pass | wall | CPU |\n|---|---|---|\n");
    Run make = RunTolvex(strTolvex, strDir, {"in.dsk", "a:"}, strDir + "/disk.scp");
    std::remove((strDir + "/back.dsk").c_str());
    Run take = RunTolvex(strTolvex, strDir, {"a:", "back.dsk"}, strDir + "/disk.scp");
    bool bScpOk = make.bOk && take.bOk && harness::ReadFile(strDir + "/back.dsk") == image;
    bAllOk = bAllOk && bScpOk;
    printf("| image to flux file | %.2f s | %.2f s |\n", make.dWallSeconds, make.dCpuSeconds);
    printf("| flux file to image | %.2f s%s | %.2f s |\n", take.dWallSeconds,
           bScpOk ? "" : " WRONG", take.dCpuSeconds);

    for (const char* strName : {"in.dsk", "out.dsk", "back.dsk", "disk.scp"}) {
        std::remove((strDir + "/" + strName).c_str());
    }
    rmdir(strDir.c_str());
    return bAllOk ? 0 : 1;
}
