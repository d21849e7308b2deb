// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/geometry.h"

namespace disk {

unsigned SectorOffset(unsigned track, unsigned head, unsigned sector) {
    return ((track * SAM_HEADS + head) * SAM_SECTORS + sector - 1) * SAM_SECTOR_BYTES;
}

} // namespace disk
