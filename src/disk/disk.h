// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The disk services: one interface in the shape of the PC BIOS's, one sector
// per request, each answered with a status word. Which drive answers a drive
// letter (the Linux floppy driver, a simulated drive) is decided when the
// drive is opened, from the environment (backends.cpp has the table).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace disk {

// One disk request. The field names are the BIOS's own.
struct SectorRequest {
    uint32_t drive;        // drive number: 0 is the first floppy drive (A:), 1 the second
    uint32_t head;         // 0 or 1
    uint32_t track;        // 0 to 79
    uint32_t sector;       // 1 to 10
    uint32_t nsectors;     // always 1
    unsigned char* buffer; // the sector's 512 bytes
};

// The function numbers of _bios_disk.
constexpr unsigned DISK_RESET = 0x00;
constexpr unsigned DISK_READ = 0x02;
constexpr unsigned DISK_WRITE = 0x03;

// The status codes a drive answers with. Any other code byte can travel in a
// Status as well (a simulated drive's fault plan gives arbitrary words); the
// passes treat those as the codes without a row of their own.
enum class Status : uint8_t {
    Ok = 0x00,
    BadCommand = 0x01,
    AddressMark = 0x02,
    WriteProtected = 0x03,
    SectorNotFound = 0x04,
    BadSector = 0x0A,
    BadTrack = 0x0B,
    Crc = 0x10,
    EccCorrected = 0x11,
    SeekFailed = 0x40,
    Timeout = 0x80,
    Undefined = 0xBB,
    WriteFault = 0xCC,
};

// The answer to one request: the status code and the number of sectors
// moved. As a 16-bit word (the BIOS's form, which a write pass shows whole
// and the simulated drive logs) the code is the high byte.
struct StatusWord {
    Status fStatus = Status::Ok;
    uint8_t nMoved = 0;

    constexpr uint16_t Word() const {
        return static_cast<uint16_t>((static_cast<unsigned>(fStatus) << 8) | nMoved);
    }
    static constexpr StatusWord FromWord(uint16_t nWord) {
        return {static_cast<Status>(nWord >> 8), static_cast<uint8_t>(nWord & 0xFF)};
    }
    constexpr bool operator==(const StatusWord&) const = default;
};

// How a drive answers a request for a place the disk does not have: a track
// past the last, a head past the second, a sector outside 1 to 10.
struct OffTheDisk {
    Status fTrack = Status::SectorNotFound;
    Status fHead = Status::SectorNotFound;
    Status fSector = Status::SectorNotFound;
};

// A drive opened for the run. Each operation makes one attempt and answers
// with a status word; retrying is the passes' business. The requests that
// reach it are sound (_bios_disk answers the others): they name the drive
// number it was opened as, and a read or a write names one sector of the
// disk and a buffer for it.
class Drive {
  public:
    Drive() = default;
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;
    // Gives the drive back (each backend's destructor calls its GiveBack).
    virtual ~Drive() = default;

    // The drive number it was opened as (0 is A:).
    virtual unsigned DriveNumber() const = 0;

    // Resets the disk system: the drive drops what it holds for the disk and
    // the head goes back to track 0. Moves no sector.
    virtual StatusWord Reset(const SectorRequest& request) = 0;

    // Reads the request's sector into its buffer. After a failure the buffer
    // holds what the drive delivered (each backend says what that is).
    virtual StatusWord ReadSector(const SectorRequest& request) = 0;

    // Writes the request's buffer to its sector.
    virtual StatusWord WriteSector(const SectorRequest& request) = 0;

    // A pass is about to make the requests of one track side. In a write
    // pass pTrackData holds the side's 10 sectors as they are to be written
    // (5,120 bytes, sector 1 first, valid until the next call); in a read
    // pass it is nullptr. A drive that can only write whole tracks writes
    // the side from it; other drives need not look.
    virtual void BeginTrackSide(uint32_t nTrack, uint32_t nHead, const unsigned char* pTrackData) {
        (void)nTrack;
        (void)nHead;
        (void)pTrackData;
    }

    // Gives the drive back as it was found and ends its use: requests after
    // it time out. Harmless when repeated.
    virtual void GiveBack() = 0;

    // Why the drive cannot go on with the run (it cannot keep the records it
    // was asked to keep, say), or nullptr while it can. Once set, the run
    // must end with this reason: nothing the drive answers can be trusted.
    virtual const char* Breakdown() const { return nullptr; }

    // What _bios_disk answers for it to a read or a write off the disk.
    virtual OffTheDisk OffTheDiskAnswers() const { return {}; }

    // How the last read answered Ok got its data when a plain read did not
    // (a flux drive's recovery across revolutions, say), as a short word of
    // the drive's own for the sector map; nullptr for a plain read.
    virtual const char* LastReadHow() const { return nullptr; }
};

// Makes one request of the drive: function DISK_RESET, DISK_READ or
// DISK_WRITE. The passes' one entry. A request the drive could not take is
// answered here and never reaches it, its buffer untouched: another function
// number BadCommand, another drive number than the drive's Timeout, a read
// or a write of other than one sector (or with no buffer) BadCommand, and
// one off the disk as the drive's OffTheDiskAnswers say.
StatusWord _bios_disk(Drive& drive, unsigned nFunction, SectorRequest* pRequest);

// The letter of drive nDrive, as the user names it: 'A' for 0 up to 'Z'
// for 25; '?' past it.
char DriveLetter(unsigned nDrive);

// The environment variable that names drive nDrive, "TOLVEX_DRIVE_A" for
// A:; empty for a drive number without a letter.
std::string DriveVariable(unsigned nDrive);

// What a file is, for a message that says it is not what was asked for:
// "a regular file", "a directory", "a character device", "a FIFO", "a
// socket" or "a file of another kind".
const char* KindOf(mode_t nMode);

// What drive nDrive is, as the environment names it, for the record of a
// run: its kind, as the table of backends names it ("floppy", "sim", "scp",
// "greaseweazle"), and what it opens (a device, a set-up file, a flux file);
// both empty for a value that is refused.
struct DriveSource {
    std::string strKind;
    std::string strNamed;
};
DriveSource DescribeDrive(unsigned nDrive);

// What the run does with the drive: a flux file is read for one and made
// for the other, so the drive must know before its first request.
enum class Access { Read, Write };

// Opens drive nDrive (0 is A:) for the run, to be read or written, as
// TOLVEX_DRIVE_<letter> names it, or /dev/fd<nDrive> when that is not set.
// Returns the drive ready for requests; otherwise nullptr, with a message for
// the user in *pstrReason (what is wrong and what to do).
std::unique_ptr<Drive> OpenDiskDrive(unsigned nDrive, Access fAccess, std::string* pstrReason);

// A file that drive nDrive uses in a run, or the device it is: the image
// file may be none of them, under any name. Each backend names its own
// (backends.cpp asks its row), found without opening the drive.
struct DriveFile {
    std::string strPath; // as the variable or the drive's set-up names it
    // What it is of the drive, as a refusal names it: "the flux file of
    // drive A: itself".
    std::string strWhat;
    bool bMade = false;   // the run makes it anew, in place of one that is there
    bool bDevice = false; // the drive's device: another node of its number is it too
    // Device numbers that are the same drive besides its own (nullptr: none).
    bool (*pfnSameDevice)(dev_t nA, dev_t nB) = nullptr;
};

// The files and the device that drive nDrive uses in a run that reads or
// writes it, as the environment names it; none for a value that is refused
// (the open refuses it then).
std::vector<DriveFile> NameDriveFiles(unsigned nDrive, Access fAccess);

// Whether the file at strPath is the drive's file under any name: the same
// file (device and inode, links followed), or, for the drive's device, a
// device node of its number or of one its pfnSameDevice takes (the kernel's
// floppy driver has one for each format: /dev/fd0 and /dev/fd0u800 are one
// drive). pSt: what stat says of strPath, nullptr when nothing is there yet;
// then it is the drive's file when that is not there either and has the
// same name in the same directory.
bool IsDriveFile(const DriveFile& file, const std::string& strPath, const struct stat* pSt);

} // namespace disk
