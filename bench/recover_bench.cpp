// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// recover_bench: how much of a damaged disk comes back from its flux. A
// corpus of damaged five-revolution SCP captures with known content (the
// tests' generator: weak bits, dropouts, heavy jitter with and without peak
// shift and wobble, speed wobble, a sync damaged once, a bit wrong on every
// revolution, mixtures) is read by tolvex end to end
// (TOLVEX_DRIVE_A=capture.scp tolvex a: out.dsk),
// and every sector of the image it made is scored against the disk's
// content: recovered right, failed, delivered wrong. The table is by kind of
// fault, for the damaged sectors that the flux holds, the damaged ones it
// does not, and the sectors that were not damaged.
//
//   recover_bench TOLVEX [--captures N] [--sides M]
//     N captures (default 12, seeds 1000 on), M damaged sides each (default 40)
//
// tolvex runs on an 80x25 pseudo-terminal, and its map says which sectors
// it failed (their slots hold its best guess).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "harness/capture_score.h"
#include "harness/files.h"

namespace {

void PrintRow(const char* strName, const corpus::Count& held, const corpus::Count& lost,
              const corpus::Count& clean) {
    auto cell = [](const corpus::Count& count) {
        return count.Total() == 0
                   ? std::string("-")
                   : std::to_string(count.nRight) + "/" + std::to_string(count.Total());
    };
    printf("| %s | %s | %d | %d | %s | %d | %s | %d |\n", strName, cell(held).c_str(), held.nFailed,
           held.nWrong, cell(lost).c_str(), lost.nWrong, cell(clean).c_str(), clean.nWrong);
}

} // namespace

int main(int argc, char** argv) {
    const char* strUsage = "usage: recover_bench TOLVEX [--captures N] [--sides M]\n";
    if (argc < 2) {
        fputs(strUsage, stderr);
        return 2;
    }
    const std::string strTolvex = bench::AbsolutePath(argv[1]);
    int nCaptures = 12, nSides = 40;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--captures") == 0 && i + 1 < argc) {
            nCaptures = std::max(1, atoi(argv[++i]));
        } else if (strcmp(argv[i], "--sides") == 0 && i + 1 < argc) {
            nSides = std::max(1, atoi(argv[++i]));
        } else {
            fputs(strUsage, stderr);
            return 2;
        }
    }
    harness::TempDir dir;
    corpus::Score score;
    int nRunsFailed = 0;
    for (int nCapture = 0; nCapture < nCaptures; ++nCapture) {
        const uint32_t nSeed = 1000 + static_cast<uint32_t>(nCapture);
        std::string strWhy;
        if (!corpus::ScoreCapture(strTolvex, dir.Path(), corpus::MakeCapture(nSeed, nSides), &score,
                                  &strWhy)) {
            fprintf(stderr, "recover_bench: capture %u: %s\n", nSeed, strWhy.c_str());
            ++nRunsFailed;
        }
    }
    printf("%d captures of 1,600 sectors, %d damaged sides each, five revolutions a side\n",
           nCaptures, nSides);
    printf(
        "| fault | held: right | failed | wrong | not held: right | wrong | clean: right | wrong "
        "|\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    corpus::Count allHeld, allLost, allClean;
    for (int n = 1; n < corpus::FAULT_KINDS; ++n) {
        const std::size_t k = static_cast<std::size_t>(n);
        PrintRow(corpus::FaultName(static_cast<corpus::Fault>(n)), score.held[k], score.lost[k],
                 score.clean[k]);
        allHeld.Add(score.held[k]);
        allLost.Add(score.lost[k]);
        allClean.Add(score.clean[k]);
    }
    PrintRow("all damaged sides", allHeld, allLost, allClean);
    PrintRow("clean sides", score.held[0], score.lost[0], score.clean[0]);
    const corpus::Count& once = score.carriedOnce;
    printf("damaged sectors that one revolution or more carries right: %d of %d recovered "
           "(%.1f %%)\n",
           once.nRight, once.Total(), once.Total() > 0 ? 100.0 * once.nRight / once.Total() : 0.0);
    printf("damaged sectors that the flux holds: %d of %d recovered (%.1f %%); wrong sectors: %d\n",
           allHeld.nRight, allHeld.Total(),
           allHeld.Total() > 0 ? 100.0 * allHeld.nRight / allHeld.Total() : 0.0, score.Wrong());
    return nRunsFailed == 0 ? 0 : 1;
}
