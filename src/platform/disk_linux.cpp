// Placeholder for the Linux floppy drive until its layer lands: no drive can
// be opened, so tolvex refuses every copy before it draws a map.
#include <cstdio>

#include "platform/disk.h"

namespace bios {

uint16_t _bios_disk(unsigned, SectorRequest*) {
    return 0x8000; // no drive answers
}

int OpenDiskDrive(unsigned nDrive, char* strReason, std::size_t nReasonSize) {
    snprintf(strReason, nReasonSize,
             "Floppy drive %c: is not available: this build of tolvex has no floppy drive "
             "support yet.",
             nDrive < 26 ? static_cast<char>('A' + nDrive) : '?');
    return 1;
}

} // namespace bios
