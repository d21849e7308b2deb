// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A capture read as a drive: a side's revolutions are read from the file
// one at a time, only until every sector of the side is good, and a file
// that can no longer be read breaks the drive down with the reason.
#include "disk/scp/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/mfm/mfm.h"
#include "disk/scp/scp.h"

namespace {

constexpr unsigned REVOLUTIONS = 20;

// Track 2 (cylinder 1, head 0), twenty index-cued revolutions; with
// nGoodFrom, sector 5's data CRC is wrong in the revolutions before it.
std::vector<uint8_t> Capture(unsigned nGoodFrom) {
    std::vector<uint8_t> data(5120, 0x5A);
    mfm::TrackLayout layout = mfm::SamLayout(1, 0, data);
    const std::vector<uint8_t> good = mfm::EncodeTrack(layout).cells;
    layout.sectors[4].bBadDataCrc = true;
    const std::vector<uint8_t> bad = mfm::EncodeTrack(layout).cells;
    scp::Image image;
    mfm::FluxTiming timing;
    timing.dSampleHz = image.SampleHz();
    for (unsigned nRev = 0; nRev < REVOLUTIONS; ++nRev) {
        image.tracks[2].revolutions.push_back(scp::RevolutionAt300Rpm(
            image, mfm::FluxFromCells(nRev < nGoodFrom ? bad : good, timing)));
    }
    return scp::Serialise(image);
}

// The file's bytes, counting what is read of them after the index, and
// failing every read from nFailAfter bytes on.
class FileInMemory : public scp::FileBytes {
  public:
    explicit FileInMemory(std::vector<uint8_t> bytesIn) : bytes(std::move(bytesIn)) {}
    uint64_t Size() const override { return bytes.size(); }
    bool Read(uint64_t nAt, std::span<uint8_t> out, std::string* pstrReason) override {
        if (nBytesRead + out.size() > nFailAfter) {
            *pstrReason = "it is shorter than it was";
            return false;
        }
        nBytesRead += out.size();
        std::memcpy(out.data(), bytes.data() + nAt, out.size());
        return true;
    }
    uint64_t nBytesRead = 0;
    uint64_t nFailAfter = UINT64_MAX;

  private:
    std::vector<uint8_t> bytes;
};

struct Rig {
    FileInMemory* pFile = nullptr;
    std::unique_ptr<flux::TrackDrive> pDrive;
    uint64_t nFileBytes = 0;

    explicit Rig(unsigned nGoodFrom) {
        auto file = std::make_unique<FileInMemory>(Capture(nGoodFrom));
        pFile = file.get();
        nFileBytes = file->Size();
        scp::Index index;
        std::string strReason;
        EXPECT_TRUE(scp::IndexFile(*file, &index, &strReason)) << strReason;
        file->nBytesRead = 0;
        pDrive = std::make_unique<flux::TrackDrive>(
            0, scp::OpenCaptureSource(std::move(file), std::move(index), "dump.scp"));
    }
    disk::StatusWord Read(unsigned nSector) {
        unsigned char buffer[disk::SAM_SECTOR_BYTES];
        disk::SectorRequest request{0, 0, 1, nSector, 1, buffer};
        return disk::_bios_disk(*pDrive, disk::DISK_READ, &request);
    }
};

} // namespace

TEST(ScpCapture, ASideIsReadARevolutionAtATimeUntilItsSectorsAreGood) {
    const struct {
        const char* strName;
        unsigned nGoodFrom;
    } cases[] = {
        {"good in the first revolution", 0},
        {"sector 5 good from the eighth", 7},
        {"sector 5 good in the last only", REVOLUTIONS - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        Rig rig(c.nGoodFrom);
        const double dRevolutionBytes = static_cast<double>(rig.nFileBytes) / REVOLUTIONS;
        for (unsigned nSector = 1; nSector <= disk::SAM_SECTORS; ++nSector) {
            EXPECT_EQ(rig.Read(nSector).fStatus, disk::Status::Ok) << nSector;
        }
        // The revolutions up to the first good one, each with a part of the
        // next (the part a sector spans, read a piece at a time).
        const double dRead = static_cast<double>(rig.pFile->nBytesRead) / dRevolutionBytes;
        const double dNeeded = c.nGoodFrom + 1;
        EXPECT_GE(dRead, dNeeded);
        EXPECT_LE(dRead, dNeeded * 1.3);
    }
}

TEST(ScpCapture, AFileThatCanNoLongerBeReadBreaksTheDriveDown) {
    Rig rig(0);
    rig.pFile->nFailAfter = 1000;
    EXPECT_EQ(rig.Read(1).fStatus, disk::Status::Undefined);
    ASSERT_NE(rig.pDrive->Breakdown(), nullptr);
    EXPECT_STREQ(rig.pDrive->Breakdown(),
                 "tolvex: the flux file dump.scp cannot be read any more (it is shorter than it "
                 "was).");
}
