// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// guest_bench: the helper of the real-driver benchmark in the QEMU guest,
// linked statically like the other programs there. It sets up the floppy
// drive the way a copy with dd needs it and times one command.
//
//   guest_bench geometry DRIVE
//       Sets the SAM disk's geometry on /dev/fdDRIVE (80 tracks, 2 heads,
//       10 sectors of 512 bytes, 250 kbit/s) with FDSETPRM and keeps it, so
//       that dd sees the 819,200-byte device tolvex sees.
//   guest_bench trackreads DRIVE N
//       Sets the driver's read_track threshold (the driver reads a whole
//       track into its track buffer while a request has had fewer than N
//       errors; 0 never, as tolvex sets it while it runs) and prints the
//       value it had.
//   guest_bench flush DRIVE
//       Drops what the kernel holds of the disk (its track buffer and the
//       page cache of the device), so that the next read goes to the disk.
//   guest_bench mark
//       Reads the floppy controller's tape drive register (port 0x3f3), which
//       the kernel's driver never reads: in QEMU's trace of the controller's
//       ports it marks where the next run begins (bench/trace_replay).
//   guest_bench time LOG LABEL console|pty|none PROGRAM [ARG...]
//       Runs PROGRAM and appends to LOG one line:
//           LABEL WALL_US USER_US SYS_US TERMINAL_BYTES EXIT_STATUS
//       console: PROGRAM keeps this process's terminal and files;
//       pty:     PROGRAM runs in a new session on a fresh 80x25
//                pseudo-terminal that this process reads all the time
//                (needs devpts on /dev/pts);
//       none:    PROGRAM runs in a new session with no terminal, standard
//                input from /dev/null, its output to /dev/null.
#include <fcntl.h>
#include <linux/fd.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"

namespace {

using bench::Die;

void Usage() {
    fputs("usage: guest_bench geometry DRIVE\n"
          "       guest_bench trackreads DRIVE N\n"
          "       guest_bench flush DRIVE\n"
          "       guest_bench mark\n"
          "       guest_bench time LOG LABEL console|pty|none PROGRAM [ARG...]\n",
          stderr);
    exit(2);
}

int OpenDrive(const char* strDrive) {
    std::string strPath = std::string("/dev/fd") + strDrive;
    int fd = open(strPath.c_str(), O_RDWR | O_NDELAY); // the settings need write access
    if (fd < 0) {
        Die(strPath);
    }
    return fd;
}

int SetGeometry(const char* strDrive) {
    int fd = OpenDrive(strDrive);
    floppy_struct g{};
    g.size = 1600;
    g.sect = 10;
    g.head = 2;
    g.track = 80;
    g.gap = 0x25;
    g.rate = 0x02;
    g.spec1 = 0xDF;
    g.fmt_gap = 0x2E;
    if (ioctl(fd, FDSETPRM, &g) != 0) {
        Die("FDSETPRM");
    }
    if (ioctl(fd, FDFLUSH, nullptr) != 0) {
        Die("FDFLUSH");
    }
    floppy_struct now{};
    if (ioctl(fd, FDGETPRM, &now) != 0) {
        Die("FDGETPRM");
    }
    printf("geometry %u/%u/%u/%u\n", now.size, now.sect, now.head, now.track);
    close(fd);
    return now.size == 1600 && now.sect == 10 && now.head == 2 && now.track == 80 ? 0 : 1;
}

int SetTrackReads(const char* strDrive, const char* strThreshold) {
    int fd = OpenDrive(strDrive);
    floppy_max_errors e{};
    if (ioctl(fd, FDGETMAXERRS, &e) != 0) {
        Die("FDGETMAXERRS");
    }
    printf("%u\n", e.read_track);
    e.read_track = static_cast<unsigned>(atoi(strThreshold));
    if (ioctl(fd, FDSETMAXERRS, &e) != 0) {
        Die("FDSETMAXERRS");
    }
    close(fd);
    return 0;
}

int Flush(const char* strDrive) {
    int fd = OpenDrive(strDrive);
    if (ioctl(fd, FDFLUSH, nullptr) != 0) {
        Die("FDFLUSH");
    }
    close(fd);
    return 0;
}

int Mark() {
    constexpr unsigned short TAPE_DRIVE = 0x3f3;
    if (ioperm(TAPE_DRIVE, 1, 1) != 0) {
        Die("ioperm");
    }
    (void)inb(TAPE_DRIVE);
    return 0;
}

int Time(char** argv) {
    const char* strLog = argv[0];
    const char* strLabel = argv[1];
    std::string strMode = argv[2];
    char** programArgv = argv + 3;
    if (strMode != "console" && strMode != "pty" && strMode != "none") {
        Usage();
    }

    std::size_t nBytes = 0;
    int fdMaster = -1;
    double dStart = bench::NowS();
    pid_t pid = strMode == "pty" ? bench::ForkOnTerminal(&fdMaster) : fork();
    if (pid < 0) {
        Die("fork");
    }
    if (pid == 0) {
        if (strMode == "none") {
            setsid();
            int fd = open("/dev/null", O_RDWR);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execv(programArgv[0], programArgv);
        _exit(127);
    }
    if (fdMaster >= 0) {
        nBytes = bench::ReadToEnd(fdMaster);
    }
    rusage usage{};
    int nStatus = bench::Wait(pid, &usage);
    double dWall = (bench::NowS() - dStart) * 1e6;
    if (fdMaster >= 0) {
        close(fdMaster);
    }
    int nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    FILE* f = fopen(strLog, "a");
    if (f == nullptr) {
        Die(strLog);
    }
    fprintf(f, "%s %.0f %.0f %.0f %zu %d\n", strLabel, dWall, bench::Microseconds(usage.ru_utime),
            bench::Microseconds(usage.ru_stime), nBytes, nExit);
    fclose(f);
    return nExit;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "geometry") == 0) {
        return SetGeometry(argv[2]);
    }
    if (argc == 4 && strcmp(argv[1], "trackreads") == 0) {
        return SetTrackReads(argv[2], argv[3]);
    }
    if (argc == 3 && strcmp(argv[1], "flush") == 0) {
        return Flush(argv[2]);
    }
    if (argc == 2 && strcmp(argv[1], "mark") == 0) {
        return Mark();
    }
    if (argc >= 6 && strcmp(argv[1], "time") == 0) {
        return Time(argv + 2);
    }
    Usage();
}
