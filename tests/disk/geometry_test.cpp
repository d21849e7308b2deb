// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include <gtest/gtest.h>

#include "disk/geometry.h"

// Both heads of a track come before the next track, with ten 512-byte sectors a side counted from
// 1: 79/1/10 is ((79 * 2 + 1) * 10 + 9) * 512 = 818688.
TEST(SectorOffset, SlotsFollowTrackHeadSector) {
    struct {
        unsigned track, head, sector, offset;
    } const cases[] = {
        {0, 0, 1, 0},     {0, 0, 10, 9 * 512},    {0, 1, 1, 5120},
        {1, 0, 1, 10240}, {40, 0, 1, 40 * 10240}, {79, 1, 10, 819200 - 512},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(disk::SectorOffset(c.track, c.head, c.sector), c.offset)
            << c.track << "/" << c.head << "/" << c.sector;
    }
}
