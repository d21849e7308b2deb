// tolvex: moves whole SAM Coupe floppy disks between a PC floppy drive and a
// raw .dsk image file.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cmdline/commands.h"
#include "cmdline/endpoints.h"
#include "disk/disk.h"
#include "disk/geometry.h"
#include "image/dskfile.h"
#include "image/image.h"
#include "messages/failure.h"
#include "messages/writer.h"
#include "screen/console.h"
#include "transfer/passes.h"
#include "transfer/sectormap.h"

static const char strBanner[] = "Tol-Vex 0.1 - SAM Coupe disk <-> .dsk image transfer";
static const char strFinished[] = "\n\n\xDB  F I N I S H E D  \xDB";

// Opens the floppy drive for the run, before the map is drawn: a drive that
// is not there is reported here and ends the run with status 1. The drive is
// given back when the returned object goes.
static std::unique_ptr<disk::Drive> OpenFloppyDrive() {
    std::string strReason;
    std::unique_ptr<disk::Drive> pDrive =
        disk::OpenDiskDrive(static_cast<unsigned>(nSAMDrive), &strReason);
    if (pDrive == nullptr) {
        error(strReason.c_str(), nullptr);
        exit(1);
    }
    return pDrive;
}

static SkipSettings SkipSettingsGiven() {
    return {.nSectorSkip = nSectorSkip,
            .nTrackInSectorSkip = nTrackInSectorSkip,
            .nHeadChangeSectorSkip = nHeadChangeSectorSkip};
}

static int Run(int argc, char** argv) {
    unsigned char* pImage = static_cast<unsigned char*>(malloc(SAM_IMAGE_BYTES));
    if (pImage == nullptr) {
        error("For some reason, your computer doesn't have 800K of free storage for me to "
              "buffer incoming data - so I can't work",
              nullptr);
        exit(1);
    }

    conio::clrscr();
    conio::gotoxy(1, 1);
    conio::puts(strBanner);

    ParseCommandLine(argc, argv);
    int nTopRow;
    if (fTransferDirection == DIRECTION_DISK_TO_FILE) {
        // The drive is given back as soon as the pass has ended.
        nTopRow = ReadSAMDisk(SkipSettingsGiven(), *OpenFloppyDrive(), pImage);
        // The image file receives nothing until the last sector is read.
        SaveDskImage(pImage);
    } else {
        // The whole image is read, or refused, before the drive is touched.
        LoadDskImage(pImage);
        nTopRow = WriteSAMDisk(SkipSettingsGiven(), *OpenFloppyDrive(), pImage);
    }
    // A new image is put in place here, and only after it is stored whole.
    CloseDskFile();

    free(pImage);
    conio::gotoxy(1, ClosingLineRow(nTopRow));
    conio::puts(strFinished);
    return 0;
}

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const Failure& failure) {
        ShowFailure(failure);
        return failure.nExitStatus;
    }
}
