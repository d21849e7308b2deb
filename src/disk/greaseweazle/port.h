// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The Greaseweazle's USB serial line (a /dev/ttyACM*): the only file of the
// device backend that calls the system. Every function returns 0 or the
// errno of the failure (ETIMEDOUT when a deadline passed); EINTR is handled
// inside; nothing blocks without a deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gw {

class Port {
  public:
    Port() = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    ~Port() { Close(); }

    // Opens the tty (read-write, not as the controlling terminal, closed on
    // exec), takes it exclusively (TIOCEXCL: EBUSY when another program has
    // it), raw, 8 bits, no flow control, 9600 baud. What it found (the
    // line's modes, whether it was exclusive) is kept for GiveBack.
    int Open(const std::string& strPath);
    // Gives the line back as Open found it, then closes it.
    void Close();
    // Gives the line back as Open found it: its modes (set again only when
    // they differ) and its exclusivity. The line stays open, to be used no
    // more; harmless when repeated. Async-signal-safe, for the exit guards.
    void GiveBack() noexcept;
    bool IsOpen() const { return fd >= 0; }

    // The comms reset the device knows: baud 10000 (through TCSETS2 and
    // BOTHER: glibc refuses 10000), then 9600, and the input thrown away.
    int ClearComms();
    // Sets the line's baud rate, any rate (TCSETS2 with BOTHER).
    int SetSpeed(unsigned nBaud);

    // Writes all nBytes, each wait for room bounded by nTimeoutMs.
    int Write(const uint8_t* pData, std::size_t nBytes, int nTimeoutMs);
    // Reads exactly nBytes, waiting up to nTimeoutMs in all.
    int Read(uint8_t* pData, std::size_t nBytes, int nTimeoutMs);
    // Reads what is there, or waits up to nTimeoutMs for the first byte and
    // then takes what came with it (at most nMax). *pnTaken > 0 when 0 is
    // returned.
    int ReadSome(uint8_t* pData, std::size_t nMax, std::size_t* pnTaken, int nTimeoutMs);
    // Throws away input that came and was not read.
    int FlushInput();

    // The baud rate the line is set to now (TCGETS2), for tests.
    int Speed(unsigned* pnBaud) const;

  private:
    int fd = -1;
    // The line's modes as Open found them: the kernel's struct termios2,
    // which port.cpp alone may name (it clashes with glibc's termios).
    alignas(8) unsigned char foundModes[64] = {};
    bool bFoundExclusive = false;
    bool bGivenBack = true;
};

} // namespace gw
