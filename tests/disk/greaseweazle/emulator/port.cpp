// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The pseudo-terminal. termios2 and TCGETS2 come from the kernel's headers,
// which cannot be mixed with <termios.h>.
#include "disk/greaseweazle/emulator/port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "disk/greaseweazle/emulator/protocol.h"

namespace gwemu {

namespace {

// Carries bytes between the emulator and the host over the master side of a pseudo-terminal. Open
// must succeed first, as the transfers use the descriptors and last speed it leaves. Read and
// Write block in AwaitMaster, AwaitTaken polls and sleeps, and all three also watch standard
// input, whose end makes them return Stop. A change of line settings arrives as a status byte;
// LineChanged decides whether it is a comms reset, and the transfer under way then returns
// CommsReset.
constexpr std::size_t READ_CHUNK = 4096;
// Bytes written to the master reach the slave's queue a moment later.
constexpr std::chrono::microseconds ARRIVAL_GRACE{50};
constexpr long TAKEN_POLL_NS = 20'000;

std::string Why(const char* strWhat) {
    return std::string(strWhat) + ": " + strerror(errno);
}

} // namespace

Port::~Port() {
    if (fdSlave >= 0) {
        close(fdSlave);
    }
    if (fdMaster >= 0) {
        close(fdMaster);
    }
}

// On failure the descriptors opened so far stay in the members, and the destructor closes them.
bool Port::Open(std::string* pstrReason) {
    fdMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char strName[128];
    if (fdMaster < 0 || grantpt(fdMaster) != 0 || unlockpt(fdMaster) != 0 ||
        ptsname_r(fdMaster, strName, sizeof strName) != 0) {
        *pstrReason = Why("cannot open a pseudo-terminal");
        return false;
    }
    strSlavePath = strName;
    fdSlave = open(strName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fdSlave < 0) {
        *pstrReason = Why(strName);
        return false;
    }
    // Raw, 8 bits, 9600 baud, with EXTPROC so that changes wake the master.
    struct termios2 settings;
    if (ioctl(fdSlave, TCGETS2, &settings) != 0) {
        *pstrReason = Why("TCGETS2");
        return false;
    }
    // With these flags clear, binary bytes pass unchanged: no CR or NL translation, echo, line
    // buffering or signal characters.
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = EXTPROC;
    // BOTHER makes the kernel take the speed from c_ispeed and c_ospeed as plain numbers, which a
    // rate such as 10000 needs, having no B constant.
    settings.c_cflag = CS8 | CREAD | CLOCAL | BOTHER;
    settings.c_ispeed = settings.c_ospeed = 9600;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    int nOne = 1;
    if (ioctl(fdSlave, TCSETS2, &settings) != 0 || ioctl(fdMaster, TIOCPKT, &nOne) != 0 ||
        fcntl(fdMaster, F_SETFL, fcntl(fdMaster, F_GETFL) | O_NONBLOCK) != 0) {
        *pstrReason = Why("cannot set the pseudo-terminal up");
        return false;
    }
    nLastSpeed = 9600;
    return true;
}

bool Port::StdinEnded() {
    char buffer[256];
    ssize_t nRead = read(STDIN_FILENO, buffer, sizeof buffer);
    return nRead == 0 || (nRead < 0 && errno != EAGAIN && errno != EINTR);
}

// Called once a status byte has reported a change of settings. From 9600, a change seen at 10000
// is a reset; the return to 9600 then differs from the 10000 remembered and is none. If both flips
// pass before the look, 9600 equals 9600 and counts as the one reset.
bool Port::LineChanged() {
    struct termios2 settings;
    if (ioctl(fdMaster, TCGETS2, &settings) != 0) {
        return false;
    }
    if (!(settings.c_lflag & EXTPROC)) {
        // The host cleared EXTPROC: set it again, and take the change that
        // this makes, so that the next one wakes the master too.
        settings.c_lflag |= EXTPROC;
        if (ioctl(fdMaster, TCSETS2, &settings) == 0) {
            struct pollfd pending = {fdMaster, POLLPRI, 0};
            uint8_t nStatus;
            // Polls with no wait and reads only on POLLPRI, so that the byte taken is a status
            // byte and not host data.
            if (poll(&pending, 1, 0) == 1 && (pending.revents & POLLPRI)) {
                (void)!read(fdMaster, &nStatus, 1);
            }
        }
    }
    unsigned nSpeed = settings.c_ospeed;
    bool bReset = nSpeed == CLEAR_COMMS_BAUD || nSpeed == nLastSpeed;
    nLastSpeed = nSpeed;
    if (bReset) {
        // What the emulator sent before the reset and the host has not taken
        // is thrown away, as the device's buffers are cleared.
        ioctl(fdSlave, TCFLSH, TCIFLUSH);
        ++nCommsResets;
    }
    return bReset;
}

// Standard input is looked at before the master, so its end wins when both are ready. A failed
// poll other than EINTR returns 0 as well, which callers treat as a stop.
short Port::AwaitMaster(short nEvents) {
    for (;;) {
        struct pollfd fds[2] = {{fdMaster, nEvents, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        if (fds[1].revents && StdinEnded()) {
            return 0;
        }
        if (fds[0].revents & nEvents) {
            return fds[0].revents;
        }
    }
}

bool Port::TakeStatus() {
    uint8_t nStatus = 0;
    if (read(fdMaster, &nStatus, 1) != 1) {
        return false;
    }
    return (nStatus & TIOCPKT_IOCTL) && LineChanged();
}

Io Port::Read(uint8_t* pData, std::size_t nMax, std::size_t* pTaken) {
    // One byte more than the data, for the status byte that packet mode puts first: with nMax 64,
    // up to 65 bytes are read and 64 passed on.
    uint8_t buffer[READ_CHUNK + 1];
    nMax = std::min(nMax, READ_CHUNK);
    for (;;) {
        if (AwaitMaster(POLLIN | POLLPRI) == 0) {
            return Io::Stop;
        }
        // In packet mode a read gives a status byte alone, or 0 and data.
        ssize_t nRead = read(fdMaster, buffer, nMax + 1);
        if (nRead < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return Io::Stop;
        }
        if (nRead == 0) {
            continue;
        }
        if (buffer[0] != TIOCPKT_DATA) {
            if ((buffer[0] & TIOCPKT_IOCTL) && LineChanged()) {
                return Io::CommsReset;
            }
            continue;
        }
        if (nRead > 1) {
            memcpy(pData, buffer + 1, static_cast<std::size_t>(nRead - 1));
            *pTaken = static_cast<std::size_t>(nRead - 1);
            return Io::Ok;
        }
    }
}

Io Port::Write(const uint8_t* pData, std::size_t nBytes) {
    while (nBytes > 0) {
        short nReady = AwaitMaster(POLLOUT | POLLPRI);
        if (nReady == 0) {
            return Io::Stop;
        }
        // The status goes first: a reset must end the transfer before more of the old data is
        // sent. Any other change just leads to another wait.
        if (nReady & POLLPRI) {
            if (TakeStatus()) {
                return Io::CommsReset;
            }
            continue;
        }
        ssize_t nWritten = write(fdMaster, pData, nBytes);
        if (nWritten < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return Io::Stop;
        }
        pData += nWritten;
        nBytes -= static_cast<std::size_t>(nWritten);
    }
    return Io::Ok;
}

Io Port::AwaitTaken() {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        struct pollfd fds[2] = {{fdMaster, POLLPRI, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, 0) > 0) {
            if (fds[1].revents && StdinEnded()) {
                return Io::Stop;
            }
            if ((fds[0].revents & POLLPRI) && TakeStatus()) {
                return Io::CommsReset;
            }
        }
        int nQueued = 0;
        // An empty queue counts only once the grace has passed since the call, as the last bytes
        // may not have reached it yet: empty at 10 us means another sleep, empty at 60 us means
        // taken. A failed FIONREAD ends the wait too.
        if (ioctl(fdSlave, FIONREAD, &nQueued) != 0 ||
            (nQueued == 0 && std::chrono::steady_clock::now() - start >= ARRIVAL_GRACE)) {
            return Io::Ok;
        }
        const struct timespec pause = {0, TAKEN_POLL_NS};
        nanosleep(&pause, nullptr);
    }
}

} // namespace gwemu
