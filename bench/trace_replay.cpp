// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// trace_replay: the modelled time of real-driver passes on a real drive.
// Reads QEMU's trace of the emulated floppy controller's ports
// (fdc_ioport_read and fdc_ioport_write, from scripts/guest.sh run --trace),
// rebuilds every command the kernel's driver gave the controller and the
// result it got, and replays the commands through the simulated drive's
// rotation model (sim::TimeSectorRequest: 300 rpm, ten sectors a track, a
// 1 ms gap after each sector, 3 ms a track stepped and 15 ms settling, and
// the host's time before each transfer command), for a disk laid out without
// skew and for one whose tracks each start one sector further round.
//
//   trace_replay [--markdown] [--overhead-ms X] TRACE LABEL...
//
// The trace holds one or more runs, each begun by a read of the controller's
// tape drive register (port 0x3f3, which the driver never reads; guest_bench
// mark makes it): the first LABEL names the first run, and so on; a run
// labelled "-" is left out. Commands before the first mark are not counted. For each run it prints
// the read and write commands, the sectors the controller moved, and the modelled time of the run
// from its first command to the end of its last transfer, with the head on track 0 and the index
// passing at time 0 when it starts, as a ratio to the physical limit (a reader that takes a whole
// track side per revolution: 160 revolutions and 79 track steps).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk/geometry.h"
#include "disk/sim/sim.h"
#include "rotation.h"

namespace {

using bench::Seconds;

// The controller's data register and tape drive register, as the trace
// numbers them (the port's offset from 0x3f0).
constexpr int REG_TAPE_DRIVE = 3;
constexpr int REG_DATA = 5;

// The command codes (the low five bits of the command byte) the replay needs,
// and the parameter bytes of every command the driver sends.
constexpr int OP_WRITE = 0x05;
constexpr int OP_READ = 0x06;
constexpr int OP_RECALIBRATE = 0x07;
constexpr int OP_SEEK = 0x0F;
constexpr int MT_BIT = 0x80; // multi-track: head 0's last sector, then head 1

int ParameterBytes(int nCommand) {
    switch (nCommand & 0x1F) {
    case 0x02: // read track
    case 0x05: // write
    case 0x06: // read
    case 0x09: // write deleted
    case 0x0C: // read deleted
    case 0x11: // scan equal
    case 0x19: // scan low or equal
    case 0x1D: // scan high or equal
        return 8;
    case 0x0D: // format
        return 5;
    case 0x13: // configure
        return 3;
    case 0x03: // specify
    case 0x0F: // seek
        return 2;
    case 0x04: // sense drive status
    case 0x07: // recalibrate
    case 0x0A: // read id
    case 0x12: // perpendicular mode
        return 1;
    default: // sense interrupt, version, dump registers, lock, part id...
        return 0;
    }
}

// One command as the driver sent it, and the result bytes it read back.
struct Command {
    std::vector<int> bytes;
    std::vector<int> result;
};

// The commands of each run, from the mark that begins it.
std::vector<std::vector<Command>> ReadTrace(const char* strPath) {
    FILE* pFile = fopen(strPath, "r");
    if (pFile == nullptr) {
        perror(strPath);
        exit(1);
    }
    std::vector<std::vector<Command>> runs;
    Command current;
    bool bInCommand = false;
    auto finish = [&]() {
        if (bInCommand && !runs.empty()) {
            runs.back().push_back(current);
        }
        bInCommand = false;
    };
    char strLine[512];
    while (fgets(strLine, sizeof strLine, pFile) != nullptr) {
        const char* p = strstr(strLine, "reg 0x");
        unsigned nReg = 0, nValue = 0;
        if (p == nullptr || sscanf(p, "reg 0x%x val 0x%x", &nReg, &nValue) != 2) {
            continue;
        }
        bool bWrite = strstr(strLine, "fdc_ioport_write") != nullptr;
        if (!bWrite && nReg == REG_TAPE_DRIVE) {
            finish();
            runs.emplace_back();
        } else if (nReg == REG_DATA && bWrite) {
            // A byte written after the command's parameters are all in
            // begins the next command.
            if (bInCommand && current.result.empty() &&
                current.bytes.size() <= static_cast<size_t>(ParameterBytes(current.bytes[0]))) {
                current.bytes.push_back(static_cast<int>(nValue));
            } else {
                finish();
                current = Command{{static_cast<int>(nValue)}, {}};
                bInCommand = true;
            }
        } else if (nReg == REG_DATA && bInCommand) {
            current.result.push_back(static_cast<int>(nValue));
        }
    }
    finish();
    fclose(pFile);
    return runs;
}

struct Replay {
    int nReads = 0, nWrites = 0;
    long nSectors = 0; // moved by the controller
    int64_t nNs = 0;   // the end of the last transfer
};

// The sectors a read or write moved, from where its result says the
// controller stopped (the way the driver counts them).
int SectorsMoved(const Command& c) {
    if (c.bytes.size() < 9 || c.result.size() < 7) {
        return 0;
    }
    int nHeads = (c.bytes[0] & MT_BIT) ? 2 : 1;
    int nEndOfCylinder = (c.result[1] & 0x80) ? 1 : 0;
    int nSectorsPerTrack = c.bytes[6];
    int n = ((c.result[3] - c.bytes[2]) * nHeads + c.result[4] - c.bytes[3]) * nSectorsPerTrack +
            c.result[5] - c.bytes[4] + nEndOfCylinder;
    return n > 0 ? n : 0;
}

// The commands of one run through the rotation model.
Replay ReplayRun(const std::vector<Command>& commands, const sim::Timing& timing) {
    sim::Model model;
    model.config.timing = timing;
    Replay replay;
    for (const Command& c : commands) {
        int nOp = c.bytes[0] & 0x1F;
        if ((nOp == OP_SEEK && c.bytes.size() >= 3) || nOp == OP_RECALIBRATE) {
            // The head moves while the disk turns.
            int nTo = nOp == OP_SEEK ? c.bytes[2] : 0;
            if (nTo != model.nCurrentTrack) {
                model.nClockNs +=
                    std::abs(nTo - model.nCurrentTrack) * timing.nStepNs + timing.nSettleNs;
                model.nCurrentTrack = nTo;
            }
            continue;
        }
        if (nOp != OP_READ && nOp != OP_WRITE) {
            continue;
        }
        int nMoved = SectorsMoved(c);
        ++(nOp == OP_READ ? replay.nReads : replay.nWrites);
        replay.nSectors += nMoved;
        int nTrack = c.bytes[2], nHead = c.bytes[3], nSector = c.bytes[4];
        int nLast = c.bytes[6];
        // The first sector after the host's overhead, the others as they
        // pass under the head, on to head 1 in a multi-track command.
        model.config.timing.nOverheadNs = timing.nOverheadNs;
        for (int i = 0; i < (nMoved > 0 ? nMoved : 1); ++i) {
            sim::TimeSectorRequest(&model, nTrack, nHead, nSector);
            model.config.timing.nOverheadNs = 0;
            if (++nSector > nLast) {
                nSector = 1;
                if (++nHead >= disk::SAM_HEADS) {
                    nHead = 0;
                    ++nTrack;
                }
            }
        }
        replay.nNs = model.nClockNs;
    }
    return replay;
}

void Usage() {
    fputs("usage: trace_replay [--markdown] [--overhead-ms X] TRACE LABEL...\n", stderr);
    exit(2);
}

} // namespace

int main(int argc, char** argv) {
    bool bMarkdown = false;
    sim::Timing base;
    base.nOverheadNs = 200'000;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "--markdown") == 0) {
            bMarkdown = true;
        } else if (strcmp(argv[i], "--overhead-ms") == 0 && i + 1 < argc) {
            char* pEnd = nullptr;
            double dMs = strtod(argv[++i], &pEnd);
            if (*pEnd != '\0' || !(dMs >= 0 && dMs < 100)) {
                Usage();
            }
            base.nOverheadNs = static_cast<int64_t>(dMs * 1e6 + 0.5);
        } else {
            Usage();
        }
    }
    if (i + 1 >= argc) {
        Usage();
    }
    std::vector<std::vector<Command>> runs = ReadTrace(argv[i]);
    std::vector<const char*> labels(argv + i + 1, argv + argc);
    if (runs.size() != labels.size()) {
        fprintf(stderr, "trace_replay: the trace holds %zu runs, %zu labels given\n", runs.size(),
                labels.size());
        return 1;
    }
    const int64_t nLimitNs = bench::PhysicalLimitNs(base);
    printf("Controller commands replayed on the rotation model (300 rpm, step %.0f ms, settle "
           "%.0f ms, gap %.0f ms, host %.1f ms a transfer command)\n",
           Seconds(base.nStepNs) * 1e3, Seconds(base.nSettleNs) * 1e3, Seconds(base.nGapNs) * 1e3,
           Seconds(base.nOverheadNs) * 1e3);
    printf("Physical limit: 160 revolutions + 79 track steps = %.3f s\n\n", Seconds(nLimitNs));
    if (bMarkdown) {
        printf("| Run | Read commands | Write commands | Sectors moved | No skew | Ratio | "
               "1-sector track skew | Ratio |\n");
        printf("|---|---|---|---|---|---|---|---|\n");
    } else {
        printf("%-40s %6s %6s %8s  %9s %6s  %9s %6s\n", "run", "reads", "writes", "sectors",
               "no skew", "ratio", "skew 1", "ratio");
    }
    for (size_t n = 0; n < runs.size(); ++n) {
        if (strcmp(labels[n], "-") == 0) {
            continue;
        }
        sim::Timing skewed = base;
        skewed.nTrackSkew = 1;
        Replay plain = ReplayRun(runs[n], base);
        Replay turned = ReplayRun(runs[n], skewed);
        double dPlain = static_cast<double>(plain.nNs) / static_cast<double>(nLimitNs);
        double dTurned = static_cast<double>(turned.nNs) / static_cast<double>(nLimitNs);
        if (bMarkdown) {
            printf("| %s | %d | %d | %ld | %.1f s | %.2f | %.1f s | %.2f |\n", labels[n],
                   plain.nReads, plain.nWrites, plain.nSectors, Seconds(plain.nNs), dPlain,
                   Seconds(turned.nNs), dTurned);
        } else {
            printf("%-40s %6d %6d %8ld  %9.3f %6.3f  %9.3f %6.3f\n", labels[n], plain.nReads,
                   plain.nWrites, plain.nSectors, Seconds(plain.nNs), dPlain, Seconds(turned.nNs),
                   dTurned);
        }
    }
    return 0;
}
