// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// What the benchmarks on the simulated drive's rotation model (order_bench,
// trace_replay) measure their passes against.
#pragma once

#include <cstdint>

#include "disk/sim/sim.h"

namespace bench {

// The physical limit of a whole pass at the timing's speed: a reader that
// takes a whole track side per revolution, 160 revolutions, and a step and
// its settling for each of the 79 track changes.
int64_t PhysicalLimitNs(const sim::Timing& timing);

// Nanoseconds of the model, in seconds.
double Seconds(int64_t ns);

} // namespace bench
