// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/greaseweazle/port.h"

// The kernel's termios2 (for a baud rate that glibc cannot set) comes from
// asm/termbits.h, whose struct termios clashes with glibc's <termios.h>: this
// file uses only the kernel's and calls ioctl directly.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace gw {

namespace {

constexpr unsigned CLEAR_COMMS_BAUD = 10000; // the device's "clear comms" signal
constexpr unsigned LINE_BAUD = 9600;         // any other rate; USB ignores it

using Clock = std::chrono::steady_clock;

// Whether two sets of the line's modes are the same for every use of the
// line: the flags, the control characters and the speeds.
bool SameModes(const termios2& a, const termios2& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line && a.c_ispeed == b.c_ispeed &&
           a.c_ospeed == b.c_ospeed && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd is ready for nEvents or the deadline passes: 0, ETIMEDOUT,
// or errno (EIO when the device went away).
int WaitFor(int fd, short nEvents, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, nEvents, 0};
        int n = poll(&p, 1, MsLeft(deadline));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return ETIMEDOUT;
        }
        if (p.revents & nEvents) {
            return 0;
        }
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return EIO;
        }
    }
}

// Raw: no echo, no line editing, no translation, 8 bits, the receiver on, no
// modem control, no flow control. The line is non-blocking: a read with
// nothing there fails with EAGAIN (VMIN 1), and one that returns 0 means the
// device went away.
int MakeRaw(int fd) {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) < 0) {
        return errno;
    }
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) < 0) {
        return errno;
    }
    return 0;
}

} // namespace

int Port::Open(const std::string& strPath) {
    Close();
    int fdNew;
    do {
        fdNew = open(strPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fdNew < 0 && errno == EINTR);
    if (fdNew < 0) {
        return errno;
    }
    termios2 found{};
    if (ioctl(fdNew, TCGETS2, &found) < 0) {
        int nError = errno;
        close(fdNew);
        return nError;
    }
    int nExclusive = 0;
    bool bWasExclusive = ioctl(fdNew, TIOCGEXCL, &nExclusive) == 0 && nExclusive != 0;
    int nError = 0;
    if (ioctl(fdNew, TIOCEXCL) < 0) {
        nError = errno;
    } else {
        nError = MakeRaw(fdNew);
    }
    if (nError != 0) {
        ioctl(fdNew, TCSETS2, &found);
        if (!bWasExclusive) {
            ioctl(fdNew, TIOCNXCL);
        }
        close(fdNew);
        return nError;
    }
    fd = fdNew;
    std::memcpy(foundModes, &found, sizeof found);
    bFoundExclusive = bWasExclusive;
    bGivenBack = false;
    if (nError = SetSpeed(LINE_BAUD); nError != 0) {
        Close();
    }
    return nError;
}

void Port::GiveBack() noexcept {
    if (fd < 0 || bGivenBack) {
        return;
    }
    bGivenBack = true;
    static_assert(sizeof(termios2) <= sizeof foundModes);
    termios2 found{}, now{};
    std::memcpy(&found, foundModes, sizeof found);
    if (ioctl(fd, TCGETS2, &now) < 0 || !SameModes(now, found)) {
        ioctl(fd, TCSETS2, &found);
    }
    if (!bFoundExclusive) {
        ioctl(fd, TIOCNXCL);
    }
}

void Port::Close() {
    if (fd >= 0) {
        GiveBack();
        close(fd);
        fd = -1;
    }
}

int Port::SetSpeed(unsigned nBaud) {
    if (fd < 0) {
        return EBADF;
    }
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) < 0) {
        return errno;
    }
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_cflag &= ~(CIBAUD);
    tio.c_ispeed = nBaud;
    tio.c_ospeed = nBaud;
    if (ioctl(fd, TCSETS2, &tio) < 0) {
        return errno;
    }
    return 0;
}

int Port::ClearComms() {
    if (fd < 0) {
        return EBADF;
    }
    int nError = SetSpeed(CLEAR_COMMS_BAUD);
    if (nError == 0) {
        nError = SetSpeed(LINE_BAUD);
    }
    if (nError == 0) {
        nError = FlushInput();
    }
    return nError;
}

int Port::FlushInput() {
    if (fd < 0) {
        return EBADF;
    }
    return ioctl(fd, TCFLSH, TCIFLUSH) < 0 ? errno : 0;
}

int Port::Write(const uint8_t* pData, std::size_t nBytes, int nTimeoutMs) {
    if (fd < 0) {
        return EBADF;
    }
    while (nBytes > 0) {
        ssize_t n = write(fd, pData, nBytes);
        if (n > 0) {
            pData += n;
            nBytes -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return errno;
        }
        if (int nError = WaitFor(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(nTimeoutMs));
            nError != 0) {
            return nError;
        }
    }
    return 0;
}

int Port::ReadSome(uint8_t* pData, std::size_t nMax, std::size_t* pnTaken, int nTimeoutMs) {
    *pnTaken = 0;
    if (fd < 0) {
        return EBADF;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        ssize_t n = read(fd, pData, nMax);
        if (n > 0) {
            *pnTaken = static_cast<std::size_t>(n);
            return 0;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            return EIO; // hung up: the device was unplugged
        }
        if (errno != EAGAIN) {
            return errno;
        }
        if (int nError = WaitFor(fd, POLLIN, deadline); nError != 0) {
            return nError;
        }
    }
}

int Port::Read(uint8_t* pData, std::size_t nBytes, int nTimeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (nBytes > 0) {
        std::size_t nTaken = 0;
        if (int nError = ReadSome(pData, nBytes, &nTaken, MsLeft(deadline)); nError != 0) {
            return nError;
        }
        pData += nTaken;
        nBytes -= nTaken;
    }
    return 0;
}

int Port::Speed(unsigned* pnBaud) const {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) < 0) {
        return errno;
    }
    *pnBaud = tio.c_ospeed;
    return 0;
}

} // namespace gw
