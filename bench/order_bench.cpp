// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// order_bench: the modelled time of a whole pass over the disk for every
// accepted combination of the three skip settings, on the simulated drive's
// timing model, at several host overheads per request and for two track
// layouts. Prints, for each layout and overhead, the best settings, the
// defaults, and both as a ratio to the physical limit: a reader that takes a
// whole track side per revolution, 160 revolutions plus 79 track steps.
//
//   order_bench [--gap-ms X] [--markdown] [--all]
//
// --gap-ms X   the time from the end of one sector's data to the start of
//              the next sector's address field (default: the simulated
//              drive's own, 1 ms; 0: a sector fills its whole slot). A
//              request that reaches the drive within that time still
//              catches the next sector.
// --markdown   the table as Markdown, ready for docs/performance.md and the manual.
// --all        every setting's time, one line each, after the table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk/geometry.h"
#include "disk/sim/sim.h"
#include "rotation.h"
#include "transfer/order.h"

namespace {

using bench::Seconds;

struct Skips { // the -S, -H and -T settings
    int32_t s, h, t;
};

struct Layout {
    const char* strName;
    int nTrackSkew;
};

const Layout LAYOUTS[] = {
    {"no skew", 0},
    {"1-sector track skew", 1},
};
const double OVERHEADS_MS[] = {0.2, 1, 3, 10};
const Skips DEFAULTS = {2, 1, 2};

// The modelled time of one whole pass in nanoseconds, from the first
// request to the end of the last, with the head on track 0 and the index
// passing at time 0 (where the reset at the start of a pass leaves it).
int64_t PassTime(const sim::Timing& timing, Skips k) {
    transfer::VisitingOrder order(
        {.nSectorSkip = k.s, .nTrackInSectorSkip = k.t, .nHeadChangeSectorSkip = k.h});
    sim::Model model;
    model.config.timing = timing;
    disk::SectorRequest request{};
    order.BeginWalk(&request);
    int nVisits = 0;
    do {
        if (!transfer::IsPositionValid(&request)) {
            fprintf(stderr, "order_bench: settings %d %d %d leave the disk\n", k.s, k.h, k.t);
            exit(1);
        }
        sim::TimeSectorRequest(&model, static_cast<int>(request.track),
                               static_cast<int>(request.head), static_cast<int>(request.sector));
        ++nVisits;
    } while (order.AdvanceWalk(&request));
    if (nVisits != disk::SAM_DISK_SECTORS) {
        fprintf(stderr, "order_bench: settings %d %d %d make %d visits\n", k.s, k.h, k.t, nVisits);
        exit(1);
    }
    return model.nClockNs;
}

struct Row {
    const Layout* pLayout;
    double dOverheadMs;
    Skips best;
    int64_t nBestNs;
    int nTied; // settings as fast as the best
    int64_t nDefaultNs;
};

void Usage() {
    fputs("usage: order_bench [--gap-ms X] [--markdown] [--all]\n", stderr);
    exit(2);
}

} // namespace

int main(int argc, char** argv) {
    const sim::Timing base;
    double dGapMs = static_cast<double>(base.nGapNs) / 1e6;
    bool bMarkdown = false, bAll = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--gap-ms") == 0 && i + 1 < argc) {
            char* pEnd = nullptr;
            dGapMs = strtod(argv[++i], &pEnd);
            if (*pEnd != '\0' || !(dGapMs >= 0 && dGapMs < 20)) {
                Usage();
            }
        } else if (strcmp(argv[i], "--markdown") == 0) {
            bMarkdown = true;
        } else if (strcmp(argv[i], "--all") == 0) {
            bAll = true;
        } else {
            Usage();
        }
    }

    const int64_t nLimitNs = bench::PhysicalLimitNs(base);
    const int64_t nGapNs = static_cast<int64_t>(dGapMs * 1e6 + 0.5);

    std::vector<Row> rows;
    std::vector<std::string> allLines;
    for (const Layout& layout : LAYOUTS) {
        for (double dOverheadMs : OVERHEADS_MS) {
            sim::Timing timing = base;
            timing.nTrackSkew = layout.nTrackSkew;
            timing.nGapNs = nGapNs;
            timing.nOverheadNs = static_cast<int64_t>(dOverheadMs * 1e6 + 0.5);
            Row row{&layout, dOverheadMs, DEFAULTS, INT64_MAX, 0, PassTime(timing, DEFAULTS)};
            for (int32_t s = 1; s <= 9; ++s) {
                for (int32_t h = 0; h <= 9; ++h) {
                    for (int32_t t = 0; t <= 9; ++t) {
                        int64_t ns = PassTime(timing, {s, h, t});
                        if (ns < row.nBestNs) {
                            row.best = {s, h, t};
                            row.nBestNs = ns;
                            row.nTied = 1;
                        } else if (ns == row.nBestNs) {
                            ++row.nTied;
                        }
                        if (bAll) {
                            char strLine[128];
                            snprintf(strLine, sizeof strLine, "%-20s %5.1f  %d %d %d  %7.3f  %5.3f",
                                     layout.strName, dOverheadMs, s, h, t, Seconds(ns),
                                     static_cast<double>(ns) / static_cast<double>(nLimitNs));
                            allLines.push_back(strLine);
                        }
                    }
                }
            }
            rows.push_back(row);
        }
    }
    printf("Visiting order on the simulated drive's timing model (300 rpm, step %.0f ms, settle "
           "%.0f ms, gap after a sector %.2f ms)\n",
           Seconds(base.nStepNs) * 1e3, Seconds(base.nSettleNs) * 1e3, dGapMs);
    printf("Physical limit: 160 revolutions + 79 track steps = %.3f s\n\n", Seconds(nLimitNs));
    if (bMarkdown) {
        printf("| Track layout | Host overhead per request | Best -S -H -T | Pass | Ratio | "
               "Defaults 2 1 2 | Ratio |\n");
        printf("|---|---|---|---|---|---|---|\n");
    } else {
        printf("%-20s %8s  %-6s %8s %6s %6s  %8s %6s\n", "layout", "overhead", "best", "time s",
               "ratio", "tied", "default", "ratio");
    }
    for (const Row& r : rows) {
        double dBestRatio = static_cast<double>(r.nBestNs) / static_cast<double>(nLimitNs);
        double dDefaultRatio = static_cast<double>(r.nDefaultNs) / static_cast<double>(nLimitNs);
        if (bMarkdown) {
            printf("| %s | %g ms | %d %d %d | %.1f s | %.2f | %.1f s | %.2f |\n",
                   r.pLayout->strName, r.dOverheadMs, r.best.s, r.best.h, r.best.t,
                   Seconds(r.nBestNs), dBestRatio, Seconds(r.nDefaultNs), dDefaultRatio);
        } else {
            printf("%-20s %5.1f ms  %d %d %d  %8.3f %6.3f %6d  %8.3f %6.3f\n", r.pLayout->strName,
                   r.dOverheadMs, r.best.s, r.best.h, r.best.t, Seconds(r.nBestNs), dBestRatio,
                   r.nTied, Seconds(r.nDefaultNs), dDefaultRatio);
        }
    }
    if (!bMarkdown) {
        printf("\n(best: the first of the fastest in the order S, H, T; tied: how many of the 900 "
               "settings are as fast)\n");
    }
    for (const std::string& strLine : allLines) {
        puts(strLine.c_str());
    }
    return 0;
}
