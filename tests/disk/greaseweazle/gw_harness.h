// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Test-side helpers for the Greaseweazle emulator: start it, talk to it over
// its pseudo-terminal as a host does, stop it.
//
//     gwtest::Emulator emulator("speed 3\njitter 80\n");
//     ASSERT_TRUE(emulator.Started());
//     gwtest::Client gw;
//     ASSERT_TRUE(gw.Open(emulator.Path()));
//     gw.StartSession(0);                      // bus, select, motor on
//     ASSERT_EQ(gw.Seek(5), gwtest::OKAY);
//     mfm::Flux flux;
//     ASSERT_TRUE(gw.ReadFlux(3, &flux));      // 2 whole revolutions and more
//     EXPECT_EQ(emulator.Result()["steps"], 5);
//
// An Emulator owns a directory for its set-up, its result file and its log
// ("result" and "log" are added to the set-up unless it names its own), and
// removes it when it is destroyed; it stops the emulator then too (by closing
// its standard input; it is killed if it does not end). Every wait on the
// emulator is bounded: a reply that does not come in time is a failed reply.
//
// The client knows the protocol from the device's description, not from the
// emulator's code: its frames and its flux stream decoder are its own.
//
// A PtyDevice is the other kind of device a test talks to: the bare far end
// of a pseudo-terminal, answering as the test's function says, for a device
// that answers wrongly or not at all.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "disk/mfm/mfm.h"

namespace gwtest {

// The emulator's sample clock unless its set-up names another, and one
// revolution at 300 rpm in its ticks (14,400,000).
constexpr double SAMPLE_HZ = 72e6;
constexpr double REVOLUTION_TICKS = 0.2 * SAMPLE_HZ;

// The acks, as the host sees them.
enum class Ack : int {
    NoReply = -1, // nothing, or not the command's echo, in time
    Okay = 0,
    BadCommand = 1,
    NoIndex = 2,
    NoTrk0 = 3,
    FluxOverflow = 4,
    FluxUnderflow = 5,
    Wrprot = 6,
    NoUnit = 7,
    NoBus = 8,
    BadUnit = 9,
    BadPin = 10,
    BadCylinder = 11,
};
// An ack as its number, in a test's messages.
inline std::ostream& operator<<(std::ostream& out, Ack ack) {
    return out << static_cast<int>(ack);
}

class Emulator {
  public:
    // Starts gw_emulator (GW_EMULATOR_PATH) on this set-up text.
    explicit Emulator(const std::string& strSetup);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    bool Started() const { return !strPath.empty(); }
    const std::string& Path() const { return strPath; } // the pty for the host
    const std::string& Dir() const { return strDir; }   // for the test's own files

    // The result file now: its "key value" lines (empty before the first).
    std::map<std::string, double> Result() const;
    // The log's lines so far.
    std::vector<std::string> Log() const;

    // Ends the emulator; returns its exit status (-1 when it had to be killed).
    int Stop();
    // Stops the emulator where it is (SIGSTOP; returns once it has
    // stopped) and lets it go on (SIGCONT): for a test that orders what
    // reaches it.
    void Pause() const;
    void Resume() const;

  private:
    std::string strDir;
    std::string strPath;
    pid_t pid = -1;
    int fdStdin = -1;
};

class Client {
  public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Opens the device's path: raw, 9600 baud, and clears the comms. A
    // device open before is closed first.
    bool Open(const std::string& strPath);
    void Close();
    // The comms reset: baud 10000, then 9600, and the input thrown away.
    void ClearComms();
    // Throws away what has come and not been taken.
    void DropInput();

    // The open device, for a test that sets the line up itself.
    int Fd() const { return fd; }

    // Sends bytes as they are.
    bool Send(const std::vector<uint8_t>& bytes);
    // The bytes sent since the device was opened.
    std::size_t Sent() const { return nSent; }
    // Takes exactly nBytes, waiting up to nTimeoutMs for each.
    bool Receive(std::size_t nBytes, std::vector<uint8_t>* pBytes, int nTimeoutMs = 5000);
    // True when nothing more arrives within nMs.
    bool Quiet(int nMs = 100);

    // A command: [code, 2 + args, args], then [code, ack] and, when the ack
    // is Okay, nPayload bytes into *pPayload. Returns the ack.
    Ack Command(uint8_t nCode, const std::vector<uint8_t>& args, std::size_t nPayload = 0,
                std::vector<uint8_t>* pPayload = nullptr);

    // The commands of a session, each returning its ack.
    Ack SetBusType(uint8_t nType) { return Command(14, {nType}); }
    Ack Select(uint8_t nUnit) { return Command(12, {nUnit}); }
    Ack Motor(uint8_t nUnit, bool bOn) { return Command(6, {nUnit, uint8_t(bOn)}); }
    Ack Seek(int nCylinder); // the i8 form
    Ack Head(uint8_t nHead) { return Command(3, {nHead}); }
    Ack FluxStatus() { return Command(9, {}); }
    // GetPin: the level (0 or 1), or -1 after an ack other than Okay.
    int Pin(uint8_t nPin);
    // SetBusType(IBM PC), Select(unit), Motor(unit, on): true when all are Okay.
    bool StartSession(uint8_t nUnit);

    // ReadFlux(0 ticks, max_index) and its stream: *pStream gets the raw
    // stream bytes (with the end byte). Returns the ack.
    Ack ReadFluxRaw(std::vector<uint8_t> args, std::vector<uint8_t>* pStream);
    // ReadFlux for nMaxIndex index pulses, the stream decoded, then
    // GetFluxStatus: true when both acks are Okay and the stream is sound.
    bool ReadFlux(unsigned nMaxIndex, mfm::Flux* pFlux);
    // WriteFlux(cue, terminate) with intervals (ticks): the ack, and then
    // (Okay) the stream, the device's one byte and GetFluxStatus, whose ack
    // is returned in *pStatus.
    Ack WriteFlux(bool bCue, bool bTerminate, const std::vector<uint32_t>& intervals, Ack* pStatus);

  private:
    // Reads until nBytes are pending.
    bool Fill(std::size_t nBytes, int nTimeoutMs);

    int fd = -1;
    std::vector<uint8_t> pending; // read from the device; taken up to nPendingAt
    std::size_t nPendingAt = 0;
    std::size_t nSent = 0;
};

// The flux stream decoded: intervals, and index pulses in ticks from the
// start. Space adds to the next interval. Returns false for a stream that
// breaks the encoding or has no end byte; *pnSpaceAtEnd gets the Space after
// the last transition.
bool DecodeStream(const std::vector<uint8_t>& stream, double dSampleHz, mfm::Flux* pFlux,
                  uint64_t* pnSpaceAtEnd = nullptr);
// Intervals as a host writes them: one or two bytes each, longer ones as
// Space and a byte, then the end byte.
std::vector<uint8_t> EncodeStream(const std::vector<uint32_t>& intervals);
// An opcode of the flux stream: 255, the op, its 28-bit value in four bytes.
std::vector<uint8_t> Opcode(uint8_t nOp, uint32_t nValue);

// --- Tracks.

// A SAM track side with nFill in every data byte, in the layout tolvex
// writes, as flux at SAMPLE_HZ for a drive whose revolution takes
// dRevolutionTicks (no sacrificial interval after it).
std::vector<uint32_t> TrackFlux(int nCylinder, int nHead, uint8_t nFill, double dRevolutionTicks);
// The sectors of a track side that a read's flux holds.
mfm::TrackSectors Decoded(const mfm::Flux& flux, int nCylinder, int nHead);

// --- A bare pseudo-terminal.

// The device's end of a fresh pseudo-terminal, served by a thread of its own:
// each chunk of bytes the host sends goes to the answer function (on that
// thread), and what it returns, if anything, goes back to the host.
class PtyDevice {
  public:
    using Answer = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& chunk)>;

    explicit PtyDevice(Answer answer = {}); // none: it takes everything and answers nothing
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    // The host's end (empty when no pseudo-terminal could be had).
    const std::string& Path() const { return strPath; }
    // The line's baud rate as the device's end sees it.
    unsigned Baud() const;

  private:
    void Serve();

    Answer answer;
    int fdMaster = -1;
    std::string strPath;
    std::atomic<bool> bStop = false;
    std::thread thread;
};

} // namespace gwtest
