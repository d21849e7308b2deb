// The disk services: one operation in the shape of the PC BIOS's, one sector
// per request, answering with a status word. Which drive answers (the Linux
// floppy driver or a simulated drive) is chosen when the program is linked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bios {

// One disk request.
struct SectorRequest {
    uint32_t drive;        // drive number: 0 is the first floppy drive (A:), 1 the second
    uint32_t head;         // 0 or 1
    uint32_t track;        // 0 to 79
    uint32_t sector;       // 1 to 10
    uint32_t nsectors;     // always 1
    unsigned char* buffer; // the sector's 512 bytes
};

constexpr unsigned DISK_RESET = 0x00;
constexpr unsigned DISK_READ = 0x02;
constexpr unsigned DISK_WRITE = 0x03;

// Status codes (the high byte of a status word).
constexpr unsigned STATUS_OK = 0x00;
constexpr unsigned STATUS_ADDRESS_MARK = 0x02;
constexpr unsigned STATUS_WRITE_PROTECTED = 0x03;
constexpr unsigned STATUS_SECTOR_NOT_FOUND = 0x04;
constexpr unsigned STATUS_BAD_SECTOR = 0x0A;
constexpr unsigned STATUS_BAD_TRACK = 0x0B;
constexpr unsigned STATUS_CRC = 0x10;
constexpr unsigned STATUS_ECC_CORRECTED = 0x11;
constexpr unsigned STATUS_SEEK_FAILED = 0x40;
constexpr unsigned STATUS_TIMEOUT = 0x80;
constexpr unsigned STATUS_UNDEFINED = 0xBB;
constexpr unsigned STATUS_WRITE_FAULT = 0xCC;

// Makes one request: function DISK_RESET, DISK_READ or DISK_WRITE. Returns the
// status word: the status code in the high byte, the number of sectors moved
// in the low byte. A read leaves in the buffer what the drive delivered.
uint16_t _bios_disk(unsigned nFunction, SectorRequest* pRequest);

// Opens drive nDrive for the run. Returns 0 when it is ready for requests;
// otherwise non-zero, with a message for the user in strReason (the device,
// the system's reason and what to do).
int OpenDiskDrive(unsigned nDrive, char* strReason, std::size_t nReasonSize);

} // namespace bios
