// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A Greaseweazle's floppy drive as a drive letter. On the IBM PC bus the
// device has drives A and B (units 0 and 1): drive A: is its unit 0, B: its
// unit 1. TOLVEX_DRIVE_A=/dev/ttyACM0 names the device (any terminal device
// that answers as one); with no TOLVEX_DRIVE_<letter> and no /dev/fd<n>,
// the one Greaseweazle plugged in is found through sysfs by its USB id.
//
// The drive is the flux-track drive (disk/flux/track_drive.h) on the device:
// a track side is read as a revolution and a sector's length of flux at
// most, its stream decoded as it comes and ended with a comms reset once
// every sector has passed whole and good (the
// first read of a session, whose revolution time is not yet known, reads
// from wherever the disk is to the second index pulse and measures it; each
// later read measures it again when it holds two index pulses or a sector
// passes twice), and written from index to index, the flux fitted to 99 %
// of the measured revolution, so that a drive turning a little faster still
// takes the last sector whole, with 3 % more fill at its end, so that a
// slower one still reaches the index.
//
// The session: SetBusType (IBM PC), Select, Motor on. The device's watchdog
// quiesces the drive (deselected, motor off) when no command has come for a
// while, as during a long prompt; before the next command the session is
// started again and what was read of the disk is dropped, since it may have
// been changed meanwhile; so is it when the disk-change line (pin 34, where
// the board can read it) says so. At every way out the motor is switched
// off and the drive deselected: when the drive is given back, and through
// the exit guards on an exit or a signal.
//
// The device's answers become the interface's statuses in one table
// (drive.cpp): NoIndex (no disk) and NoTrk0 (no drive on the cable) time out,
// Wrprot is write protection, a read that overflows the device's buffer is
// made again (twice at most; then what came is decoded), NoUnit and NoBus
// start the session again, and anything else is 0xBB. Every exchange that
// fails counts (the disk-change line's and the delays' too): three running
// end the run with the last one's reason, as do 30 s lost in all to
// exchanges that failed (a device that acknowledges a command and never
// sends what follows) and a line that fails (the device unplugged).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "disk/disk.h"

namespace gw {

// Whether the backend table gives the path to this drive: a character
// device that is a terminal (a USB serial tty, a pseudo-terminal).
bool TakesPath(const std::string& strPath, const struct stat* pSt);

// Whether a Greaseweazle is plugged in (for the drive letter whose variable
// is not set and that has no /dev/fd device).
bool AnyPluggedIn();

// Opens drive nDrive (0 or 1: the device's unit) of the Greaseweazle at
// strPath, or of the one found through sysfs when strPath is empty, and
// starts its session. Returns nullptr with the user's message in *pstrReason:
// none or several found, no permission (the group dialout), the device in
// its bootloader or with firmware too old, a drive letter past B:.
std::unique_ptr<disk::Drive> OpenGreaseweazleDrive(unsigned nDrive, const std::string& strPath,
                                                   disk::Access fAccess, std::string* pstrReason);

// The device the drive uses: its serial line at strPath, or the one plugged
// in when strPath is empty (none when not one is found).
std::vector<disk::DriveFile> NameGreaseweazleFiles(unsigned nDrive, const std::string& strPath,
                                                   disk::Access fAccess);

} // namespace gw
