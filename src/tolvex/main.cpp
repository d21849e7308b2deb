// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// tolvex: moves whole SAM Coupe floppy disks between a PC floppy drive and an
// image file (raw, Extended DSK or SAD).
//
// main is the run's one way out: a refusal or failure met anywhere below is
// raised as a Failure and comes back here, on its way past the destructors
// of the objects that put things right (the image file removes a new image
// not yet in place). main shows it and ends with its exit status. The exit
// guards, installed first of all, see to the terminal, the drive and the
// temporary file on every way out, signals too.
//
// Exit status: 0 for a copy that went through whole (and for help), 2 for a
// copy that went through with sectors that failed or that were written from
// sectors the source image marks bad, 1 for a run that was
// refused or stopped.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cmdline/commands.h"
#include "cmdline/endpoints.h"
#include "cmdline/settings.h"
#include "disk/disk.h"
#include "disk/geometry.h"
#include "image/dskfile.h"
#include "image/records.h"
#include "messages/failure.h"
#include "messages/help.h"
#include "screen/console.h"
#include "system/exitguard.h"
#include "transfer/passes.h"
#include "transfer/sectormap.h"

namespace {

// The version comes from the build (the project's major.minor).
const char strBanner[] = "Tol-Vex " TOLVEX_VERSION " - SAM Coupe disk <-> .dsk image transfer";
const char strVersion[] = "tolvex " TOLVEX_VERSION;
const char strFinished[] = "\n\n\xDB  F I N I S H E D  \xDB";
const char strNoMemory[] = "For some reason, your computer doesn't have 800K of free storage for "
                           "me to buffer incoming data - so I can't work";
// Memory that runs out later (a flux drive's tracks, say): the objects that
// own something have given it back on the way to main, the temporary image
// file removed with them.
const char strOutOfMemory[] =
    "tolvex ran out of memory and cannot go on; the image file is as it was";

struct FreeImage {
    void operator()(unsigned char* pImage) const { free(pImage); }
};
using ImageBuffer = std::unique_ptr<unsigned char, FreeImage>;

// A copy that went through with failed sectors: the image or the disk is
// not whole, and a script must not take it for a success.
constexpr int EXIT_FAILED_SECTORS = 2;

// A line that names sectors (the failed ones, those written from bad
// sectors of the image), on the rows below the finishing line; on standard
// error as well when standard output does not reach the
// screen (a script, a file), where the map was never seen.
// The screen's line is cut to a row; standard error gets strWholeLine, which
// names every one: a script needs them all.
void ReportSectorsLine(const std::string& strLine, const std::string& strWholeLine) {
    conio::puts(strLine.c_str());
    if (!conio::IsStdoutOnScreen()) {
        std::fputs((strWholeLine + "\n").c_str(), stderr);
    }
}

// The sectors that a write pass wrote from sectors the source image marks
// bad, in the order track, side, sector (none for a read).
std::vector<transfer::SectorPlace> WrittenBadSectors(const image::SectorRecords& sourceRecords,
                                                     const transfer::PassResult& pass) {
    std::vector<transfer::SectorPlace> places;
    for (int nTrack = 0; nTrack < disk::SAM_TRACKS; ++nTrack) {
        for (int nHead = 0; nHead < disk::SAM_HEADS; ++nHead) {
            for (int nSector = 1; nSector <= disk::SAM_SECTORS; ++nSector) {
                const int nIndex = image::SectorIndex(nTrack, nHead, nSector);
                if (sourceRecords[nIndex].fState == image::SectorState::Failed &&
                    pass.records[nIndex].fState == image::SectorState::Good) {
                    places.push_back({nTrack, nHead, nSector});
                }
            }
        }
    }
    return places;
}

// Opens the floppy drive for the run, before the map is drawn: a drive that
// is not there, or a drive letter the environment names nothing usable for,
// is refused with the reason. The drive is given back when the returned
// object goes.
std::unique_ptr<disk::Drive> OpenSAMDrive(int32_t nDrive, disk::Access fAccess) {
    std::string strReason;
    std::unique_ptr<disk::Drive> pDrive =
        disk::OpenDiskDrive(static_cast<unsigned>(nDrive), fAccess, &strReason);
    if (pDrive == nullptr) {
        throw msg::Failure::ErrorLine(strReason);
    }
    return pDrive;
}

// Reads the sectors that the image beside its map lacks into it, after the
// same-disk check; the image and its map are saved after each sector read
// good, so that a run stopped anywhere keeps every one.
transfer::PassResult FillImage(const cmdline::Settings& settings, image::DskFile& dskFile,
                               unsigned char* pImage) {
    dskFile.LoadFillImage(pImage);
    const image::SectorMapFile& map = dskFile.FillMap();
    transfer::FillPlan plan{.records = map.records,
                            .checks = map.checks,
                            .nRun = static_cast<uint16_t>(map.runs.size() + 1),
                            .onNewlyGood = [&dskFile, pImage](const image::SectorRecords& records) {
                                dskFile.SaveFilledImage(pImage, records);
                            }};
    return transfer::FillSAMDisk(
        settings.skip, *OpenSAMDrive(settings.nSAMDrive, disk::Access::Read), pImage, plan);
}

// The run from the banner to the finishing line, into and out of the image
// buffer. Returns the exit status. Not inlined into Run: its objects (the
// records of every sector among them) take some 100K of stack, which a run
// that cannot have the image buffer must not need before it says so.
[[gnu::noinline]] int Copy(int argc, char** argv, ImageBuffer pImage) {
    conio::clrscr();
    conio::gotoxy(1, 1);
    conio::puts(strBanner);

    cmdline::Settings settings = cmdline::ParseCommandLine(argc, argv);
    if (settings.fAction == cmdline::Action::ShortHelp) {
        msg::ShowHelp();
        return 0;
    }
    if (settings.fAction == cmdline::Action::LongHelp) {
        msg::ShowMoreHelp();
        return 0;
    }
    image::DskFile dskFile;
    cmdline::ValidateParameters(settings, dskFile);

    transfer::PassResult pass;
    // Which sectors the source image marks bad (a write).
    image::SectorRecords sourceRecords{};
    if (settings.fTransferDirection == cmdline::Direction::DiskToFile) {
        const auto nDrive = static_cast<unsigned>(settings.nSAMDrive);
        const disk::DriveSource source = disk::DescribeDrive(nDrive);
        dskFile.SetRunSource({.cDrive = disk::DriveLetter(nDrive),
                              .strKind = source.strKind,
                              .strNamed = source.strNamed},
                             strVersion);
        if (dskFile.IsFilling()) {
            pass = FillImage(settings, dskFile, pImage.get());
        } else {
            // The drive is given back as soon as the pass has ended.
            pass = transfer::ReadSAMDisk(
                settings.skip, *OpenSAMDrive(settings.nSAMDrive, disk::Access::Read), pImage.get());
            // The image file receives nothing until the last sector is read.
            dskFile.SaveDskImage(pImage.get(), pass.records);
            dskFile.SaveSectorMap(pImage.get(), pass.records);
        }
    } else {
        // The whole image is read, or refused, before the drive is touched.
        dskFile.LoadDskImage(pImage.get(), &sourceRecords);
        pass = transfer::WriteSAMDisk(
            settings.skip, *OpenSAMDrive(settings.nSAMDrive, disk::Access::Write), pImage.get());
    }
    // A new image is put in place here, and only after it is stored whole.
    dskFile.CloseDskFile();

    pImage.reset();
    conio::gotoxy(1, transfer::ClosingLineRow(pass.nTopRow));
    conio::puts(strFinished);
    if (!pass.failedSectors.empty()) {
        ReportSectorsLine(transfer::FailedSectorsLine(pass.failedSectors),
                          transfer::FailedSectorsLine(pass.failedSectors, true));
    }
    // A sector written from one that the image marks bad makes no good copy
    // either.
    const std::vector<transfer::SectorPlace> badSectors = WrittenBadSectors(sourceRecords, pass);
    if (!badSectors.empty()) {
        ReportSectorsLine(transfer::BadSourceSectorsLine(badSectors),
                          transfer::BadSourceSectorsLine(badSectors, true));
    }
    return pass.failedSectors.empty() && badSectors.empty() ? 0 : EXIT_FAILED_SECTORS;
}

// The run: a version request, or the image buffer and the copy. Returns the
// exit status.
int Run(int argc, char** argv) {
    // The version alone, on standard output as it is: the screen is not
    // touched.
    if (cmdline::IsVersionRequest(argc, argv)) {
        conio::puts(strVersion);
        return 0;
    }
    // The image buffer comes first, before the screen is touched.
    ImageBuffer pImage(static_cast<unsigned char*>(malloc(disk::SAM_IMAGE_BYTES)));
    if (pImage == nullptr) {
        throw msg::Failure::ErrorLine(strNoMemory);
    }
    return Copy(argc, argv, std::move(pImage));
}

} // namespace

int main(int argc, char** argv) {
    // Before anything can fail or the terminal is touched.
    sys::InstallExitGuards();
    try {
        return Run(argc, argv);
    } catch (const msg::Failure& failure) {
        msg::ShowFailure(failure);
        return failure.nExitStatus;
    } catch (const std::bad_alloc&) {
        msg::Failure failure = msg::Failure::ErrorLine(strOutOfMemory);
        msg::ShowFailure(failure);
        return failure.nExitStatus;
    }
}
