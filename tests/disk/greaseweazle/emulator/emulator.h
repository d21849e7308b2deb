// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// gw_emulator: a Greaseweazle and the PC floppy drive on its cable, with a
// SAM Coupe disk in it, behind a pseudo-terminal, so that a host program for
// the device can be tried without one.
//
//     gw_emulator SETUP-FILE
//
// It opens a pseudo-terminal, prints the path of its slave side on standard
// output (one line) and answers the device's protocol there until it is
// killed or its standard input reaches its end. A host opens the path as it
// opens /dev/ttyACM0, and clears the comms as on the device, by setting the
// baud rate to 10000 and back (port.h tells how the emulator sees that).
// Nothing waits in real time: turning the disk, stepping and spinning up
// move a virtual clock, which the result file shows.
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
//                         the first N times the sector (its ID and data
//                         fields) passes the head whole in a read; or on each
//                         pass with a chance of P percent.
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
//     seed N              the seed of the angle the disk starts at, of the
//                         jitter, the chances and the noise (default 1): the
//                         same set-up and commands at the same times give
//                         the same flux.
//   The device
//     firmware MAJOR.MINOR
//                         the firmware's version (default 1.5). Before 0.24
//                         ReadFlux and WriteFlux take other frames (theirs are
//                         refused with BadCommand); before 1.0 (0.31) the
//                         delays are the first five; before 1.1 GetInfo 7 is
//                         refused.
//     bootloader          the firmware runs its bootloader: GetInfo says it is
//                         not the main firmware; other commands are refused.
//     half-answer COMMAND the command (GetInfo, GetParams, GetPin or ReadFlux,
//                         by its name) is acknowledged and what should follow
//                         the ack (its payload, its stream) never comes.
//     sample-hz N         the sample clock (default 72000000).
//   Files
//     result PATH         rewritten (whole, by rename) before each command's
//                         last reply byte, and when the emulator waits for
//                         the rest of a frame, one "key value" a line:
//                           commands, comms_resets    seen so far
//                           host_bytes                taken from the host so far
//                           clock_us                  the virtual clock: the
//                                                     device's busy time and
//                                                     the host's between commands
//                           busy_us                   the device's busy time:
//                                                     select, steps, settle,
//                                                     spin-up, flux moved, waits
//                           revolutions               turned under the head in
//                                                     reads, writes and erases
//                           reads, writes, erases, seeks, steps, spin_ups,
//                           watchdog                  (times it quiesced the drives)
//     log PATH            one line per command, as it ends:
//                           Seek [02 03 28] Okay unit=0 cyl=40 head=1 status=Okay clock_us=812
//                         (the frame, the ack, the selected unit, the
//                         firmware's cylinder, the head, the last flux status);
//                         a read that a comms reset ended says ended=reset.
//
// The disk turns on as a real one does: from a random angle at the start,
// at the set-up's speed, over the virtual clock (the device's busy time and
// the host's time between commands alike), so that a command starts where
// the last one left the disk and a wait for the index is a real one.
//
// The protocol is the device's, as its description has it; where the
// description leaves a choice, the emulator makes this one:
//   - Update, GetIndexTimes, SwitchFwMode, SourceBytes, SinkBytes and
//     TestMode are not emulated: BadCommand, as any unknown code.
//   - Every GetInfo payload is 32 bytes. GetInfo 7 with no unit selected
//     answers Okay with no flag set.
//   - ReadFlux without the linger lingers 500 us after the last index. The
//     stream ends with a Space for the time after the last transition, so
//     that it tells how long the read sampled. A read that finds no index
//     (no disk, the motor off, no drive) streams Space for 2 s and then
//     GetFluxStatus says NoIndex; one limited by ticks alone just samples.
//     With neither limit a read streams until the host clears the comms.
//     The stream goes out in pieces of 1/128 of a revolution, each once the
//     host has taken the one before, so that a read the host ends with a
//     comms reset has turned the disk about as far as the host had read.
//   - WriteFlux reads the whole stream, then writes it from the index (cue)
//     or from wherever the disk is; it stops at the next index (terminate)
//     or when the stream ends, and the last interval is never written. Index
//     opcodes in a write stream are skipped. Its one-byte answer is 0; the
//     outcome is GetFluxStatus's. Without a disk it is not write-protected:
//     a cued write finds no index.
//   - EraseFlux erases from wherever the disk is for its ticks.
//   - A Seek to 0, or any Seek while the firmware does not know the
//     cylinder (after power-on or Reset), steps out until track 0 shows;
//     cylinders 0 to 255 are taken, and the head stops at cylinder 83.
//   - NoClickStep is refused with BadCylinder away from cylinder 0.
//   - SetPin takes pins 2, 4 and 6; GetPin reads those and 26, 28, 34.
//     With no drive selected every line reads high.
//   - A comms reset ends the command under way (a stream being sent or
//     taken, a frame half received) and throws away what the host has not
//     read yet; the drives keep their state.
//   - The watchdog quiesces the drives (none selected, every motor off)
//     once a command comes after a quiet spell at least as long as its
//     delay.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/sim/setup.h"

namespace gwemu {

constexpr int ANY = sim::ANY; // a wildcard cylinder, head or sector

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
    std::vector<uint8_t> halfAnswered; // command codes acked without what follows
    uint32_t nSampleHz = 72'000'000;
    std::string strResultPath;
    std::string strLogPath;
};

// Reads a set-up text. Returns true when it is sound; otherwise false, with
// the line number and what is wrong in *pstrReason.
bool ParseSetup(const std::string& strText, Config* pConfig, std::string* pstrReason);

// True when the firmware is at least major.minor; 0.31 and later 0.x count
// as 1.0, which is 0.31 renumbered.
inline bool FirmwareAtLeast(const Config& config, int nMajor, int nMinor) {
    int nHave = config.nFirmwareMajor == 0 && config.nFirmwareMinor >= 31
                    ? 1000
                    : config.nFirmwareMajor * 1000 + config.nFirmwareMinor;
    return nHave >= nMajor * 1000 + nMinor;
}

} // namespace gwemu
