// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The flux-file drive: an SCP image in memory behind the flux-track drive,
// and the file: read as its parser asks, or made as an image file is.
#include "disk/scp/drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "disk/flux/track_drive.h"
#include "disk/geometry.h"
#include "disk/mfm/mfm.h"
#include "disk/scp/capture.h"
#include "disk/scp/scp.h"
#include "system/atomic_file.h"
#include "system/files.h"
#include "system/signals.h"

namespace scp {

namespace {

constexpr int SIDES = disk::SAM_TRACKS * disk::SAM_HEADS;

// --- The file.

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

// The flux file that a new capture takes, found when the drive is opened:
// it is put in place as an image file is (sys::AtomicFile), and a path that
// names nothing yet must have a directory that takes a new file. False with
// the reason.
bool FindFileToMake(const std::string& strPath, sys::AtomicFile* pFile, std::string* pstrReason) {
    if (!pFile->Resolve(strPath, pstrReason)) {
        return false;
    }
    if (int nError = pFile->IsExisting() ? 0 : pFile->TryNewFile()) {
        *pstrReason = std::string("(") + strerror(nError) + "): its directory " +
                      sys::DirectoryOf(strPath) + " must take a new file.";
        return false;
    }
    return true;
}

// Puts the bytes in place whole or not at all. The exit guards remove the
// temporary file if a signal comes meanwhile (the image file, the run's
// other file, is the source in a run that writes this one and registers
// none). False with what became of the file.
bool MakeFileAtomically(sys::AtomicFile* pFile, const std::string& strPath,
                        const std::vector<uint8_t>& bytes, std::string* pstrReason) {
    auto fail = [&](int nError, const std::string& strWhat = "") {
        std::string strReason = strWhat + strerror(nError);
        if (pFile->IsCommitted()) {
            strReason +=
                ". " + strPath + " holds the new file, but it may not be stored safely yet";
        } else if (pFile->WrittenInPlace() > 0) {
            strReason += ". " + strPath + " now holds only part of the new file";
        } else if (pFile->IsNameTaken()) {
            strReason += ". It was not made (the file that took its name is as it was)";
        } else {
            strReason += ". It was not made (an older file of that name is as it was)";
        }
        std::string strKept = pFile->KeepOrDrop();
        if (!strKept.empty()) {
            strReason += "; the new file is kept whole in " + strKept;
        }
        *pstrReason = strReason;
        return false;
    };
    sys::AtomicFile::OpenError error;
    if (!pFile->Open(bytes.size(), &error)) {
        return fail(error.nError, error.fStep == sys::AtomicFile::Step::Create
                                      ? "cannot create a file in its directory: "
                                      : "");
    }
    if (int nError = pFile->Write(bytes.data(), bytes.size())) {
        return fail(nError);
    }
    if (int nError = pFile->Sync()) {
        return fail(nError);
    }
    sys::HeldSignals held(pFile->CommitHold());
    if (int nError = pFile->Commit()) {
        return fail(nError);
    }
    return true;
}

// --- The flux source.

bool SameTracks(const Image& a, const Image& b) {
    for (std::size_t n = 0; n < a.tracks.size(); ++n) {
        const auto& ra = a.tracks[n].revolutions;
        const auto& rb = b.tracks[n].revolutions;
        if (ra.size() != rb.size()) {
            return false;
        }
        for (std::size_t r = 0; r < ra.size(); ++r) {
            if (ra[r].nIndexTicks != rb[r].nIndexTicks || ra[r].flux != rb[r].flux) {
                return false;
            }
        }
    }
    return true;
}

class FluxFileSource : public flux::FluxSource {
  public:
    // A file to read, parsed; or a file to make, empty.
    FluxFileSource(std::string strPathIn, Image imageIn,
                   std::unique_ptr<sys::AtomicFile> pFileIn = nullptr)
        : strPath(std::move(strPathIn)), image(std::move(imageIn)), bMaking(pFileIn != nullptr),
          pFile(std::move(pFileIn)) {}

    flux::Outcome ReadTrack(unsigned nCylinder, unsigned nHead, unsigned, bool,
                            mfm::Flux* pFlux) override {
        *pFlux =
            TrackFlux(image, TrackNumber(static_cast<int>(nCylinder), static_cast<int>(nHead)));
        return flux::Outcome::Done;
    }

    bool IsRereadHelpful() const override { return false; }

    flux::Outcome WriteTrack(unsigned nCylinder, unsigned nHead,
                             std::span<const uint8_t> cells) override {
        if (!bMaking) {
            return flux::Outcome::Failed; // a capture being read is not written
        }
        mfm::FluxTiming timing;
        timing.dSampleHz = image.SampleHz();
        int nTrack = TrackNumber(static_cast<int>(nCylinder), static_cast<int>(nHead));
        Track& track = image.tracks[static_cast<std::size_t>(nTrack)];
        track.revolutions.clear();
        track.revolutions.push_back(RevolutionAt300Rpm(image, mfm::FluxFromCells(cells, timing)));
        if (!bSideWritten[nTrack]) {
            bSideWritten[nTrack] = true;
            ++nSidesWritten;
        }
        // The file is made once it holds the whole disk, and again after any
        // later write.
        if (nSidesWritten == SIDES && strBreakdown.empty()) {
            Save();
        }
        return flux::Outcome::Done;
    }

    bool TakeDiskChange() override { return false; }
    void Recalibrate() override {}
    void GiveBack() override {}

    const char* Breakdown() const override {
        return strBreakdown.empty() ? nullptr : strBreakdown.c_str();
    }

  private:
    void Save() {
        std::vector<uint8_t> bytes = Serialise(image);
        // What goes into the file must read back as what was written.
        Image readBack;
        std::string strReason;
        if (!Parse(bytes, &readBack, &strReason) || !SameTracks(readBack, image)) {
            strBreakdown = "tolvex: the flux file " + strPath +
                           " would not read back as it was written" +
                           (strReason.empty() ? "" : ": " + strReason) + "; it was not made.";
            return;
        }
        // A file made before is replaced as it is found now.
        if (pFile == nullptr) {
            pFile = std::make_unique<sys::AtomicFile>();
            if (!pFile->Resolve(strPath, &strReason)) {
                strBreakdown = "tolvex: cannot make the flux file " + strPath + ": " + strReason;
                pFile.reset();
                return;
            }
        }
        bool bMade = MakeFileAtomically(pFile.get(), strPath, bytes, &strReason);
        pFile.reset();
        if (!bMade) {
            strBreakdown = "tolvex: cannot make the flux file " + strPath + ": " + strReason + ".";
        }
    }

    std::string strPath;
    Image image;
    const bool bMaking;
    std::unique_ptr<sys::AtomicFile> pFile; // the file to make, as it was found
    bool bSideWritten[MAX_TRACKS] = {};
    int nSidesWritten = 0;
    std::string strBreakdown;
};

std::unique_ptr<disk::Drive> OpenToRead(unsigned nDrive, const std::string& strPath,
                                        std::string* pstrReason) {
    const std::string strDrive = std::string("drive ") + disk::DriveLetter(nDrive) + ":";
    auto pFile = std::make_unique<OpenFile>();
    if (!pFile->Open(strPath)) {
        int nError = errno;
        if (nError == ENOENT) {
            *pstrReason = "There is no flux file " + strPath + " for " + strDrive + " to read (" +
                          strerror(nError) +
                          "). A flux file is read when it is the source; copying an image to it "
                          "makes it.";
        } else {
            *pstrReason = "Cannot read the flux file " + strPath + " for " + strDrive + " (" +
                          strerror(nError) + ").";
        }
        return nullptr;
    }
    Index index;
    std::string strWhy;
    if (!IndexFile(*pFile, &index, &strWhy)) {
        *pstrReason =
            "The flux file " + strPath + " for " + strDrive + " cannot be read: " + strWhy + ".";
        return nullptr;
    }
    return std::make_unique<flux::TrackDrive>(
        nDrive, OpenCaptureSource(std::move(pFile), std::move(index), strPath));
}

std::unique_ptr<disk::Drive> OpenToMake(unsigned nDrive, const std::string& strPath,
                                        std::string* pstrReason) {
    auto pFile = std::make_unique<sys::AtomicFile>();
    std::string strWhy;
    if (!FindFileToMake(strPath, pFile.get(), &strWhy)) {
        *pstrReason = "Cannot make the flux file " + strPath + " for drive " +
                      std::string(1, disk::DriveLetter(nDrive)) + ": " + strWhy;
        return nullptr;
    }
    Image image; // index-cued, 40 MHz, both heads
    return std::make_unique<flux::TrackDrive>(
        nDrive, std::make_unique<FluxFileSource>(strPath, std::move(image), std::move(pFile)));
}

bool EndsInScp(const std::string& strPath) {
    if (strPath.size() < 4) {
        return false;
    }
    std::string strEnd = strPath.substr(strPath.size() - 4);
    for (char& c : strEnd) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return strEnd == ".scp";
}

} // namespace

bool TakesPath(const std::string& strPath, const struct stat* pSt) {
    return EndsInScp(strPath) && (pSt == nullptr || S_ISREG(pSt->st_mode));
}

std::unique_ptr<disk::Drive> OpenFluxFileDrive(unsigned nDrive, const std::string& strPath,
                                               disk::Access fAccess, std::string* pstrReason) {
    return fAccess == disk::Access::Read ? OpenToRead(nDrive, strPath, pstrReason)
                                         : OpenToMake(nDrive, strPath, pstrReason);
}

std::vector<disk::DriveFile> NameFluxFiles(unsigned nDrive, const std::string& strPath,
                                           disk::Access fAccess) {
    return {
        {.strPath = strPath,
         .strWhat = std::string("the flux file of drive ") + disk::DriveLetter(nDrive) + ": itself",
         .bMade = fAccess == disk::Access::Write}};
}

} // namespace scp
