// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/disk.h"

#include <sys/stat.h>

#include "disk/geometry.h"

namespace disk {

// Screens each request before handing it to the drive's virtual methods, so that a backend can
// index by head, track and sector without range checks; the helpers after it turn drive numbers
// and file modes into text.
StatusWord _bios_disk(Drive& drive, unsigned nFunction, SectorRequest* pRequest) {
    const SectorRequest& request = *pRequest;
    if (nFunction != DISK_RESET && nFunction != DISK_READ && nFunction != DISK_WRITE) {
        return {Status::BadCommand, 0};
    }
    if (request.drive != drive.DriveNumber()) {
        return {Status::Timeout, 0}; // nothing answers on another drive number
    }
    // Dispatched before the checks below, so a reset needs no buffer, sector count or valid place.
    if (nFunction == DISK_RESET) {
        return drive.Reset(request);
    }
    if (request.nsectors != 1 || request.buffer == nullptr) {
        return {Status::BadCommand, 0}; // one sector per request, and somewhere to put it
    }
    const OffTheDisk answers = drive.OffTheDiskAnswers();
    // The first check that fails picks the answer: head 2 with track 80 gets fHead, not fTrack.
    if (request.head >= disk::SAM_HEADS) {
        return {answers.fHead, 0};
    }
    if (request.track >= disk::SAM_TRACKS) {
        return {answers.fTrack, 0};
    }
    // Sectors count from 1, so 0 is refused too; TrackDrive's offset, nSector - 1, would wrap on
    // it.
    if (request.sector < 1 || request.sector > disk::SAM_SECTORS) {
        return {answers.fSector, 0};
    }
    return nFunction == DISK_READ ? drive.ReadSector(request) : drive.WriteSector(request);
}

char DriveLetter(unsigned nDrive) {
    return nDrive < 26 ? static_cast<char>('A' + nDrive) : '?';
}

std::string DriveVariable(unsigned nDrive) {
    // The std::string comes first so that + appends the letter; on a bare literal it would move
    // the pointer.
    return nDrive < 26 ? std::string("TOLVEX_DRIVE_") + DriveLetter(nDrive) : std::string();
}

const char* KindOf(mode_t nMode) {
    if (S_ISREG(nMode)) {
        return "a regular file";
    }
    if (S_ISDIR(nMode)) {
        return "a directory";
    }
    if (S_ISCHR(nMode)) {
        return "a character device";
    }
    if (S_ISFIFO(nMode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(nMode)) {
        return "a socket";
    }
    // Block devices end up here.
    return "a file of another kind";
}

} // namespace disk
