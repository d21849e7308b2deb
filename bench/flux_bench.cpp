// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// flux_bench: the CPU time the MFM codec takes for one revolution of a SAM
// track side: decoding its flux (clock recovery, the sync search, the
// fields and their CRCs) at the speeds a drive turns, with jitter and a
// drifting clock, at the sample clocks of a flux device (72 MHz) and of an
// SCP file (40 MHz), and with heavy jitter, where the slow setting runs too
// and a sector that no decode reads good is recovered from its copies; and
// encoding a track and its flux, as a write does.
// Each figure is the median of the runs; every decode is checked to give
// the sectors as written, so that a fast wrong decoder shows.
//
//   flux_bench [--runs N]   (default 51)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disk/mfm/mfm.h"
#include "disk/mfm/recover.h"

namespace {

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Case {
    const char* strName;
    double dSampleHz;
    double dSpeed;   // off by this much (+0.10: 10 % fast)
    double dDrift;   // the cell time's change across the revolution
    double dJitter;  // seconds, each transition
    bool bBadSector; // sector 5's data CRC fails: the decode runs both settings
};

const Case CASES[] = {
    {"72 MHz, at speed, no jitter", 72e6, 0, 0, 0},
    {"72 MHz, at speed, 150 ns jitter", 72e6, 0, 0, 150e-9},
    {"72 MHz, 10 % slow, 150 ns jitter", 72e6, -0.10, 0, 150e-9},
    {"72 MHz, 10 % fast, 150 ns jitter", 72e6, 0.10, 0, 150e-9},
    {"72 MHz, drifting 8 %, 150 ns jitter", 72e6, -0.04, 0.08, 150e-9},
    {"40 MHz (SCP), at speed, 150 ns jitter", 40e6, 0, 0, 150e-9},
    {"72 MHz, a bad sector (both settings)", 72e6, 0.05, 0, 150e-9, true},
};

// A side with heavy jitter, decoded with both settings (the slow one reads
// what the fast one loses), and the recovery of one of its sectors from
// the copies its five revolutions give.
struct Heavy {
    mfm::Flux flux;
    std::vector<uint8_t> data;
};

Heavy HeavySide(uint32_t nSeed) {
    Heavy heavy;
    heavy.data.resize(5120);
    for (std::size_t n = 0; n < heavy.data.size(); ++n) {
        heavy.data[n] = static_cast<uint8_t>(n * 29 + nSeed);
    }
    mfm::EncodedTrack track = mfm::EncodeTrack(mfm::SamLayout(40, 1, heavy.data));
    std::vector<uint8_t> cells;
    for (int n = 0; n < 5; ++n) {
        cells.insert(cells.end(), track.cells.begin(), track.cells.end());
    }
    // Uniform jitter of +-700 ns (about 400 ns of standard deviation).
    mfm::FluxTiming timing{.dSampleHz = 72e6, .dJitterSeconds = 700e-9, .nSeed = nSeed};
    heavy.flux = {.dSampleHz = 72e6, .intervals = mfm::FluxFromCells(cells, timing)};
    for (int n = 0; n <= 5; ++n) {
        heavy.flux.indexes.push_back(static_cast<uint64_t>(n * 0.2 * 72e6));
    }
    return heavy;
}

} // namespace

int main(int argc, char** argv) {
    int nRuns = 51;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            nRuns = std::max(1, atoi(argv[++i]));
        } else {
            fprintf(stderr, "usage: flux_bench [--runs N]\n");
            return 2;
        }
    }
    std::vector<uint8_t> data(5120);
    for (std::size_t n = 0; n < data.size(); ++n) {
        data[n] = static_cast<uint8_t>(n * 131 + n / 512 * 7);
    }
    mfm::TrackLayout layout = mfm::SamLayout(40, 1, data);
    mfm::EncodedTrack track = mfm::EncodeTrack(layout);
    layout.sectors[4].bBadDataCrc = true;
    mfm::EncodedTrack badTrack = mfm::EncodeTrack(layout);
    printf("one revolution: %zu cells, the goal is at most 5 ms of CPU to decode it\n",
           track.cells.size());
    printf("%-40s %10s %12s %s\n", "decode", "CPU ms", "transitions", "sectors");
    bool bAllWhole = true;
    for (const Case& c : CASES) {
        mfm::FluxTiming timing{.dSampleHz = c.dSampleHz,
                               .dCellSeconds = mfm::CELL_SECONDS / (1 + c.dSpeed),
                               .dDrift = c.dDrift,
                               .dJitterSeconds = c.dJitter};
        // One revolution from the index, as an index-cued read delivers it.
        mfm::Flux flux{.dSampleHz = c.dSampleHz,
                       .intervals =
                           mfm::FluxFromCells(c.bBadSector ? badTrack.cells : track.cells, timing),
                       .indexes = {0}};
        std::vector<double> times;
        bool bWhole = true;
        for (int nRun = 0; nRun < nRuns; ++nRun) {
            double dStart = CpuSeconds();
            mfm::DecodedTrack decoded = mfm::Decode(flux, {.nCylinder = 40, .nHead = 1});
            mfm::TrackSectors sectors(40, 1);
            sectors.Add(decoded);
            times.push_back(CpuSeconds() - dStart);
            bWhole = bWhole && sectors.AllGood(1, 4) && sectors.AllGood(6, 10) &&
                     sectors.State(5) ==
                         (c.bBadSector ? mfm::SectorState::BadData : mfm::SectorState::Good);
        }
        bAllWhole = bAllWhole && bWhole;
        printf("%-40s %10.3f %12zu %s\n", c.strName, Median(times) * 1e3, flux.intervals.size(),
               !bWhole        ? "WRONG: not as written"
               : c.bBadSector ? "9 good, 1 bad"
                              : "10 good");
    }
    // Heavy jitter: the decode of five revolutions with both settings, per
    // revolution; and a recovery from the copies, per sector recovered.
    std::vector<double> heavyTimes, recoverTimes;
    int nRecovered = 0, nBad = 0, nWrong = 0;
    for (uint32_t nSeed = 1; nSeed <= static_cast<uint32_t>(std::max(3, nRuns / 5)); ++nSeed) {
        Heavy heavy = HeavySide(nSeed);
        const mfm::DecodeOptions options{.nCylinder = 40, .nHead = 1};
        double dStart = CpuSeconds();
        mfm::DecodedTrack decoded = mfm::Decode(heavy.flux, options);
        heavyTimes.push_back((CpuSeconds() - dStart) / 5);
        mfm::TrackSectors sectors(40, 1);
        sectors.Add(decoded);
        mfm::FieldCopies copies;
        copies.Keep(heavy.flux, decoded, sectors, options);
        for (uint8_t nSector = 1; nSector <= 10; ++nSector) {
            if (sectors.State(nSector) != mfm::SectorState::BadData) {
                continue;
            }
            ++nBad;
            dStart = CpuSeconds();
            const mfm::RecoveredField recovered = copies.Recover(nSector, options);
            recoverTimes.push_back(CpuSeconds() - dStart);
            if (recovered.fHow != mfm::Recovery::None) {
                ++nRecovered;
                nWrong += !std::equal(recovered.data.begin(), recovered.data.end(),
                                      heavy.data.begin() + (nSector - 1) * 512);
            }
        }
    }
    bAllWhole = bAllWhole && nWrong == 0;
    printf("%-40s %10.3f %12s %s\n", "72 MHz, +-700 ns jitter (both settings)",
           Median(heavyTimes) * 1e3, "", "per revolution of five");
    if (!recoverTimes.empty()) {
        printf("%-40s %10.3f %12s %d of %d bad sectors recovered%s\n",
               "recovery of a sector from its copies", Median(recoverTimes) * 1e3, "", nRecovered,
               nBad, nWrong > 0 ? ", WRONG ones among them" : "");
    }
    std::vector<double> encodeTimes;
    for (int nRun = 0; nRun < nRuns; ++nRun) {
        double dStart = CpuSeconds();
        mfm::EncodedTrack encoded = mfm::EncodeTrack(mfm::SamLayout(40, 1, data));
        std::vector<uint32_t> flux = mfm::FluxFromCells(encoded.cells, {});
        encodeTimes.push_back(CpuSeconds() - dStart);
    }
    printf("%-40s %10.3f\n", "encode a track and its flux (72 MHz)", Median(encodeTimes) * 1e3);
    return bAllWhole ? 0 : 1;
}
