// gw_emulator: a Greaseweazle and the PC floppy drive on its cable, with a
// SAM Coupe disk in it, behind a pseudo-terminal, so that a host program for
// the device can be tried without one.
//
//     gw_emulator SETUP-FILE
//
// It opens a pseudo-terminal, prints the path of its slave side on standard
// output (one line) and answers the device's protocol there until it is
// killed or its standard input reaches its end. A host opens the path as it
// opens /dev/ttyACM0. Nothing waits in real time: turning the disk, stepping
// and spinning up move a virtual clock, which the result file shows.
//
// The set-up file: one directive per line; "#" starts a comment; numbers are
// decimal (fractions where a time or percentage is asked) or 0x-hex. C H S
// name a cylinder (0-79), a head (0-1) and a sector (1-10); each may be "*".
//
//   The disk
//     image PATH          the disk's contents: a raw image of 819,200 bytes,
//                         sectors in the order track, head, sector. Without it
//                         every sector holds its name, "T07 H1 S03 " repeated.
//     layout NAME         how the tracks were formatted: "tolvex" (tolvex's
//                         own layout: no index mark, gap 3 of 40 bytes, 4E to
//                         6,250 bytes; the default), "emulator" (no index
//                         mark, gap 4a 60, gap 3 24) or "pc" (gap 4a 80, an
//                         index mark, gap 1 50, gap 3 30).
//     nodisk              no disk in the drive: no index pulse, no flux.
//     insert-after N seconds|commands
//                         no disk until N seconds of the virtual clock have
//                         passed or N commands have been answered; then a disk
//                         is in, and the disk-change line stays low until a step.
//     protected [N]       the disk is write-protected: WriteFlux and EraseFlux
//                         answer Wrprot; with N, the first N do and then the
//                         tab is slid.
//   Planted faults (the last of several rules for a sector counts)
//     bad-data C H S [N|P%]
//                         the sector's data CRC fails: on every revolution; or
//                         the first N times its data field passes the head in a
//                         read; or on each pass with a chance of P percent.
//     weak C H S [OFFSET [LENGTH]]
//                         weak bits: LENGTH bytes (default 4) of the data from
//                         OFFSET (default 100) read differently on every
//                         revolution, so the data CRC fails.
//     bad-id C H S        the ID field's CRC is wrong.
//     no-id C H S         the ID field is missing (its gap is still there).
//     no-data C H S       the data field is missing.
//     unformatted C H [noise]
//                         the track side holds no flux at all, or noise (flux
//                         at random intervals, no sync anywhere).
//     overflow [N]        reads end part way with FluxOverflow: every read, or
//                         the first N.
//   The drive (one drive per unit, each with the same disk)
//     units U...          the units with a drive on the cable (default 0); a
//                         unit without one never finds track 0 or an index.
//     speed PERCENT       the rotation speed's error: 2 turns 2 % fast, -2 slow.
//     drift PERCENT [MS]  the speed wanders by up to PERCENT more, as a sine
//                         over MS milliseconds (default 2000) of the device's
//                         busy time (not the host's time between commands).
//     jitter NS           each transition moves by a normal error of NS
//                         nanoseconds' standard deviation.
//     seed N              the seed of the angle each read starts at, of the
//                         jitter, the chances and the noise (default 1): the
//                         same set-up and commands give the same flux.
//   The device
//     firmware MAJOR.MINOR
//                         the firmware's version (default 1.5). Before 0.24
//                         ReadFlux and WriteFlux take other frames (theirs are
//                         refused with BadCommand); before 1.0 the delays are
//                         the first five; before 1.1 GetInfo 7 is refused.
//     bootloader          the firmware runs its bootloader: GetInfo says it is
//                         not the main firmware; other commands are refused.
//     sample-hz N         the sample clock (default 72000000).
//   Files
//     result PATH         rewritten (whole, by rename) before each command's
//                         last reply byte: "key value" lines with the virtual
//                         clock and counts (see WriteResult in device.cpp).
//     log PATH            one line per command, in order (see LogCommand).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gwemu {

constexpr int ANY = -1; // a wildcard cylinder, head or sector

enum class Layout { Tolvex, Emulator, Pc };

enum class SectorFaultKind { BadData, Weak, BadId, NoId, NoData };

struct SectorFault {
    SectorFaultKind kind = SectorFaultKind::BadData;
    int nCylinder = ANY, nHead = ANY, nSector = ANY;
    long nPasses = -1;      // BadData: the first nPasses fail; -1 every one
    double dPercent = -1;   // BadData: the chance of failing on each pass; -1 none
    unsigned nOffset = 100; // Weak: the first byte of the data that is weak
    unsigned nLength = 4;   // Weak: how many
};

struct TrackFault {
    int nCylinder = ANY, nHead = ANY;
    bool bNoise = false; // noise rather than no flux
};

struct Config {
    std::string strImagePath; // empty: the naming pattern
    Layout layout = Layout::Tolvex;
    bool bNoDisk = false;
    double dInsertAfterSeconds = -1; // -1: no such delay
    long nInsertAfterCommands = -1;
    long nProtectedWrites = 0; // writes refused as write-protected; -1 always
    std::vector<SectorFault> sectorFaults;
    std::vector<TrackFault> trackFaults;
    long nOverflowReads = 0; // -1 every read
    std::vector<int> units = {0};
    double dSpeedPercent = 0;
    double dDriftPercent = 0;
    double dDriftPeriodSeconds = 2;
    double dJitterNs = 0;
    uint32_t nSeed = 1;
    int nFirmwareMajor = 1, nFirmwareMinor = 5;
    bool bBootloader = false;
    uint32_t nSampleHz = 72'000'000;
    std::string strResultPath;
    std::string strLogPath;
};

// Reads a set-up text. Returns true when it is sound; otherwise false, with
// the line number and what is wrong in *pError.
bool ParseSetup(const std::string& strText, Config* pConfig, std::string* pError);

// True when the firmware is at least major.minor.
inline bool FirmwareAtLeast(const Config& config, int nMajor, int nMinor) {
    return config.nFirmwareMajor > nMajor ||
           (config.nFirmwareMajor == nMajor && config.nFirmwareMinor >= nMinor);
}

} // namespace gwemu
