// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// run_bench: the program's own cost per sector. Runs whole read passes
// (drive to a new image file) and whole write passes (image file to drive)
// of tolvex on a simulated drive with no set-up (TOLVEX_DRIVE_A=sim:), which
// answers every request at once, with its screen on an 80x25
// pseudo-terminal that this process reads all the time. Prints, for each
// direction, the CPU time (user and system) per sector over all the runs
// together (the kernel samples a process's user and system time at its
// clock ticks, which a run of a few milliseconds may fall between), the
// median wall time per sector, and the largest peak resident memory of any
// run. Every read pass's image must hold the simulated disk's bytes; one
// more write pass, untimed, onto a drive that keeps its disk in a file,
// must put the image's bytes there.
//
//   run_bench TOLVEX [--runs N] [--dir DIR]
//
// DIR holds the image files (default: a new directory in /dev/shm where it
// exists, so that the file system costs nothing; otherwise in /tmp).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "harness/bytes.h"

namespace {

constexpr int DISK_SECTORS = 1600;
constexpr std::size_t IMAGE_BYTES = 819200;

struct Sample {
    double dCpuUs = 0;  // user and system time of the whole run
    double dUserUs = 0; // user time alone
    double dWallUs = 0; // from the start of the process to its end
    long nMaxRssKiB = 0;
    std::size_t nTerminalBytes = 0; // what the program sent to the terminal
};

// One run of the program in a fresh pseudo-terminal, in directory strDir,
// with drive A: the simulated drive of set-up strSetUp ("": none).
Sample RunOnce(const std::string& strProgram, const std::vector<std::string>& args,
               const std::string& strDir, const std::string& strSetUp = "") {
    bench::Child child = bench::StartOnSimulatedDrive(strProgram, args, strDir, strSetUp);
    Sample sample;
    sample.nTerminalBytes = bench::ReadToEnd(child.fdMaster);
    rusage usage{};
    int nStatus = bench::Wait(child.pid, &usage);
    sample.dWallUs = (bench::NowS() - child.dStartS) * 1e6;
    close(child.fdMaster);
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
        fprintf(stderr, "run_bench: %s ended with status 0x%x\n", strProgram.c_str(), nStatus);
        exit(1);
    }
    sample.dCpuUs = bench::Microseconds(usage.ru_utime) + bench::Microseconds(usage.ru_stime);
    sample.dUserUs = bench::Microseconds(usage.ru_utime);
    sample.nMaxRssKiB = usage.ru_maxrss;
    return sample;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void WriteImage(const std::string& strPath) {
    std::vector<unsigned char> image(IMAGE_BYTES);
    for (std::size_t i = 0; i < IMAGE_BYTES; ++i) {
        image[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    }
    FILE* f = fopen(strPath.c_str(), "wb");
    if (f == nullptr || fwrite(image.data(), 1, image.size(), f) != image.size() ||
        fclose(f) != 0) {
        bench::Die(strPath);
    }
}

void Usage() {
    fputs("usage: run_bench TOLVEX [--runs N] [--dir DIR]\n", stderr);
    exit(2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
    }
    const std::string strProgram = bench::AbsolutePath(argv[1]); // it runs in another directory
    int nRuns = 7;
    std::string strDir;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            nRuns = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            strDir = argv[++i];
        } else {
            Usage();
        }
    }
    if (nRuns < 1) {
        Usage();
    }
    if (strDir.empty()) {
        strDir = bench::ScratchDir();
    }
    const std::string strSource = strDir + "/source.dsk", strOut = strDir + "/read.dsk";
    WriteImage(strSource);

    struct Direction {
        const char* strName;
        std::vector<std::string> args;
        std::vector<Sample> samples;
    } directions[] = {
        {"read pass (drive to file)", {"a:", "read.dsk"}, {}},
        {"write pass (file to drive)", {"source.dsk", "a:"}, {}},
    };
    for (int nRun = 0; nRun < nRuns; ++nRun) {
        unlink(strOut.c_str()); // no overwrite question
        directions[0].samples.push_back(RunOnce(strProgram, directions[0].args, strDir));
        if (harness::ReadFile(strOut) != harness::NamedDisk()) {
            fprintf(stderr, "run_bench: the read pass left a wrong image in %s\n", strOut.c_str());
            return 1;
        }
        directions[1].samples.push_back(RunOnce(strProgram, directions[1].args, strDir));
    }
    // The write pass, once more, onto a disk kept in a file.
    const std::string strSetUp = strDir + "/drive.conf", strDisk = strDir + "/disk.dsk";
    FILE* f = fopen(strSetUp.c_str(), "w");
    if (f == nullptr || fprintf(f, "save %s\n", strDisk.c_str()) < 0 || fclose(f) != 0) {
        bench::Die(strSetUp);
    }
    RunOnce(strProgram, directions[1].args, strDir, strSetUp);
    if (harness::ReadFile(strDisk) != harness::ReadFile(strSource)) {
        fprintf(stderr, "run_bench: the write pass did not put the image on the disk\n");
        return 1;
    }
    for (const std::string& strPath : {strOut, strSource, strSetUp, strDisk}) {
        unlink(strPath.c_str());
    }
    rmdir(strDir.c_str());

    printf("tolvex on the simulated drive (sim:), instant drive, screen on an 80x25 pty read by "
           "another process; %d runs, every image checked; CPU over all runs, wall the median\n",
           nRuns);
    printf("%-28s %12s %12s %12s %12s %14s\n", "", "CPU us/sec", "user us/sec", "wall us/sec",
           "peak RSS KiB", "terminal bytes");
    for (const Direction& d : directions) {
        std::vector<double> wall, bytes;
        double dCpuUs = 0, dUserUs = 0;
        long nMaxRss = 0;
        for (const Sample& s : d.samples) {
            dCpuUs += s.dCpuUs;
            dUserUs += s.dUserUs;
            wall.push_back(s.dWallUs / DISK_SECTORS);
            bytes.push_back(static_cast<double>(s.nTerminalBytes));
            nMaxRss = std::max(nMaxRss, s.nMaxRssKiB);
        }
        double dSectors = static_cast<double>(DISK_SECTORS) * static_cast<double>(d.samples.size());
        printf("%-28s %12.2f %12.2f %12.2f %12ld %14.0f\n", d.strName, dCpuUs / dSectors,
               dUserUs / dSectors, Median(wall), nMaxRss, Median(bytes));
    }
    printf("targets: at most 20 us per sector, at most 4096 KiB\n");
    return 0;
}
