// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "harness/capture_score.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "harness/bytes.h"
#include "harness/files.h"
#include "harness/pty.h"

namespace corpus {

namespace {

// Runs tolvex on one capture and sorts each of the 1600 sectors into a tally. ScoreCapture writes
// the capture to a file, waits for the program to end, and then needs two results side by side:
// the image for the bytes and the terminal's map for the sectors marked failed. The tallies add up
// over captures, and Score sums them into totals.
constexpr std::size_t SECTOR_BYTES = 512;
constexpr int TOP_ROW = 3; // the map's top row, below the banner and the announcement
constexpr char32_t FAILED = U'X';
constexpr int RUN_MS = 300000;

} // namespace

void Score::Add(const Score& other) {
    for (std::size_t n = 0; n < held.size(); ++n) {
        held[n].Add(other.held[n]);
        lost[n].Add(other.lost[n]);
        clean[n].Add(other.clean[n]);
    }
    carriedOnce.Add(other.carriedOnce);
}

Count Score::AllHeld() const {
    Count all;
    for (const Count& count : held) {
        all.Add(count);
    }
    return all;
}

// Leaves out carriedOnce, whose sectors already stand in one of the three rows and would count
// twice.
int Score::Wrong() const {
    int nWrong = 0;
    for (std::size_t n = 0; n < held.size(); ++n) {
        nWrong += held[n].nWrong + lost[n].nWrong + clean[n].nWrong;
    }
    return nWrong;
}

// Adds to *pScore without clearing it, so one Score can take several captures. Both ways of
// returning false come before the tally, so a failed run adds nothing.
bool ScoreCapture(const std::string& strTolvex, const std::string& strDir, const Capture& capture,
                  Score* pScore, std::string* pstrWhy) {
    const std::string strScp = strDir + "/capture.scp";
    const std::string strOut = strDir + "/out.dsk";
    std::vector<uint8_t> bytes = scp::Serialise(capture.image);
    harness::WriteFile(strScp, std::string(bytes.begin(), bytes.end()));
    // An image left by an earlier run could otherwise be scored as this one's.
    unlink(strOut.c_str());
    harness::Pty p({strTolvex, "a:", "out.dsk"},
                   {.cwd = strDir, .env = {"TOLVEX_DRIVE_A=" + strScp}});
    harness::ExitStatus status = p.Wait(RUN_MS);
    if (!status.exited || (status.code != 0 && status.code != 2)) {
        *pstrWhy = "tolvex ended so: " + p.Screen();
        return false;
    }
    p.WaitForQuiet();
    const std::string image = harness::ReadFile(strOut);
    // With a shorter image, the compare below would throw once a sector's offset lay past its end.
    if (image.size() != capture.disk.size()) {
        *pstrWhy = "the image holds " + std::to_string(image.size()) + " bytes";
        return false;
    }
    // The line that names failed sectors scrolls the screen up one row.
    const int nTop = status.code == 2 ? TOP_ROW - 1 : TOP_ROW;
    for (int nTrack = 0; nTrack < 80; ++nTrack) {
        for (int nHead = 0; nHead < 2; ++nHead) {
            for (int nSector = 1; nSector <= 10; ++nSector) {
                const std::size_t n =
                    static_cast<std::size_t>((nTrack * 2 + nHead) * 10 + nSector - 1);
                const SectorTruth& truth = capture.sectors[n];
                // Each head has ten rows of eight tracks, ten columns to a track: track 13, head
                // 1, sector 4 is column 54 and, with nTop 3, row 14.
                bool bFailed =
                    p.Cell(nSector + nTrack % 8 * 10, nTop + nTrack / 8 + nHead * 10) == FAILED;
                bool bRight = image.compare(n * SECTOR_BYTES, SECTOR_BYTES, capture.disk,
                                            n * SECTOR_BYTES, SECTOR_BYTES) == 0;
                auto& rows = !truth.bDamaged ? pScore->clean
                             : truth.bHeld   ? pScore->held
                                             : pScore->lost;
                Count& count = rows[static_cast<std::size_t>(truth.fFault)];
                for (Count* pCount :
                     {&count,
                      truth.bDamaged && truth.bCarriedOnce ? &pScore->carriedOnce : nullptr}) {
                    if (pCount == nullptr) {
                        continue;
                    }
                    // Tested before the bytes: a failed sector whose guess happens to match still
                    // counts as failed.
                    if (bFailed) {
                        ++pCount->nFailed;
                    } else if (bRight) {
                        ++pCount->nRight;
                    } else {
                        ++pCount->nWrong;
                    }
                }
            }
        }
    }
    unlink(strScp.c_str());
    unlink(strOut.c_str());
    return true;
}

} // namespace corpus
