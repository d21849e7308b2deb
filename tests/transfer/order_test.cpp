// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transfer/order.h"

namespace {

struct Visit {
    uint32_t track, head, sector;
};

// The order S, H, T is the one the case tables and the failure messages use.
// transfer::SkipSettings takes the track skip before the head skip, so Use sets the fields by
// name; copying by position would swap h and t.
struct Skips {
    int32_t s, h, t;
};

transfer::SkipSettings Use(Skips k) {
    return {.nSectorSkip = k.s, .nTrackInSectorSkip = k.t, .nHeadChangeSectorSkip = k.h};
}

// The whole walk as a pass makes it, stopping at the first position the guard
// refuses (valid is then false).
struct Walk {
    std::vector<Visit> visits;
    bool valid = true;
};

Walk RunWalk(const transfer::SkipSettings& settings = {}) {
    Walk w;
    transfer::VisitingOrder order(settings);
    disk::SectorRequest r{};
    order.BeginWalk(&r);
    do {
        // The guard comes before the push, so visits holds only accepted positions and a refused
        // one is never recorded. The checks below can therefore use a sector as a shift count.
        if (!transfer::IsPositionValid(&r)) {
            w.valid = false;
            break;
        }
        w.visits.push_back({r.track, r.head, r.sector});
        // Ends a walk that does not stop by itself. A whole walk has 80 * 2 * 10 = 1600 visits, so
        // the 1601st trips this; valid stays true, and only a check of the size notices.
        if (w.visits.size() > 1600) {
            break;
        }
    } while (order.AdvanceWalk(&r));
    return w;
}

// The sectors of one head pass, in visiting order, as "1 3 5 ...".
std::string PassOrder(const std::vector<Visit>& visits, uint32_t track, uint32_t head) {
    // Selects by track and head wherever the visits stand in the walk. Blanks go only between
    // numbers, so the result compares directly with the tables, and a pass never reached gives an
    // empty string.
    std::string s;
    for (const Visit& v : visits) {
        if (v.track == track && v.head == head) {
            s += (s.empty() ? "" : " ") + std::to_string(v.sector);
        }
    }
    return s;
}

} // namespace

// With S 2, H 1, T 2, track 0 head 0 goes 1 3 5 7 9; the next step, 11, wraps to 1, which is
// taken, so the pass goes on from 2. Head 1 starts at 1 + 1 = 2 and track 1 at 2 + 2 = 4. Each
// track thus starts 3 further on, which brings track 79 head 1 to sector 9.
TEST(Order, TellingOrders) {
    struct {
        Skips k;
        uint32_t track, head;
        const char* order;
    } const cases[] = {
        {{2, 1, 2}, 0, 0, "1 3 5 7 9 2 4 6 8 10"},  {{2, 1, 2}, 0, 1, "2 4 6 8 10 3 5 7 9 1"},
        {{2, 1, 2}, 1, 0, "4 6 8 10 2 5 7 9 1 3"},  {{2, 1, 2}, 1, 1, "5 7 9 1 3 6 8 10 2 4"},
        {{2, 1, 2}, 2, 0, "7 9 1 3 5 8 10 2 4 6"},  {{2, 1, 2}, 2, 1, "8 10 2 4 6 9 1 3 5 7"},
        {{2, 1, 2}, 3, 1, "1 3 5 7 9 2 4 6 8 10"},  {{2, 1, 2}, 79, 1, "9 1 3 5 7 10 2 4 6 8"},
        {{1, 1, 2}, 0, 0, "1 2 3 4 5 6 7 8 9 10"},  {{1, 1, 2}, 0, 1, "2 3 4 5 6 7 8 9 10 1"},
        {{1, 1, 2}, 1, 0, "4 5 6 7 8 9 10 1 2 3"},  {{3, 1, 2}, 0, 0, "1 4 7 10 3 6 9 2 5 8"},
        {{4, 1, 2}, 0, 0, "1 5 9 3 7 2 6 10 4 8"},  {{5, 1, 2}, 0, 0, "1 6 2 7 3 8 4 9 5 10"},
        {{6, 1, 2}, 0, 0, "1 7 3 9 5 2 8 4 10 6"},  {{7, 1, 2}, 0, 0, "1 8 5 2 9 6 3 10 7 4"},
        {{8, 1, 2}, 0, 0, "1 9 7 5 3 2 10 8 6 4"},  {{9, 1, 2}, 0, 0, "1 10 9 8 7 6 5 4 3 2"},
        {{2, 1, 0}, 1, 0, "2 4 6 8 10 3 5 7 9 1"},  {{2, 0, 2}, 0, 1, "1 3 5 7 9 2 4 6 8 10"},
        {{2, 0, 2}, 1, 0, "3 5 7 9 1 4 6 8 10 2"},  {{1, 0, 0}, 0, 0, "1 2 3 4 5 6 7 8 9 10"},
        {{1, 0, 0}, 41, 1, "1 2 3 4 5 6 7 8 9 10"}, {{1, 0, 0}, 79, 1, "1 2 3 4 5 6 7 8 9 10"},
    };
    for (const auto& c : cases) {
        Walk w = RunWalk(Use(c.k));
        ASSERT_TRUE(w.valid);
        EXPECT_EQ(PassOrder(w.visits, c.track, c.head), c.order)
            << "S " << c.k.s << " H " << c.k.h << " T " << c.k.t << ", track " << c.track
            << " head " << c.head;
    }
}

TEST(Order, DefaultsHeadZeroStartsRunThroughEveryTenTracks) {
    Walk w = RunWalk();
    std::string starts;
    for (uint32_t track = 0; track < 20; ++track) {
        // Two characters are a one-digit sector with its blank, or "10" without one, hence the
        // "103" in the expected string. The starts move by 3 and wrap past 10, so they repeat
        // after ten tracks.
        starts += PassOrder(w.visits, track, 0).substr(0, 2);
    }
    EXPECT_EQ(starts, "1 4 7 103 6 9 2 5 8 1 4 7 103 6 9 2 5 8 ");
}

// Every accepted combination of settings: the walk is whole and every head
// pass a permutation of the track's sectors, with the skews between passes.
TEST(Order, EveryAcceptedSettingWalksTheWholeDisk) {
    // One subtraction is enough: the largest sum is sector 10 plus a skew of 9, and 19 becomes 9.
    auto wrap = [](uint32_t n) { return n > 10 ? n - 10 : n; };
    for (int32_t s = 1; s <= 9; ++s) {
        // Made anew for each sector skip but shared by all head and track skews, which may change
        // where a pass starts but not the order that follows from that start.
        std::map<uint32_t, std::string> orderFromFirst; // a pass's order by its first sector
        for (int32_t h = 0; h <= 9; ++h) {
            for (int32_t t = 0; t <= 9; ++t) {
                SCOPED_TRACE("S " + std::to_string(s) + " H " + std::to_string(h) + " T " +
                             std::to_string(t));
                Walk w = RunWalk(Use({s, h, t}));
                ASSERT_TRUE(w.valid);
                // Must stop the test on failure, since the loop below indexes 160 passes of ten
                // visits without further checks.
                ASSERT_EQ(w.visits.size(), 1600u);
                EXPECT_EQ(w.visits[0].track, 0u);
                EXPECT_EQ(w.visits[0].head, 0u);
                EXPECT_EQ(w.visits[0].sector, 1u);
                for (size_t pass = 0; pass < 160; ++pass) {
                    const Visit* v = &w.visits[pass * 10];
                    unsigned seen = 0;
                    std::string order;
                    for (int i = 0; i < 10; ++i) {
                        ASSERT_EQ(v[i].track, pass / 2);
                        ASSERT_EQ(v[i].head, pass % 2);
                        // Sets one bit per sector. Ten visits fill bits 1 to 10, 0x7FE, only if no
                        // sector repeats; a duplicate leaves a bit missing.
                        seen |= 1u << v[i].sector;
                        order += std::to_string(v[i].sector) + " ";
                    }
                    ASSERT_EQ(seen, 0x7FEu) << "track " << pass / 2 << " head " << pass % 2;
                    // emplace keeps an entry already there, so the first pass seen with this
                    // starting sector sets the order, and later ones are compared with it.
                    auto [it, added] = orderFromFirst.emplace(v[0].sector, order);
                    EXPECT_EQ(it->second, order) << "pass order not fixed by its first sector";
                    if (pass % 2 == 1) {
                        const Visit* head0 = v - 10;
                        // The skew counts from the first sector of the pass before, not from the
                        // last one visited. With H 3, a head 0 pass starting at 9 puts head 1 at
                        // 12 - 10 = 2.
                        EXPECT_EQ(v[0].sector, wrap(head0[0].sector + h));
                        if (h == 0) {
                            EXPECT_EQ(PassOrder(w.visits, v[0].track, 1),
                                      PassOrder(w.visits, v[0].track, 0));
                        }
                    } else if (pass > 0) {
                        const Visit* head1 = v - 10;
                        EXPECT_EQ(v[0].sector, wrap(head1[0].sector + t));
                    }
                }
            }
        }
    }
}

// Settings outside the accepted ranges: the walk reaches a position off the
// track, which the guard refuses, and nothing is touched out of bounds.
TEST(Order, GuardRefusesPositionsFromSettingsOutOfRange) {
    // Each row puts at least one skip out of range, on either side, with the int32_t extremes
    // among them.
    const Skips cases[] = {
        {-1, 1, 2},        {11, 1, 2},        {15, 1, 2},        {2, 11, 2},  {2, 1, 11},
        {2, -3, 2},        {2, 1, -2},        {-4, 1, 2},        {2, 20, 20}, {INT32_MAX, 1, 2},
        {INT32_MIN, 1, 2}, {2, INT32_MAX, 2}, {2, 1, INT32_MIN},
    };
    for (const Skips& k : cases) {
        Walk w = RunWalk(Use(k));
        // The refusal may come at any step of the walk. A walk that ended normally or ran into the
        // visit limit leaves valid true and fails here.
        EXPECT_FALSE(w.valid) << "S " << k.s << " H " << k.h << " T " << k.t;
    }
}

// Takes both ends of the accepted range, 0/1 and 79/10, and the values just outside: track 80,
// sectors 0 and 11. UINT32_MAX is what a track of -1 becomes when unsigned.
TEST(Order, GuardChecksTrackAndSector) {
    struct {
        uint32_t track, sector;
        int valid;
    } const cases[] = {
        {0, 1, 1}, {79, 10, 1}, {80, 1, 0}, {0, 0, 0}, {0, 11, 0}, {UINT32_MAX, 5, 0},
    };
    for (const auto& c : cases) {
        disk::SectorRequest r{};
        r.track = c.track;
        r.sector = c.sector;
        EXPECT_EQ(transfer::IsPositionValid(&r), c.valid != 0) << c.track << "/" << c.sector;
    }
}
