// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A test driver for the Linux floppy layer on its own: moves a whole disk
// between drive DRIVE (/dev/fd<DRIVE>) and an image file through
// OpenFloppyDrive and _bios_disk,
// track by track in plain order, with the same budget of nine requests a
// sector as tolvex. A drive that times out or a write-protected disk is
// reported on a line of its own ("WAIT 80h", "WAIT 03h") and the driver
// reads one line from standard input before it asks again, so that a test
// can act (insert the disk, write-enable it) and then answer.
//
//     floppy_driver read|write DRIVE IMAGE
//     floppy_driver settings DRIVE
//
// "settings" prints the drive's geometry and error thresholds as the kernel
// holds them, so that a test can see they are given back after a run.
//
// Exit status: 0 when every sector moved, 1 when the drive cannot be opened
// or the image file cannot be read or written, 2 when sectors failed, 3 when
// the drive stayed not ready.
#include <fcntl.h>
#include <linux/fd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/linux/floppy.h"

namespace {

constexpr unsigned SECTOR_BYTES = 512;
constexpr unsigned DISK_BYTES = 80 * 2 * 10 * SECTOR_BYTES;

bool ReadImage(const char* strPath, std::vector<unsigned char>& image) {
    FILE* pFile = fopen(strPath, "rb");
    if (pFile == nullptr) {
        return false;
    }
    size_t n = fread(image.data(), 1, image.size(), pFile);
    bool bMore = fgetc(pFile) != EOF;
    fclose(pFile);
    return n == image.size() && !bMore;
}

bool WriteImage(const char* strPath, const std::vector<unsigned char>& image) {
    FILE* pFile = fopen(strPath, "wb");
    if (pFile == nullptr) {
        return false;
    }
    bool bOk = fwrite(image.data(), 1, image.size(), pFile) == image.size();
    return fclose(pFile) == 0 && bOk;
}

void WaitForLine() {
    char line[64];
    if (fgets(line, sizeof line, stdin) == nullptr) {
        exit(3);
    }
}

int PrintSettings(unsigned nDrive) {
    char strPath[32];
    snprintf(strPath, sizeof strPath, "/dev/fd%u", nDrive);
    int fdDevice = open(strPath, O_RDONLY | O_NDELAY);
    if (fdDevice < 0) {
        perror(strPath);
        return 1;
    }
    floppy_struct g{};
    if (ioctl(fdDevice, FDGETPRM, &g) == 0) {
        printf("geometry %u/%u/%u/%u\n", g.size, g.sect, g.head, g.track);
    } else {
        printf("geometry none\n");
    }
    floppy_max_errors e{};
    if (ioctl(fdDevice, FDGETMAXERRS, &e) == 0) {
        printf("maxerrors %u %u %u %u %u\n", e.abort, e.read_track, e.reset, e.recal, e.reporting);
    }
    close(fdDevice);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "settings") == 0) {
        return PrintSettings(static_cast<unsigned>(atoi(argv[2])));
    }
    if (argc != 4 || (strcmp(argv[1], "read") != 0 && strcmp(argv[1], "write") != 0)) {
        fprintf(stderr, "usage: floppy_driver read|write DRIVE IMAGE\n");
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool bWrite = strcmp(argv[1], "write") == 0;
    unsigned nDrive = static_cast<unsigned>(atoi(argv[2]));
    std::vector<unsigned char> image(DISK_BYTES);
    if (bWrite && !ReadImage(argv[3], image)) {
        fprintf(stderr, "cannot read %s as an 819,200-byte image\n", argv[3]);
        return 1;
    }
    std::string strReason;
    std::unique_ptr<disk::Drive> pDrive =
        floppy::OpenFloppyDrive(nDrive, "/dev/fd" + std::to_string(nDrive), &strReason);
    if (pDrive == nullptr) {
        printf("OPEN FAILED: %s\n", strReason.c_str());
        return 1;
    }
    disk::SectorRequest request{};
    request.drive = nDrive;
    request.nsectors = 1;
    disk::_bios_disk(*pDrive, disk::DISK_RESET, &request);

    unsigned nFailed = 0, nRequests = 0;
    for (unsigned nTrack = 0; nTrack < 80; nTrack++) {
        for (unsigned nHead = 0; nHead < 2; nHead++) {
            for (unsigned nSector = 1; nSector <= 10; nSector++) {
                request.track = nTrack;
                request.head = nHead;
                request.sector = nSector;
                request.buffer =
                    image.data() + ((nTrack * 2 + nHead) * 10 + nSector - 1) * SECTOR_BYTES;
                unsigned nBudget = 8;
                disk::Status fStatus;
                for (;;) {
                    fStatus = disk::_bios_disk(*pDrive, bWrite ? disk::DISK_WRITE : disk::DISK_READ,
                                               &request)
                                  .fStatus;
                    nRequests++;
                    unsigned nCode = static_cast<unsigned>(fStatus);
                    if (fStatus == disk::Status::Ok || nBudget == 0) {
                        break;
                    }
                    printf("STATUS %02Xh track %u head %u sector %u\n", nCode, nTrack, nHead,
                           nSector);
                    bool bProtected = bWrite && fStatus == disk::Status::WriteProtected;
                    if (fStatus == disk::Status::Timeout || bProtected) {
                        printf("WAIT %02Xh\n", nCode);
                        WaitForLine();
                    }
                    if (!bProtected) {
                        nBudget--;
                    }
                }
                if (fStatus == disk::Status::Timeout) {
                    printf("NOT READY\n");
                    return 3;
                }
                if (nBudget == 0) {
                    nFailed++;
                }
            }
        }
    }
    if (!bWrite && !WriteImage(argv[3], image)) {
        fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    printf("DONE requests %u failed %u\n", nRequests, nFailed);
    return nFailed == 0 ? 0 : 2;
}
