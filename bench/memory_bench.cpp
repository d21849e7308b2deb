// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// memory_bench: the resident memory tolvex peaks at (its VmHWM, read as
// it ends) in every kind of run: the simulated drive (a read, and the write
// of an image raw and compressed with gzip), the Greaseweazle emulator with
// and without sectors that fail their retries, SCP flux files of one
// revolution a side to many read, and an SCP file made.
// Every run is checked: its exit status and the image it gave, or the disk
// it wrote, byte for byte (a sector a read failed is zeros if it was never
// found; one whose data never had a good CRC holds the read's best guess,
// and is only checked not to be the disk's bytes). Each run's CPU time (user and system) is shown
// beside it. It prints figures; nothing here passes or fails
// on a figure.
//
//   memory_bench TOLVEX [REVOLUTIONS...]
//     REVOLUTIONS: the SCP captures read (default 1 8 20 50)
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "common.h"
#include "disk/greaseweazle/gw_harness.h"
#include "disk/mfm/mfm.h"
#include "disk/scp/scp.h"
#include "harness/bytes.h"

namespace {

constexpr int SIDES = 160;
constexpr std::size_t SIDE_BYTES = 5120;

struct Run {
    int nExit = -1; // -1: did not end with a status
    long nPeakKiB = 0;
    double dCpuSeconds = 0; // user + system
};

// The peak resident memory of the process, from its status: VmHWM counts
// only the program it runs now, not what its parent had before the exec.
long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.rfind("VmHWM:", 0) == 0) {
            return std::atol(strLine.c_str() + 6);
        }
    }
    return 0;
}

// Runs tolvex in strDir with its screen thrown away and drive A: as named,
// traced so that its memory is read as it ends, before it lets it go.
Run RunTolvex(const std::string& strTolvex, const std::string& strDir,
              const std::vector<std::string>& args, const std::string& strDrive) {
    std::vector<std::string> env = bench::DriveEnvironment(strDrive);
    std::vector<std::string> all = {strTolvex};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> envp = bench::Pointers(env), argv = bench::Pointers(all);
    Run run;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        return run;
    }
    if (pid == 0) {
        int fdNull = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) {
            dup2(fdNull, fd);
        }
        if (chdir(strDir.c_str()) != 0 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(127);
        }
        execve(strTolvex.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    bool bOptionsSet = false;
    for (;;) {
        int nStatus = 0;
        rusage usage{};
        if (wait4(pid, &nStatus, 0, &usage) != pid) {
            return run;
        }
        if (WIFEXITED(nStatus) || WIFSIGNALED(nStatus)) {
            run.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
            run.dCpuSeconds =
                static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
            return run;
        }
        int nSignal = 0;
        if (!bOptionsSet) {
            // Stopped after the exec: stop it again as it ends.
            ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                   PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
            bOptionsSet = true;
        } else if (nStatus >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            run.nPeakKiB = PeakKiB(pid);
        } else if (nStatus >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            // A later exec (a wrapper's): nothing to pass on.
        } else {
            nSignal = WSTOPSIG(nStatus); // passed on
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(nSignal)));
    }
}

// An index-cued SCP capture of the image, nRevolutions a side, each with its
// own jitter, written a track at a time. With bLateSector, sector 5 of every
// side has its data CRC wrong in every revolution but the last, so that a
// read decodes them all. False when it cannot be written.
bool WriteCapture(const std::string& strPath, const std::string& image, unsigned nRevolutions,
                  bool bLateSector) {
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    scp::Header header;
    std::vector<uint32_t> offsets(scp::MAX_TRACKS, 0);
    std::vector<uint8_t> head = scp::HeaderBytes(header, nRevolutions, offsets);
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    uint32_t nSum = 0;
    std::size_t nAt = head.size();
    std::vector<uint8_t> bytes;
    for (int nTrack = 0; nTrack < SIDES; ++nTrack) {
        std::span<const uint8_t> data(
            reinterpret_cast<const uint8_t*>(image.data()) + nTrack * SIDE_BYTES, SIDE_BYTES);
        mfm::TrackLayout layout = mfm::SamLayout(static_cast<uint8_t>(nTrack / 2),
                                                 static_cast<uint8_t>(nTrack % 2), data);
        const std::vector<uint8_t> good = mfm::EncodeTrack(layout).cells;
        layout.sectors[4].bBadDataCrc = true;
        const std::vector<uint8_t> bad = mfm::EncodeTrack(layout).cells;
        scp::Track track;
        for (unsigned nRev = 0; nRev < nRevolutions; ++nRev) {
            mfm::FluxTiming timing;
            timing.dSampleHz = header.SampleHz();
            timing.dJitterSeconds = 80e-9;
            timing.nSeed = static_cast<uint32_t>(nTrack * 1000 + nRev + 1);
            bool bBad = bLateSector && nRev + 1 < nRevolutions;
            track.revolutions.push_back(
                scp::RevolutionAt300Rpm(header, mfm::FluxFromCells(bBad ? bad : good, timing)));
        }
        bytes.clear();
        scp::AppendTrack(bytes, nTrack, track, nRevolutions);
        offsets[static_cast<std::size_t>(nTrack)] = static_cast<uint32_t>(nAt);
        nSum += scp::ByteSum(bytes);
        nAt += bytes.size();
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    head = scp::HeaderBytes(header, nRevolutions, offsets);
    nSum += scp::ByteSum(std::span(head).subspan(0x10));
    for (int n = 0; n < 4; ++n) {
        head[scp::OFFSET_CHECKSUM + static_cast<std::size_t>(n)] =
            static_cast<uint8_t>(nSum >> (8 * n));
    }
    out.seekp(0);
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    return static_cast<bool>(out.flush());
}

// The byte offset of a sector in the image.
std::size_t SectorAt(const std::array<int, 3>& sector) {
    const auto& [nTrack, nHead, nSector] = sector;
    return (static_cast<std::size_t>(nTrack * 2 + nHead) * 10 +
            static_cast<std::size_t>(nSector - 1)) *
           512;
}

// Whether an image read from the named disk is what a read that failed the
// sectors given must give: every other sector byte for byte, the sectors
// never found zeroed, and the sectors whose data field was found but never
// with a good CRC not compared (the read leaves its best guess at their data
// there, which is neither the disk's bytes nor zeros) beyond that they are
// not the disk's bytes: those would have had a good CRC.
bool ReadAsItMust(const std::string& image, std::string named,
                  const std::vector<std::array<int, 3>>& notFound,
                  const std::vector<std::array<int, 3>>& badData) {
    if (image.size() != named.size()) {
        return false;
    }
    for (const auto& sector : notFound) {
        named.replace(SectorAt(sector), 512, 512, '\0');
    }
    for (const auto& sector : badData) {
        if (image.compare(SectorAt(sector), 512, named, SectorAt(sector), 512) == 0) {
            return false;
        }
        named.replace(SectorAt(sector), 512, image, SectorAt(sector), 512);
    }
    return image == named;
}

// The table of runs, and whether every run gave what it must.
struct Table {
    bool bAllOk = true;

    void Row(const std::string& strMode, const std::string& strRun, const Run& run, int nExit,
             bool bBytesOk, const std::string& strNote = "") {
        bool bOk = run.nExit == nExit && bBytesOk;
        bAllOk = bAllOk && bOk;
        printf("| %s | %s | %ld KiB | %.2f MiB | %.2f s | %s%s |\n", strMode.c_str(),
               strRun.c_str(), run.nPeakKiB, static_cast<double>(run.nPeakKiB) / 1024.0,
               run.dCpuSeconds, bOk ? "as it must" : "WRONG",
               strNote.empty() ? "" : ("; " + strNote).c_str());
        fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: memory_bench TOLVEX [REVOLUTIONS...]\n");
        return 2;
    }
    const std::string strTolvex = bench::AbsolutePath(argv[1]);
    std::vector<unsigned> revolutions;
    for (int n = 2; n < argc; ++n) {
        revolutions.push_back(static_cast<unsigned>(std::atoi(argv[n])));
    }
    if (revolutions.empty()) {
        revolutions = {1, 8, 20, 50};
    }
    char strTemplate[] = "/dev/shm/memory_bench.XXXXXX";
    char strTmpTemplate[] = "/tmp/memory_bench.XXXXXX";
    char* pstrDir = mkdtemp(strTemplate);
    if (pstrDir == nullptr) {
        pstrDir = mkdtemp(strTmpTemplate);
    }
    if (pstrDir == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string strDir = pstrDir;
    auto path = [&](const char* strName) { return strDir + "/" + strName; };
    std::string image(819200, '\0');
    std::mt19937 random(1);
    for (char& c : image) {
        c = static_cast<char>(random());
    }
    std::ofstream(path("in.dsk"), std::ios::binary) << image;
    const std::string& named = harness::NamedDisk();
    Table table;

    printf("| drive | run | peak RSS | | CPU | checked |\n|---|---|---|---|---|---|\n");
    std::remove(path("out.dsk").c_str());
    Run run = RunTolvex(strTolvex, strDir, {"a:", "out.dsk"}, "sim:");
    table.Row("simulated", "read", run, 0, harness::ReadFile(path("out.dsk")) == named);
    std::ofstream(path("sim.conf")) << "save " << path("disk.out") << "\n";
    run = RunTolvex(strTolvex, strDir, {"in.dsk", "a:"}, "sim:" + path("sim.conf"));
    table.Row("simulated", "write", run, 0, harness::ReadFile(path("disk.out")) == image);
    gzFile pGz = gzopen(path("in.dsk.gz").c_str(), "wb");
    bool bGz = pGz != nullptr && gzwrite(pGz, image.data(), static_cast<unsigned>(image.size())) ==
                                     static_cast<int>(image.size());
    bGz = pGz != nullptr && gzclose(pGz) == Z_OK && bGz;
    std::remove(path("disk.out").c_str());
    run = RunTolvex(strTolvex, strDir, {"in.dsk.gz", "a:"}, "sim:" + path("sim.conf"));
    table.Row("simulated", "write of the image compressed with gzip", run, 0,
              bGz && harness::ReadFile(path("disk.out")) == image);

    {
        gwtest::Emulator emulator("jitter 100\n");
        std::remove(path("out.dsk").c_str());
        run = RunTolvex(strTolvex, strDir, {"a:", "out.dsk"}, emulator.Path());
        table.Row("Greaseweazle", "read", run, 0,
                  emulator.Started() && harness::ReadFile(path("out.dsk")) == named);
        run = RunTolvex(strTolvex, strDir, {"in.dsk", "a:"}, emulator.Path());
        std::remove(path("back.dsk").c_str());
        Run back = RunTolvex(strTolvex, strDir, {"a:", "back.dsk"}, emulator.Path());
        table.Row("Greaseweazle", "write and its read-back", run, 0,
                  back.nExit == 0 && harness::ReadFile(path("back.dsk")) == image);
    }
    {
        // A weak sector and an unformatted side: every retry is spent.
        gwtest::Emulator emulator("jitter 100\nweak 2 0 4\nunformatted 5 1\n");
        std::vector<std::array<int, 3>> notFound;
        for (int n = 1; n <= 10; ++n) {
            notFound.push_back({5, 1, n});
        }
        std::remove(path("out.dsk").c_str());
        run = RunTolvex(strTolvex, strDir, {"a:", "out.dsk"}, emulator.Path());
        table.Row("Greaseweazle", "read, 11 sectors failing every retry", run, 2,
                  emulator.Started() && ReadAsItMust(harness::ReadFile(path("out.dsk")), named,
                                                     notFound, {{2, 0, 4}}));
    }

    std::remove(path("made.scp").c_str());
    run = RunTolvex(strTolvex, strDir, {"in.dsk", "a:"}, path("made.scp"));
    std::remove(path("back.dsk").c_str());
    Run back = RunTolvex(strTolvex, strDir, {"a:", "back.dsk"}, path("made.scp"));
    table.Row("SCP file", "made from an image", run, 0,
              back.nExit == 0 && harness::ReadFile(path("back.dsk")) == image);
    for (unsigned nRevolutions : revolutions) {
        for (bool bLate : {false, true}) {
            if (bLate && nRevolutions < 2) {
                continue;
            }
            if (!WriteCapture(path("capture.scp"), image, nRevolutions, bLate)) {
                fprintf(stderr, "memory_bench: cannot write a capture of %u revolutions\n",
                        nRevolutions);
                table.bAllOk = false;
                break;
            }
            struct stat st {};
            stat(path("capture.scp").c_str(), &st);
            std::remove(path("out.dsk").c_str());
            run = RunTolvex(strTolvex, strDir, {"a:", "out.dsk"}, path("capture.scp"));
            char strRun[160];
            snprintf(strRun, sizeof strRun, "read, %u revolution%s a side%s", nRevolutions,
                     nRevolutions == 1 ? "" : "s", bLate ? ", sector 5 good only in the last" : "");
            char strNote[64];
            snprintf(strNote, sizeof strNote, "file %.0f MiB",
                     static_cast<double>(st.st_size) / (1024.0 * 1024.0));
            table.Row("SCP file", strRun, run, 0, harness::ReadFile(path("out.dsk")) == image,
                      strNote);
        }
    }

    for (const char* strName : {"in.dsk", "in.dsk.gz", "out.dsk", "back.dsk", "disk.out",
                                "sim.conf", "made.scp", "capture.scp"}) {
        std::remove(path(strName).c_str());
    }
    rmdir(strDir.c_str());
    return table.bAllOk ? 0 : 1;
}
