// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The emulated device's end of the USB serial line: a pseudo-terminal whose
// slave side the host opens.
//
// The host clears the comms by setting the line's baud rate to 10000 and back
// to 9600. A pseudo-terminal passes no baud rate on, but its settings are
// shared: the master is in packet mode and the slave's settings carry EXTPROC,
// so every change of the line's settings wakes the master, which reads them
// through TCGETS2. The pty keeps only the latest settings, so a flip to 10000
// and back that is over before the emulator looks shows as a change that left
// the speed where it was: that counts as a comms reset too, as does a change
// that finds the speed at 10000. A change to another speed does not.
//
// A pty hands the master a change of settings ahead of any data still
// queued before it: host bytes sent just before a comms reset that the
// emulator had not yet taken are taken after it. The emulator takes the
// host's bytes as they come whenever it waits for them, so only bytes sent
// while it streams flux to the host can be caught so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gwemu {

enum class Io {
    Ok,
    CommsReset, // the host cleared the comms: what was under way ends
    Stop,       // the emulator's standard input ended: it stops
};

class Port {
  public:
    Port() = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    ~Port();

    // Opens the pseudo-terminal, raw. Returns false with *pstrReason on failure.
    bool Open(std::string* pstrReason);
    const std::string& SlavePath() const { return strSlavePath; }

    // Waits for bytes from the host and takes up to nMax of them (*pTaken).
    Io Read(uint8_t* pData, std::size_t nMax, std::size_t* pTaken);
    // Sends all nBytes, waiting while the host does not take them.
    Io Write(const uint8_t* pData, std::size_t nBytes);

    // Waits until the host has taken all that was sent (a moment after the
    // last write, bytes still on their way to the host's side count as
    // taken), or a comms reset, or the end.
    Io AwaitTaken();

    // Comms resets seen so far.
    long CommsResets() const { return nCommsResets; }

  private:
    // Waits until the master is ready for one of nEvents (poll's events) and
    // returns what it is ready for; 0 when the emulator's standard input
    // ended first: the emulator is to stop.
    short AwaitMaster(short nEvents);
    // Reads the one status byte of a packet-mode read; true for a comms reset.
    bool TakeStatus();
    bool LineChanged();
    bool StdinEnded();

    int fdMaster = -1;
    int fdSlave = -1; // held open, so that the host may close and reopen its side
    std::string strSlavePath;
    unsigned nLastSpeed = 0;
    long nCommsResets = 0;
};

} // namespace gwemu
