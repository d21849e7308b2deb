// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "rotation.h"

#include "disk/geometry.h"

namespace bench {

int64_t PhysicalLimitNs(const sim::Timing& timing) {
    return disk::SAM_TRACKS * disk::SAM_HEADS * timing.nRotationNs +
           (disk::SAM_TRACKS - 1) * (timing.nStepNs + timing.nSettleNs);
}

double Seconds(int64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

} // namespace bench
