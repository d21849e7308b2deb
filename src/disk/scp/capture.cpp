// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/scp/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

namespace scp {

namespace {

// A flux file open to be read, a piece at a time as the parser asks.
class OpenFile : public FileBytes {
  public:
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() override {
        if (fd >= 0) {
            close(fd);
        }
    }

    // Opens a regular file. False with errno set.
    bool Open(const std::string& strPath) {
        do {
            fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return false;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            errno = S_ISREG(st.st_mode) ? errno : EINVAL;
            return false;
        }
        nSize = static_cast<uint64_t>(st.st_size);
        return true;
    }

    uint64_t Size() const override { return nSize; }

    bool Read(uint64_t nAt, std::span<uint8_t> out, std::string* pstrReason) override {
        std::size_t nDone = 0;
        while (nDone < out.size()) {
            ssize_t n =
                pread(fd, out.data() + nDone, out.size() - nDone, static_cast<off_t>(nAt + nDone));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A file cut short since it was opened ends where it ends now.
                *pstrReason = n == 0 ? "it is shorter than it was" : strerror(errno);
                return false;
            }
            nDone += static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    int fd = -1;
    uint64_t nSize = 0;
};

class CaptureSource : public flux::FluxSource {
  public:
    CaptureSource(std::unique_ptr<FileBytes> pFileIn, Index indexIn, std::string strPathIn)
        : pFile(std::move(pFileIn)), index(std::move(indexIn)), strPath(std::move(strPathIn)) {}

    flux::Outcome ReadTrack(unsigned nCylinder, unsigned nHead, unsigned, bool,
                            mfm::Flux* pFlux) override {
        nTrack = TrackNumber(static_cast<int>(nCylinder), static_cast<int>(nHead));
        nNext = 0;
        if (nTrack >= MAX_TRACKS || index.tracks[static_cast<std::size_t>(nTrack)].empty()) {
            // A track the file does not hold: no flux at all.
            nTrack = -1;
            *pFlux = mfm::Flux();
            pFlux->dSampleHz = index.SampleHz();
            return flux::Outcome::Done;
        }
        return ReadNextRevolution(pFlux) ? flux::Outcome::Done : flux::Outcome::Failed;
    }

    bool ReadNextRevolution(mfm::Flux* pFlux) override {
        if (nTrack < 0 || !strBreakdown.empty()) {
            return false;
        }
        const std::vector<RevolutionPlace>& places = index.tracks[static_cast<std::size_t>(nTrack)];
        if (nNext >= places.size()) {
            return false;
        }
        const RevolutionPlace& place = places[nNext];
        std::string strReason;
        if (!ReadRevolution(*pFile, place, &revolution, &strReason)) {
            return Unreadable(strReason);
        }
        bool bNext = nNext + 1 < places.size();
        if (bNext) {
            double dRevolutionTicks = place.nIndexTicks > 0
                                          ? place.nIndexTicks
                                          : mfm::REVOLUTION_SECONDS * index.SampleHz();
            auto nSpan =
                static_cast<uint64_t>(std::ceil(SECTOR_SPAN_REVOLUTIONS * dRevolutionTicks));
            if (!ReadRevolution(*pFile, places[nNext + 1], &next, &strReason, nSpan)) {
                return Unreadable(strReason);
            }
        }
        *pFlux = RevolutionFlux(index, revolution, bNext ? &next : nullptr);
        ++nNext;
        return true;
    }

    bool IsRereadHelpful() const override { return false; }
    flux::Outcome WriteTrack(unsigned, unsigned, std::span<const uint8_t>) override {
        return flux::Outcome::Failed; // a capture being read is not written
    }
    bool TakeDiskChange() override { return false; }
    void Recalibrate() override {}
    void GiveBack() override {}
    const char* Breakdown() const override {
        return strBreakdown.empty() ? nullptr : strBreakdown.c_str();
    }

  private:
    bool Unreadable(const std::string& strReason) {
        strBreakdown =
            "tolvex: the flux file " + strPath + " cannot be read any more (" + strReason + ").";
        return false;
    }

    std::unique_ptr<FileBytes> pFile;
    const Index index;
    const std::string strPath;
    int nTrack = -1;       // the track side being read, -1: none
    std::size_t nNext = 0; // its next revolution to read
    Revolution revolution; // the buffers of the revolution being read, reused
    Revolution next;
    std::string strBreakdown;
};

} // namespace

std::unique_ptr<FileBytes> OpenFileBytes(const std::string& strPath) {
    auto pFile = std::make_unique<OpenFile>();
    if (!pFile->Open(strPath)) {
        int nError = errno;
        pFile.reset();
        errno = nError;
        return nullptr;
    }
    return pFile;
}

std::unique_ptr<flux::FluxSource> OpenCaptureSource(std::unique_ptr<FileBytes> pFile, Index index,
                                                    std::string strPath) {
    return std::make_unique<CaptureSource>(std::move(pFile), std::move(index), std::move(strPath));
}

} // namespace scp
