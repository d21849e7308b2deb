// The two transfer passes. Both walk the disk in the visiting order, one
// sector per request, and give each sector up to nine requests; what follows
// a failed request (a message, a prompt, a silent retry) depends on the
// status code and on the pass, as the reaction table below says.
#include "transfer/passes.h"

#include <cstdint>
#include <cstdlib>

#include "cmdline/endpoints.h"
#include "disk/disk.h"
#include "disk/geometry.h"
#include "messages/prompts.h"
#include "screen/console.h"
#include "transfer/order.h"
#include "transfer/sectormap.h"

namespace {

// What a pass does after a failed request.
enum Reaction {
    REACT_READ_ERROR,    // message on the status line, one retry spent
    REACT_WRITE_ERROR,   // message with a bell, one retry spent
    REACT_SILENT,        // nothing shown, one retry spent
    REACT_STATUS_DUMP,   // the whole status word as a line, one retry spent
    REACT_TIMEOUT,       // the user checks the drive and presses a key, one retry spent
    REACT_WRITE_PROTECT, // the user write-enables the disk and presses a key; no retry spent
};

struct ReactionRow {
    unsigned nStatusCode;
    Reaction fRead;  // in ReadSAMDisk
    Reaction fWrite; // in WriteSAMDisk
};

const ReactionRow reactionTable[] = {
    {bios::STATUS_ADDRESS_MARK, REACT_READ_ERROR, REACT_WRITE_ERROR},
    {bios::STATUS_WRITE_PROTECTED, REACT_SILENT, REACT_WRITE_PROTECT},
    {bios::STATUS_SECTOR_NOT_FOUND, REACT_READ_ERROR, REACT_WRITE_ERROR},
    {bios::STATUS_BAD_SECTOR, REACT_READ_ERROR, REACT_WRITE_ERROR},
    {bios::STATUS_BAD_TRACK, REACT_READ_ERROR, REACT_WRITE_ERROR},
    {bios::STATUS_CRC, REACT_READ_ERROR, REACT_STATUS_DUMP},
    {bios::STATUS_ECC_CORRECTED, REACT_READ_ERROR, REACT_STATUS_DUMP},
    {bios::STATUS_SEEK_FAILED, REACT_READ_ERROR, REACT_WRITE_ERROR},
    {bios::STATUS_TIMEOUT, REACT_TIMEOUT, REACT_TIMEOUT},
    {bios::STATUS_UNDEFINED, REACT_READ_ERROR, REACT_WRITE_ERROR},
    {bios::STATUS_WRITE_FAULT, REACT_READ_ERROR, REACT_WRITE_ERROR},
};
// Every code not in the table.
const ReactionRow otherCodes = {0, REACT_SILENT, REACT_STATUS_DUMP};

const unsigned RETRY_BUDGET = 8;

const char strReadError[] = "\xDB sector read error: retrying \xDB";
const char strWriteError[] = "\xDB sector write error: retrying \a \xDB";
const char strTimeoutPrompt[] = "\xDB timeout error. check disk in drive and press any key \xDB";
const char strWriteProtectPrompt[] =
    "\xDB please write-enable the floppy disk and press any key \xDB";
const char strNotReadyStop[] =
    "\n\n\xDB Disk Drive / Controller not ready or Seriously Flawed Disk (tm) \xDB";
const char strFatalStop[] = "\n\n\xDB fatal error \xDB";

// The pass's one request record, the image buffer it moves and the map's
// top row.
bios::SectorRequest request;
unsigned char* pPassImage = nullptr;
int nPassTopRow = 0;

unsigned StatusCode(uint16_t nStatus) {
    return nStatus >> 8;
}

Reaction ReactionTo(unsigned nStatusCode, unsigned nFunction) {
    const ReactionRow* pRow = &otherCodes;
    for (const ReactionRow& row : reactionTable) {
        if (row.nStatusCode == nStatusCode) {
            pRow = &row;
        }
    }
    return nFunction == bios::DISK_READ ? pRow->fRead : pRow->fWrite;
}

void ClearStatusLine() {
    conio::gotoxy(1, StatusLineRow(nPassTopRow));
    conio::clreol();
}

// Ends the run with a message two rows below the map.
[[noreturn]] void StopPass(const char* strMessage) {
    conio::gotoxy(1, ClosingLineRow(nPassTopRow));
    conio::puts(strMessage);
    exit(1);
}

// One sector's requests, with its retry budget and the reactions to its
// failures. Marks the sector done when its last request succeeded and failed
// otherwise; ends the run when the drive stays not ready.
void TransferSector(unsigned nFunction) {
    int track = static_cast<int>(request.track);
    int head = static_cast<int>(request.head);
    int sector = static_cast<int>(request.sector);
    MarkSectorBusy(track, head, sector);
    request.buffer = pPassImage + SectorOffset(request.track, request.head, request.sector);

    unsigned nRetries = RETRY_BUDGET;
    bool bShown = false;
    uint16_t nStatus;
    for (;;) {
        nStatus = bios::_bios_disk(nFunction, &request);
        if (StatusCode(nStatus) == bios::STATUS_OK || nRetries == 0) {
            break;
        }
        ClearStatusLine();
        switch (ReactionTo(StatusCode(nStatus), nFunction)) {
        case REACT_READ_ERROR:
            conio::cputs(strReadError);
            bShown = true;
            --nRetries;
            break;
        case REACT_WRITE_ERROR:
            conio::cputs(strWriteError);
            bShown = true;
            --nRetries;
            break;
        case REACT_SILENT:
            --nRetries;
            break;
        case REACT_STATUS_DUMP:
            // Stays on the status line until it is next cleared.
            conio::printf("ERROR 0x%2x\n\a", nStatus);
            --nRetries;
            break;
        case REACT_TIMEOUT:
            conio::cputs(strTimeoutPrompt);
            WaitForKeypress();
            ClearStatusLine();
            --nRetries;
            break;
        case REACT_WRITE_PROTECT:
            conio::cputs(strWriteProtectPrompt);
            WaitForKeypress();
            ClearStatusLine();
            break;
        }
    }
    if (bShown) {
        ClearStatusLine();
    }
    if (StatusCode(nStatus) == bios::STATUS_TIMEOUT && nRetries == 0) {
        StopPass(strNotReadyStop);
    }
    // The last request decides: a sector whose ninth request succeeded has
    // its data.
    MarkSectorResult(track, head, sector, StatusCode(nStatus) == bios::STATUS_OK);
}

int TransferDisk(unsigned char* pImage, unsigned nFunction) {
    pPassImage = pImage;
    nPassTopRow = DrawSectorMap();

    request = bios::SectorRequest{};
    request.drive = static_cast<uint32_t>(nSAMDrive);
    bios::_bios_disk(bios::DISK_RESET, &request); // its status is not examined

    request.nsectors = 1;
    BeginWalk(&request);
    do {
        if (!bPositionValid(&request)) {
            StopPass(strFatalStop);
        }
        TransferSector(nFunction);
    } while (AdvanceWalk(&request));
    return nPassTopRow;
}

} // namespace

int ReadSAMDisk(unsigned char* pImage) {
    return TransferDisk(pImage, bios::DISK_READ);
}

int WriteSAMDisk(unsigned char* pImage) {
    return TransferDisk(pImage, bios::DISK_WRITE);
}
