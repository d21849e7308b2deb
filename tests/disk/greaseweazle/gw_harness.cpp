// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The emulator's test harness. termios2 comes from the kernel's headers,
// which cannot be mixed with <termios.h>.
#include "disk/greaseweazle/gw_harness.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "disk/geometry.h"

namespace gwtest {

namespace {

// The deadline covers the whole line, not each byte, so a writer that trickles bytes cannot
// stretch the wait. On failure *pstrLine may hold the part that did arrive.
bool ReadLine(int fd, std::string* pstrLine, int nTimeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    pstrLine->clear();
    for (;;) {
        int nLeft = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         deadline - std::chrono::steady_clock::now())
                                         .count());
        struct pollfd pending = {fd, POLLIN, 0};
        if (nLeft <= 0 || poll(&pending, 1, nLeft) <= 0) {
            return false;
        }
        // One byte per read, so nothing beyond the newline is taken from the descriptor.
        char c;
        if (read(fd, &c, 1) != 1) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        *pstrLine += c;
    }
}

bool SetSpeed(int fd, unsigned nBaud) {
    struct termios2 settings;
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    // The speed bits are a field within c_cflag, so the old code must be cleared before BOTHER
    // goes in. BOTHER makes the kernel take the number in c_ospeed, which allows rates without a B
    // constant, such as the 10000 that ClearComms uses.
    settings.c_cflag &= ~CBAUD;
    settings.c_cflag |= BOTHER;
    settings.c_ispeed = settings.c_ospeed = nBaud;
    return ioctl(fd, TCSETS2, &settings) == 0;
}

} // namespace

// --- The emulator's process.

Emulator::Emulator(const std::string& strSetup) {
    char strTemplate[] = "/tmp/gw_emulator.XXXXXX";
    if (mkdtemp(strTemplate) == nullptr) {
        return;
    }
    strDir = strTemplate;
    std::string strText = strSetup;
    // Result() and Log() read "result" and "log" in strDir whatever the set-up says, so a test
    // that names its own files elsewhere has to read them itself. The newline in front of the
    // added line ends a last set-up line that lacks one.
    if (strText.find("result ") == std::string::npos) {
        strText += "\nresult " + strDir + "/result\n";
    }
    if (strText.find("log ") == std::string::npos) {
        strText += "\nlog " + strDir + "/log\n";
    }
    std::string strSetupPath = strDir + "/setup";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the child can open it.
    std::ofstream(strSetupPath) << strText;

    int fdStdinPipe[2], fdStdoutPipe[2];
    // Close-on-exec keeps the original pipe ends out of the emulator; the dup2 copies below do not
    // inherit the flag and survive. If the emulator held the write end of its own standard input,
    // it would never see the end of file that Stop() relies on.
    if (pipe2(fdStdinPipe, O_CLOEXEC) != 0 || pipe2(fdStdoutPipe, O_CLOEXEC) != 0) {
        return;
    }
    pid = fork();
    if (pid == 0) {
        dup2(fdStdinPipe[0], STDIN_FILENO);
        dup2(fdStdoutPipe[1], STDOUT_FILENO);
        execl(GW_EMULATOR_PATH, GW_EMULATOR_PATH, strSetupPath.c_str(),
              static_cast<char*>(nullptr));
        // Reached when execl fails. _exit skips the parent's exit handlers and buffered output,
        // which the forked child shares a copy of. The parent then reads end of file instead of a
        // path, and Started() is false.
        _exit(127);
    }
    close(fdStdinPipe[0]);
    // The parent's copy of the write end must go before ReadLine; otherwise a child that dies
    // early would leave the read waiting the full 60 s rather than ending at once.
    close(fdStdoutPipe[1]);
    fdStdin = fdStdinPipe[1];
    std::string strLine;
    if (pid > 0 && ReadLine(fdStdoutPipe[0], &strLine, 60000)) {
        strPath = strLine;
    }
    close(fdStdoutPipe[0]);
}

Emulator::~Emulator() {
    // The emulator has to be gone before its directory is removed, as it may still be writing
    // there. The error_code overload below keeps a failed removal from throwing out of the
    // destructor.
    Stop();
    if (!strDir.empty()) {
        std::error_code error;
        std::filesystem::remove_all(strDir, error);
    }
}

// Closing standard input is the request to end; the exit is then polled for 3000 times at 10 ms. A
// paused emulator cannot act on that request, so call Resume() first or the wait runs out and it
// is killed. Once the child is reaped pid is -1, so a second call, such as the destructor's,
// returns -1 and signals nobody.
int Emulator::Stop() {
    if (fdStdin >= 0) {
        close(fdStdin);
        fdStdin = -1;
    }
    if (pid <= 0) {
        return -1;
    }
    int nStatus = 0;
    for (int i = 0; i < 3000; ++i) { // 30 s
        if (waitpid(pid, &nStatus, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &nStatus, 0);
    pid = -1;
    return -1;
}

void Emulator::Pause() const {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGSTOP);
    // Stopped once /proc says so ("T"), within a bounded wait.
    const std::string strStat = "/proc/" + std::to_string(pid) + "/stat";
    for (int n = 0; n < 5000; ++n) {
        std::ifstream in(strStat);
        std::string strLine;
        std::getline(in, strLine);
        // The state letter follows the command name, which stands in parentheses and may itself
        // contain spaces or ')', hence the search from the right. An empty line means the process
        // entry could not be read, and there is nothing left to wait for.
        std::size_t nAt = strLine.rfind(')');
        if (nAt == std::string::npos || strLine.compare(nAt, 3, ") T") == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Emulator::Resume() const {
    if (pid > 0) {
        kill(pid, SIGCONT);
    }
}

std::map<std::string, double> Emulator::Result() const {
    std::map<std::string, double> values;
    std::ifstream in(strDir + "/result");
    std::string strKey;
    double dValue;
    // Reading ends at the first pair that does not parse, and a key that occurs twice keeps its
    // last value. A file that does not exist yet gives an empty map.
    while (in >> strKey >> dValue) {
        values[strKey] = dValue;
    }
    return values;
}

std::vector<std::string> Emulator::Log() const {
    std::vector<std::string> lines;
    std::ifstream in(strDir + "/log");
    for (std::string strLine; std::getline(in, strLine);) {
        lines.push_back(strLine);
    }
    return lines;
}

// --- The host's side.

Client::~Client() {
    Close();
}

void Client::Close() {
    if (fd >= 0) {
        close(fd);
        // Marking the descriptor closed lets Close() run again from Open() or the destructor
        // without closing an unrelated descriptor that has since got the same number.
        fd = -1;
    }
    pending.clear();
    nPendingAt = 0;
    nSent = 0;
}

bool Client::Open(const std::string& strPath) {
    Close();
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. If a later
    // step of Open fails, fd stays set until Close(), the next Open() or the destructor.
    fd = open(strPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct termios2 settings;
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    // Raw as a host sets it: cfmakeraw's flags, no flow control.
    settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    // With output processing on, a 10 in a binary frame could go out as 13, 10.
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~(CSIZE | PARENB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &settings) != 0 || !SetSpeed(fd, 9600)) {
        return false;
    }
    ClearComms();
    return true;
}

void Client::ClearComms() {
    // The change of rate is itself the signal to the device, so both calls are needed even though
    // the line ends at the rate it had. The input is dropped last, so that bytes which came before
    // the reset are not taken for a later reply.
    SetSpeed(fd, 10000);
    SetSpeed(fd, 9600);
    DropInput();
}

void Client::DropInput() {
    // Input can wait in two places, the kernel's queue and pending, and both have to be emptied.
    ioctl(fd, TCFLSH, TCIFLUSH);
    pending.clear();
    nPendingAt = 0;
}

bool Client::Send(const std::vector<uint8_t>& bytes) {
    std::size_t nDone = 0;
    while (nDone < bytes.size()) {
        // write may accept just part of the buffer, so the loop goes on from nDone. nSent grows
        // with each part and therefore also counts what went out before a failure.
        ssize_t nWritten = write(fd, bytes.data() + nDone, bytes.size() - nDone);
        if (nWritten <= 0) {
            return false;
        }
        nDone += static_cast<std::size_t>(nWritten);
        nSent += static_cast<std::size_t>(nWritten);
    }
    return true;
}

// The timeout starts afresh with each poll, so the total wait can exceed nTimeoutMs while data
// keeps coming. A read may bring more than was asked for; the surplus stays in pending for the
// next call. On failure nothing is taken, and what did arrive stays pending.
bool Client::Fill(std::size_t nBytes, int nTimeoutMs) {
    while (pending.size() - nPendingAt < nBytes) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, nTimeoutMs) <= 0) {
            return false;
        }
        uint8_t buffer[65536];
        ssize_t nRead = read(fd, buffer, sizeof buffer);
        if (nRead <= 0) {
            return false;
        }
        // The taken bytes are dropped before new ones are added, which keeps the buffer from
        // growing over a long stream. nPendingAt must return to 0 with them, as it is an offset
        // into pending.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(nPendingAt));
        nPendingAt = 0;
        pending.insert(pending.end(), buffer, buffer + nRead);
    }
    return true;
}

bool Client::Receive(std::size_t nBytes, std::vector<uint8_t>* pBytes, int nTimeoutMs) {
    if (!Fill(nBytes, nTimeoutMs)) {
        return false;
    }
    auto first = pending.begin() + static_cast<std::ptrdiff_t>(nPendingAt);
    pBytes->assign(first, first + static_cast<std::ptrdiff_t>(nBytes));
    nPendingAt += nBytes;
    return true;
}

bool Client::Quiet(int nMs) {
    struct pollfd ready = {fd, POLLIN, 0};
    // Bytes already read but not taken make this false without waiting, and so does a poll error.
    return pending.size() == nPendingAt && poll(&ready, 1, nMs) == 0;
}

Ack Client::Command(uint8_t nCode, const std::vector<uint8_t>& args, std::size_t nPayload,
                    std::vector<uint8_t>* pPayload) {
    // The length byte counts the code and itself: Seek(5) sends 2, 3, 5. It is one byte, so args
    // can hold at most 253.
    std::vector<uint8_t> frame = {nCode, static_cast<uint8_t>(2 + args.size())};
    frame.insert(frame.end(), args.begin(), args.end());
    std::vector<uint8_t> reply;
    if (!Send(frame) || !Receive(2, &reply) || reply[0] != nCode) {
        return Ack::NoReply;
    }
    // The payload is waited for after Okay alone; after a refusal the wait would run into its
    // timeout and hide the real ack. It is taken even when pPayload is null, so that it is not
    // read as the next command's reply.
    if (static_cast<Ack>(reply[1]) == Ack::Okay && nPayload > 0) {
        std::vector<uint8_t> payload;
        if (!Receive(nPayload, &payload)) {
            return Ack::NoReply;
        }
        if (pPayload != nullptr) {
            *pPayload = std::move(payload);
        }
    }
    return static_cast<Ack>(reply[1]);
}

Ack Client::Seek(int nCylinder) {
    // The cast keeps the two's complement byte, so cylinder -1 goes out as 255.
    return Command(2, {static_cast<uint8_t>(nCylinder)});
}

int Client::Pin(uint8_t nPin) {
    std::vector<uint8_t> level;
    return Command(20, {nPin}, 1, &level) == Ack::Okay ? level[0] : -1;
}

bool Client::StartSession(uint8_t nUnit) {
    // The && stops at the first step that is refused, so the motor command is not sent for a unit
    // that could not be selected.
    return SetBusType(1) == Ack::Okay && Select(nUnit) == Ack::Okay &&
           Motor(nUnit, true) == Ack::Okay;
}

Ack Client::ReadFluxRaw(std::vector<uint8_t> args, std::vector<uint8_t>* pStream) {
    Ack ack = Command(7, args);
    pStream->clear();
    if (ack != Ack::Okay) {
        return ack;
    }
    // The stream ends at a 0 byte that is not inside an encoding.
    for (std::size_t nNeeded = 1;;) {
        // Each pass waits for as many bytes as the next encoding needs, takes the whole encodings
        // that are pending and leaves the rest. Bytes after the end byte stay pending for the next
        // command.
        if (!Fill(nNeeded, 5000)) {
            return Ack::NoReply;
        }
        std::size_t i = nPendingAt;
        bool bEnd = false;
        nNeeded = 1;
        while (i < pending.size() && !bEnd) {
            uint8_t nByte = pending[i];
            // An opcode takes 6 bytes, a two-byte interval 2, anything else 1. If 255 is followed
            // by just two more bytes, the loop breaks with nNeeded at 6 and Fill waits for the
            // remaining three. Were nNeeded reset to 1 there, Fill would return at once and the
            // loop would spin.
            nNeeded = nByte == 255 ? 6 : nByte >= 250 ? 2 : 1;
            if (i + nNeeded > pending.size()) {
                break; // the rest of this encoding is still to come
            }
            i += nNeeded;
            nNeeded = 1;
            bEnd = nByte == 0;
        }
        pStream->insert(pStream->end(), pending.begin() + static_cast<std::ptrdiff_t>(nPendingAt),
                        pending.begin() + static_cast<std::ptrdiff_t>(i));
        nPendingAt = i;
        if (bEnd) {
            return Ack::Okay;
        }
    }
}

bool Client::ReadFlux(unsigned nMaxIndex, mfm::Flux* pFlux) {
    std::vector<uint8_t> stream;
    std::vector<uint8_t> args = {
        0, 0, 0, 0, static_cast<uint8_t>(nMaxIndex), static_cast<uint8_t>(nMaxIndex >> 8)};
    // FluxStatus comes last because its reply follows the stream on the same line. A stream that
    // fails to decode leaves the status unasked.
    return ReadFluxRaw(args, &stream) == Ack::Okay && DecodeStream(stream, SAMPLE_HZ, pFlux) &&
           FluxStatus() == Ack::Okay;
}

Ack Client::WriteFlux(bool bCue, bool bTerminate, const std::vector<uint32_t>& intervals,
                      Ack* pStatus) {
    Ack ack = Command(8, {uint8_t(bCue), uint8_t(bTerminate)});
    *pStatus = Ack::NoReply;
    if (ack != Ack::Okay) {
        return ack;
    }
    // The value of this byte is not looked at; it marks that the device is done with the stream,
    // and FluxStatus then tells how the write went.
    std::vector<uint8_t> done;
    if (!Send(EncodeStream(intervals)) || !Receive(1, &done, 10000)) {
        return Ack::NoReply;
    }
    *pStatus = FluxStatus();
    return Ack::Okay;
}

// --- The flux stream.

bool DecodeStream(const std::vector<uint8_t>& stream, double dSampleHz, mfm::Flux* pFlux,
                  uint64_t* pnSpaceAtEnd) {
    *pFlux = mfm::Flux();
    pFlux->dSampleHz = dSampleHz;
    uint64_t nAt = 0;    // ticks from the start to the last transition
    uint64_t nSpace = 0; // Space since it
    for (std::size_t i = 0; i < stream.size(); ++i) {
        uint8_t nByte = stream[i];
        if (nByte == 0) {
            if (pnSpaceAtEnd != nullptr) {
                *pnSpaceAtEnd = nSpace;
            }
            // The end byte has to be the last one, so a stream with anything after it is refused.
            return i + 1 == stream.size();
        }
        uint64_t nInterval;
        if (nByte < 250) {
            nInterval = nByte;
        } else if (nByte < 255) {
            if (i + 1 >= stream.size() || stream[i + 1] == 0) {
                return false;
            }
            // The second byte runs from 1 to 255, as 0 is kept for the end. 251, 96 gives 250 + 1
            // * 255 + 95 = 600 ticks.
            nInterval = 250 + (nByte - 250) * 255 + (stream[++i] - 1);
        } else {
            if (i + 5 >= stream.size()) {
                return false;
            }
            uint8_t nOp = stream[i + 1];
            uint32_t nValue = 0;
            for (int k = 0; k < 4; ++k) {
                uint8_t nPart = stream[i + 2 + k];
                // The low bit of each value byte is set, which keeps it from being 0; the other
                // seven bits carry the value, lowest group first.
                if (!(nPart & 1)) {
                    return false;
                }
                nValue |= static_cast<uint32_t>(nPart >> 1) << (7 * k);
            }
            i += 5;
            if (nOp == 1) {
                // An index pulse is placed relative to the current position without moving it:
                // with the last transition at 1000, a Space of 50 and a value of 10 it lands at
                // 1060, and the next interval still counts from 1000.
                pFlux->indexes.push_back(nAt + nSpace + nValue);
            } else if (nOp == 2) {
                nSpace += nValue;
            } else {
                return false;
            }
            continue;
        }
        nAt += nSpace + nInterval;
        pFlux->intervals.push_back(static_cast<uint32_t>(nSpace + nInterval));
        nSpace = 0;
    }
    return false; // no end byte
}

std::vector<uint8_t> EncodeStream(const std::vector<uint32_t>& intervals) {
    std::vector<uint8_t> stream;
    for (uint32_t nTicks : intervals) {
        // 1524 is the longest two-byte interval: 254, 255 gives 250 + 4 * 255 + 254. One more tick
        // would make the first byte 255, the opcode mark. So 1525 becomes a Space of 1276 and the
        // byte 249, which DecodeStream adds up again.
        if (nTicks > 1524) {
            std::vector<uint8_t> space = Opcode(2, nTicks - 249);
            stream.insert(stream.end(), space.begin(), space.end());
            nTicks = 249;
        }
        if (nTicks < 250) {
            stream.push_back(static_cast<uint8_t>(nTicks));
        } else {
            stream.push_back(static_cast<uint8_t>(250 + (nTicks - 250) / 255));
            stream.push_back(static_cast<uint8_t>(1 + (nTicks - 250) % 255));
        }
    }
    stream.push_back(0);
    return stream;
}

std::vector<uint8_t> Opcode(uint8_t nOp, uint32_t nValue) {
    std::vector<uint8_t> bytes = {255, nOp};
    for (int k = 0; k < 4; ++k) {
        // Shifting left by one makes room for the set low bit, and the cast cuts off the higher
        // groups. 1276 becomes 249, 19, 1, 1, which decodes as 124 + 9 * 128. Values must stay
        // below 2^28.
        bytes.push_back(static_cast<uint8_t>(1 | ((nValue << 1) >> (7 * k))));
    }
    return bytes;
}

// --- Tracks.

std::vector<uint32_t> TrackFlux(int nCylinder, int nHead, uint8_t nFill, double dRevolutionTicks) {
    std::vector<uint8_t> data(disk::SAM_TRACK_SIDE_BYTES, nFill);
    mfm::EncodedTrack track =
        mfm::EncodeTrack(mfm::SamLayout(uint8_t(nCylinder), uint8_t(nHead), data));
    // The cell length is derived from the cell count, so the track fills exactly one revolution:
    // 14,400,000 ticks are 0.2 s, and 100,000 cells would get 2 microseconds each.
    double dCellSeconds = dRevolutionTicks / SAMPLE_HZ / double(track.cells.size());
    return mfm::FluxFromCells(track.cells, {.dSampleHz = SAMPLE_HZ, .dCellSeconds = dCellSeconds});
}

mfm::TrackSectors Decoded(const mfm::Flux& flux, int nCylinder, int nHead) {
    mfm::TrackSectors sectors(nCylinder, nHead);
    sectors.Add(mfm::Decode(flux, {.nCylinder = nCylinder, .nHead = nHead}));
    return sectors;
}

// --- A bare pseudo-terminal.

PtyDevice::PtyDevice(Answer answer) : answer(std::move(answer)) {
    fdMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (fdMaster >= 0 && grantpt(fdMaster) == 0 && unlockpt(fdMaster) == 0) {
        strPath = ptsname(fdMaster);
    }
    // Started last, as Serve() uses the descriptor and the answer function. Without a
    // pseudo-terminal the thread just idles, because poll ignores a negative descriptor.
    thread = std::thread([this] { Serve(); });
}

PtyDevice::~PtyDevice() {
    bStop = true;
    // The thread must have ended before fdMaster is closed, since it polls and reads that
    // descriptor. An idle thread sees bStop within about 20 ms.
    thread.join();
    close(fdMaster);
}

unsigned PtyDevice::Baud() const {
    struct termios2 settings {};
    // On Linux this request on the master end reports the settings of the host's end, so the value
    // follows what the host sets. 0 means the request failed.
    return ioctl(fdMaster, TCGETS2, &settings) == 0 ? settings.c_ospeed : 0;
}

void PtyDevice::Serve() {
    while (!bStop) {
        struct pollfd ready = {fdMaster, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) {
            continue;
        }
        if (!(ready.revents & POLLIN)) {
            // The host's end is closed: poll answers at once until it opens.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        uint8_t buffer[256];
        ssize_t nRead = read(fdMaster, buffer, sizeof buffer);
        if (nRead <= 0 || !answer) {
            continue;
        }
        // A chunk is whatever one read returned, up to 256 bytes; it need not match a frame, so an
        // answer function that cares has to join the pieces itself.
        std::vector<uint8_t> reply = answer(std::vector<uint8_t>(buffer, buffer + nRead));
        if (!reply.empty() && write(fdMaster, reply.data(), reply.size()) < 0) {
            return;
        }
    }
}

} // namespace gwtest
