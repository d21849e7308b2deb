// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/disk.h"

namespace disk {

StatusWord _bios_disk(Drive& drive, unsigned nFunction, SectorRequest* pRequest) {
    switch (nFunction) {
    case DISK_RESET:
        return drive.Reset(*pRequest);
    case DISK_READ:
        return drive.ReadSector(*pRequest);
    case DISK_WRITE:
        return drive.WriteSector(*pRequest);
    default:
        return {Status::BadCommand, 0};
    }
}

} // namespace disk
