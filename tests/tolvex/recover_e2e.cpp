// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Recovery end to end: tolvex reads a damaged five-revolution SCP capture of
// known content (the tests' generator: weak bits, dropouts, heavy jitter,
// wobble, a sync damaged once, a bit wrong on every revolution, mixtures)
// and no sector of its image is delivered good with other bytes than the
// disk's; every sector that each revolution carries right is read, and so
// is every one that a vote of the revolutions plainly restores, also on the
// sides of heavy jitter; the sector map beside the image says which were
// voted.
#include <gtest/gtest.h>

#include <string>

#include "harness/bytes.h"
#include "harness/capture_score.h"
#include "harness/files.h"

namespace {

using corpus::Fault;

TEST(Recovery, NoSectorWrongAndWhatTheFluxPlainlyHoldsRecovered) {
    harness::TempDir dir;
    corpus::Score score;
    std::string strWhy;
    ASSERT_TRUE(
        corpus::ScoreCapture(TOLVEX_PATH, dir.Path(), corpus::MakeCapture(7, 30), &score, &strWhy))
        << strWhy;
    EXPECT_EQ(score.Wrong(), 0) << "sectors delivered good with other bytes than the disk's";
    // The image is not whole: its sector map says how the recovered ones came.
    const std::string map = harness::ReadFile(dir / "out.dsk.map");
    EXPECT_NE(map.find(" how=voted"), std::string::npos) << map;
    for (int n = 0; n < corpus::FAULT_KINDS; ++n) {
        const Fault fFault = static_cast<Fault>(n);
        SCOPED_TRACE(corpus::FaultName(fFault));
        const corpus::Count& clean = score.clean[static_cast<std::size_t>(n)];
        EXPECT_EQ(clean.nRight, clean.Total()) << "sectors that each revolution carries right";
        if (fFault == Fault::WeakBitsMoving || fFault == Fault::Dropout ||
            fFault == Fault::SyncDamage || fFault == Fault::HeavyJitter ||
            fFault == Fault::HeavyJitterPeakShift || fFault == Fault::HeavyJitterWobble ||
            fFault == Fault::Mixture) {
            const corpus::Count& held = score.held[static_cast<std::size_t>(n)];
            EXPECT_GT(held.Total(), 0) << "the capture damages no sector this way";
            EXPECT_EQ(held.nRight, held.Total())
                << "sectors that a vote of the revolutions restores";
        }
        // A bit wrong on every revolution: the flux does not hold the sector.
        if (fFault == Fault::BitWrong) {
            const corpus::Count& lost = score.lost[static_cast<std::size_t>(n)];
            EXPECT_GT(lost.Total(), 0);
            EXPECT_EQ(lost.nFailed, lost.Total());
        }
    }
}

} // namespace
