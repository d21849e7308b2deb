// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/scp/maker.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "disk/geometry.h"
#include "disk/mfm/mfm.h"
#include "disk/scp/capture.h"
#include "disk/scp/scp.h"
#include "system/signals.h"

namespace scp {

namespace {

constexpr int SIDES = disk::SAM_TRACKS * disk::SAM_HEADS;
constexpr std::size_t TRACK_HEADER_BYTES = 4; // "TRK" and the track number
constexpr std::size_t COPY_BYTES = std::size_t{1} << 16;

// What a revolution's flux is, to compare it with what reads back.
uint64_t FluxHash(const std::vector<uint32_t>& flux) {
    uint64_t nHash = 0xCBF29CE484222325u; // FNV-1a
    for (uint32_t nTicks : flux) {
        for (int n = 0; n < 4; ++n) {
            nHash = (nHash ^ ((nTicks >> (8 * n)) & 0xFF)) * 0x100000001B3u;
        }
    }
    return nHash;
}

// The new file as written so far, as the parser reads it.
class NewFileBytes : public FileBytes {
  public:
    NewFileBytes(const sys::AtomicFile& fileIn, uint64_t nSizeIn) : file(fileIn), nSize(nSizeIn) {}
    uint64_t Size() const override { return nSize; }
    bool Read(uint64_t nAt, std::span<uint8_t> out, std::string* pstrReason) override {
        if (int nError = file.ReadAt(static_cast<std::size_t>(nAt), out.data(), out.size())) {
            *pstrReason = strerror(nError);
            return false;
        }
        return true;
    }

  private:
    const sys::AtomicFile& file;
    uint64_t nSize;
};

class MakingSource : public flux::FluxSource {
  public:
    MakingSource(std::string strPathIn, std::unique_ptr<sys::AtomicFile> pFileIn)
        : strPath(std::move(strPathIn)), pFile(std::move(pFileIn)) {}

    flux::Outcome ReadTrack(unsigned nCylinder, unsigned nHead, unsigned, bool,
                            mfm::Flux* pFlux) override {
        int nTrack = TrackNumber(static_cast<int>(nCylinder), static_cast<int>(nHead));
        *pFlux = mfm::Flux();
        pFlux->dSampleHz = header.SampleHz();
        if (nTrack >= MAX_TRACKS || !bSideWritten[nTrack]) {
            return flux::Outcome::Done; // nothing written there yet
        }
        if (nTrack == nLastTrack) {
            *pFlux = RevolutionFlux(header, last, nullptr);
            return flux::Outcome::Done;
        }
        // A side written before: read back from the file.
        std::unique_ptr<FileBytes> pMade;
        std::unique_ptr<FileBytes> pNew;
        FileBytes* pBytes = nullptr;
        if (bOpen) {
            pNew = std::make_unique<NewFileBytes>(*pFile, nEnd);
            pBytes = pNew.get();
        } else {
            pMade = OpenFileBytes(strPath);
            pBytes = pMade.get();
        }
        Revolution revolution;
        std::string strReason;
        if (pBytes == nullptr ||
            !ReadRevolution(*pBytes, places[nTrack], &revolution, &strReason)) {
            return flux::Outcome::Failed;
        }
        *pFlux = RevolutionFlux(header, revolution, nullptr);
        return flux::Outcome::Done;
    }

    bool IsRereadHelpful() const override { return false; }

    flux::Outcome WriteTrack(unsigned nCylinder, unsigned nHead,
                             std::span<const uint8_t> cells) override {
        int nTrack = TrackNumber(static_cast<int>(nCylinder), static_cast<int>(nHead));
        if (nTrack >= MAX_TRACKS) {
            return flux::Outcome::Failed;
        }
        if (!strBreakdown.empty()) {
            return flux::Outcome::Done; // the run ends on the breakdown
        }
        mfm::FluxTiming timing;
        timing.dSampleHz = header.SampleHz();
        Revolution revolution = RevolutionAt300Rpm(header, mfm::FluxFromCells(cells, timing));
        if (!(bOpen || (bMade ? Reopen() : OpenNew())) || !Put(nTrack, std::move(revolution))) {
            return flux::Outcome::Done;
        }
        if (!bSideWritten[nTrack]) {
            bSideWritten[nTrack] = true;
            ++nSidesWritten;
        }
        // The file is made once it holds the whole disk, and again after any
        // later write.
        if (nSidesWritten == SIDES) {
            Make();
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
    // The run cannot go on: why, with what became of the file.
    void Fail(int nError, const std::string& strWhat = "") {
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
        strBreakdown = "tolvex: cannot make the flux file " + strPath + ": " + strReason + ".";
        bOpen = false;
    }

    // The temporary file that the new file is written into.
    bool OpenNew() {
        sys::AtomicFile::OpenError error;
        if (!pFile->Open(0, &error)) {
            Fail(error.nError, error.fStep == sys::AtomicFile::Step::Create
                                   ? "cannot create a file in its directory: "
                                   : "");
            return false;
        }
        bOpen = true;
        return true;
    }

    // A new file to make again, from a copy of the one made, as it is found
    // now.
    bool Reopen() {
        std::unique_ptr<FileBytes> pMade = OpenFileBytes(strPath);
        int nError = errno;
        pFile = std::make_unique<sys::AtomicFile>();
        std::string strReason;
        if (!pFile->Resolve(strPath, &strReason)) {
            strBreakdown = "tolvex: cannot make the flux file " + strPath + ": " + strReason;
            return false;
        }
        if (pMade == nullptr || pMade->Size() != nEnd) {
            strBreakdown = "tolvex: cannot make the flux file " + strPath +
                           " again: the file made cannot be read back (" +
                           (pMade == nullptr ? strerror(nError) : "it is not as it was made") +
                           ").";
            return false;
        }
        if (!OpenNew()) {
            return false;
        }
        std::vector<uint8_t> piece(COPY_BYTES);
        for (std::size_t nAt = 0; nAt < nEnd;) {
            std::size_t nCount = std::min(piece.size(), nEnd - nAt);
            if (!pMade->Read(nAt, std::span(piece.data(), nCount), &strReason)) {
                strBreakdown = "tolvex: cannot make the flux file " + strPath +
                               " again: the file made cannot be read back (" + strReason + ").";
                pFile->Drop();
                bOpen = false;
                return false;
            }
            if (int nWriteError = pFile->WriteAt(nAt, piece.data(), nCount)) {
                Fail(nWriteError);
                return false;
            }
            nAt += nCount;
        }
        bMade = false;
        return true;
    }

    // Writes the side's revolution into the new file: over its last copy
    // when it was the last side written, else at the end.
    bool Put(int nTrack, Revolution revolution) {
        std::size_t nAt = nEnd;
        if (nTrack == nLastTrack) {
            nAt = nLastAt;
            nBodySum -= nLastSum;
        }
        Track track;
        track.revolutions.push_back(std::move(revolution));
        bytes.clear();
        AppendTrack(bytes, nTrack, track, 1);
        if (int nError = pFile->WriteAt(nAt, bytes.data(), bytes.size())) {
            Fail(nError);
            return false;
        }
        nEnd = std::max(nEnd, nAt + bytes.size());
        if (nTrack == nLastTrack) {
            nEnd = nAt + bytes.size(); // the copy it replaces was the file's last bytes
        }
        nLastSum = ByteSum(bytes);
        nBodySum += nLastSum;
        nLastTrack = nTrack;
        nLastAt = nAt;
        offsets[nTrack] = static_cast<uint32_t>(nAt);
        const std::size_t nEntry = TRACK_HEADER_BYTES;
        places[nTrack] = {.nIndexTicks = track.revolutions[0].nIndexTicks,
                          .nValues = static_cast<uint32_t>(
                              bytes[nEntry + 4] | bytes[nEntry + 5] << 8 | bytes[nEntry + 6] << 16 |
                              static_cast<uint32_t>(bytes[nEntry + 7]) << 24),
                          .nAt = nAt + TRACK_HEADER_BYTES + 12};
        hashes[nTrack] = FluxHash(track.revolutions[0].flux);
        last = std::move(track.revolutions[0]);
        return true;
    }

    // True when the new file reads back as what was written.
    bool ReadsBackAsWritten(std::string* pstrReason) {
        NewFileBytes file(*pFile, nEnd);
        Index index;
        if (!IndexFile(file, &index, pstrReason)) {
            return false;
        }
        Revolution revolution;
        for (int nTrack = 0; nTrack < MAX_TRACKS; ++nTrack) {
            const auto& placesRead = index.tracks[static_cast<std::size_t>(nTrack)];
            if (placesRead.size() != (bSideWritten[nTrack] ? 1u : 0u)) {
                return false;
            }
            if (placesRead.empty()) {
                continue;
            }
            if (!ReadRevolution(file, placesRead[0], &revolution, pstrReason) ||
                revolution.nIndexTicks != places[nTrack].nIndexTicks ||
                FluxHash(revolution.flux) != hashes[nTrack]) {
                return false;
            }
        }
        return true;
    }

    // Puts the header, the table and the checksum right, checks the new
    // file and puts it in place.
    void Make() {
        std::vector<uint8_t> head =
            HeaderBytes(header, 1, std::span<const uint32_t>(offsets, MAX_TRACKS));
        uint32_t nSum = ByteSum(std::span(head).subspan(0x10)) + nBodySum;
        for (int n = 0; n < 4; ++n) {
            head[OFFSET_CHECKSUM + static_cast<std::size_t>(n)] =
                static_cast<uint8_t>(nSum >> (8 * n));
        }
        if (int nError = pFile->WriteAt(0, head.data(), head.size())) {
            return Fail(nError);
        }
        if (int nError = pFile->Finish(nEnd)) {
            return Fail(nError);
        }
        std::string strReason;
        if (!ReadsBackAsWritten(&strReason)) {
            strBreakdown = "tolvex: the flux file " + strPath +
                           " would not read back as it was written" +
                           (strReason.empty() ? "" : ": " + strReason) + "; it was not made.";
            pFile->Drop();
            bOpen = false;
            return;
        }
        if (int nError = pFile->Sync()) {
            return Fail(nError);
        }
        sys::HeldSignals held(pFile->CommitHold());
        if (int nError = pFile->Commit()) {
            return Fail(nError);
        }
        bOpen = false;
        bMade = true;
    }

    const Header header; // index-cued, 40 MHz, both heads
    const std::string strPath;
    std::unique_ptr<sys::AtomicFile> pFile;    // the file to make, as it was found
    bool bOpen = false;                        // the new file is being written
    bool bMade = false;                        // and has been put in place
    std::size_t nEnd = HEADER_AND_TABLE_BYTES; // the new file's end
    uint32_t nBodySum = 0;                     // the sum of its bytes after the table
    uint32_t offsets[MAX_TRACKS] = {};         // each side's last copy in it
    RevolutionPlace places[MAX_TRACKS] = {};
    uint64_t hashes[MAX_TRACKS] = {};
    bool bSideWritten[MAX_TRACKS] = {};
    int nSidesWritten = 0;
    int nLastTrack = -1; // the side written last: where it went, its bytes' sum
    std::size_t nLastAt = 0;
    uint32_t nLastSum = 0;
    Revolution last;            // and its revolution, for its read-back
    std::vector<uint8_t> bytes; // a side's bytes, reused
    std::string strBreakdown;
};

} // namespace

std::unique_ptr<flux::FluxSource> OpenMakingSource(std::string strPath,
                                                   std::unique_ptr<sys::AtomicFile> pFile) {
    return std::make_unique<MakingSource>(std::move(strPath), std::move(pFile));
}

} // namespace scp
