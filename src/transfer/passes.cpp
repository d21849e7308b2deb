// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The two transfer passes. Both walk the disk in the visiting order, one
// sector per request, and give each sector up to nine requests; what follows
// a failed request (a message, a prompt, a silent retry) depends on the
// status code and on the pass, as the reaction table below says.
#include "transfer/passes.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "disk/disk.h"
#include "disk/geometry.h"
#include "messages/failure.h"
#include "messages/prompts.h"
#include "screen/console.h"
#include "transfer/order.h"
#include "transfer/sectormap.h"

namespace transfer {

namespace {

// What a pass does after a failed request (REACTION_SHAPES below says what
// each one shows and whether it spends a retry).
enum class Reaction {
    ReadError,    // message on the status line
    WriteError,   // message with a bell
    Silent,       // nothing shown
    StatusDump,   // the whole status word as a line
    Timeout,      // the user checks the drive and presses a key
    WriteProtect, // the user write-enables the disk and presses a key
};

struct ReactionRow {
    disk::Status fStatus;
    Reaction fRead;  // in ReadSAMDisk
    Reaction fWrite; // in WriteSAMDisk
};

const ReactionRow REACTION_TABLE[] = {
    {disk::Status::AddressMark, Reaction::ReadError, Reaction::WriteError},
    {disk::Status::WriteProtected, Reaction::Silent, Reaction::WriteProtect},
    {disk::Status::SectorNotFound, Reaction::ReadError, Reaction::WriteError},
    {disk::Status::BadSector, Reaction::ReadError, Reaction::WriteError},
    {disk::Status::BadTrack, Reaction::ReadError, Reaction::WriteError},
    {disk::Status::Crc, Reaction::ReadError, Reaction::StatusDump},
    {disk::Status::EccCorrected, Reaction::ReadError, Reaction::StatusDump},
    {disk::Status::SeekFailed, Reaction::ReadError, Reaction::WriteError},
    {disk::Status::Timeout, Reaction::Timeout, Reaction::Timeout},
    {disk::Status::Undefined, Reaction::ReadError, Reaction::WriteError},
    {disk::Status::WriteFault, Reaction::ReadError, Reaction::WriteError},
};
// Every code not in the table.
const ReactionRow OTHER_CODES = {disk::Status::Ok, Reaction::Silent, Reaction::StatusDump};

const unsigned RETRY_BUDGET = 8;

const char strReadError[] = "\xDB sector read error: retrying \xDB";
const char strWriteError[] = "\xDB sector write error: retrying \a \xDB";
const char strTimeoutPrompt[] = "\xDB timeout error. check disk in drive and press any key \xDB";
const char strWriteProtectPrompt[] =
    "\xDB please write-enable the floppy disk and press any key \xDB";

// What each reaction shows on the status line, whether the user must act and
// press a key, and whether it spends one of the sector's retries.
struct ReactionShape {
    Reaction fReaction;
    const char* strLine; // written on the status line, or nullptr
    bool bWaitsForKey;   // a prompt: cleared once a key is pressed
    bool bSpendsRetry;
};

const ReactionShape REACTION_SHAPES[] = {
    {Reaction::ReadError, strReadError, false, true},
    {Reaction::WriteError, strWriteError, false, true},
    {Reaction::Silent, nullptr, false, true},
    {Reaction::StatusDump, nullptr, false, true}, // the status word as a line of its own
    {Reaction::Timeout, strTimeoutPrompt, true, true},
    {Reaction::WriteProtect, strWriteProtectPrompt, true, false},
};

const char strNotReadyStop[] =
    "\n\n\xDB Disk Drive / Controller not ready or Seriously Flawed Disk (tm) \xDB";
const char strFatalStop[] = "\n\n\xDB fatal error \xDB";
const char strOtherDiskStop[] = "\n\n\xDB another disk is in the drive: sector ";
const char strOtherDiskStopEnd[] = " differs; nothing stored \xDB";
const char strUncheckedStop[] =
    "\n\n\xDB the disk cannot be checked: no check sector read; nothing stored \xDB";

Reaction ReactionTo(disk::Status fStatus, unsigned nFunction) {
    const ReactionRow* pRow = &OTHER_CODES;
    for (const ReactionRow& row : REACTION_TABLE) {
        if (row.fStatus == fStatus) {
            pRow = &row;
        }
    }
    return nFunction == disk::DISK_READ ? pRow->fRead : pRow->fWrite;
}

const ReactionShape& ShapeOf(Reaction fReaction) {
    for (const ReactionShape& shape : REACTION_SHAPES) {
        if (shape.fReaction == fReaction) {
            return shape;
        }
    }
    return REACTION_SHAPES[0];
}

// One pass over the whole disk: its request record, the image buffer it
// moves, the visiting order and the map.
class TransferPass {
  public:
    TransferPass(unsigned nFunction, const SkipSettings& settings, disk::Drive& drive,
                 unsigned char* pImage, const FillPlan* pPlan = nullptr)
        : nFunction(nFunction), drive(drive), pImage(pImage), order(settings), pPlan(pPlan) {
        if (pPlan != nullptr) {
            records = pPlan->records;
            nRun = pPlan->nRun;
        }
    }

    PassResult TransferDisk();

  private:
    void TransferSector();
    disk::StatusWord RequestWithRetries(image::SectorRecord& record);
    void CheckSameDisk();
    bool IsDoneBefore(const disk::SectorRequest& place) const;
    disk::StatusWord Request(unsigned nFunction);
    void ClearStatusLine();
    [[noreturn]] void StopPass(const char* strMessage);

    const unsigned nFunction; // DISK_READ or DISK_WRITE
    disk::Drive& drive;
    unsigned char* const pImage;
    VisitingOrder order;
    SectorMap map;
    disk::SectorRequest request{};
    int nTopRow = 0;
    std::vector<SectorPlace> failedSectors; // in the order they were visited
    image::SectorRecords records{};
    const FillPlan* pPlan; // a read that fills an earlier one's holes, or nullptr
    uint16_t nRun = 1;     // the run's number, for the sectors it reads good
};

void TransferPass::ClearStatusLine() {
    conio::gotoxy(1, StatusLineRow(nTopRow));
    conio::clreol();
}

// Ends the run with a message two rows below the map.
void TransferPass::StopPass(const char* strMessage) {
    throw msg::Failure::AtRow(ClosingLineRow(nTopRow), strMessage);
}

// One request of the drive. A drive that can no longer be trusted with
// the run (it cannot keep its records, it stopped answering) ends it at
// once with its reason, where the pass's stops stand.
disk::StatusWord TransferPass::Request(unsigned nFunction) {
    disk::StatusWord status = disk::_bios_disk(drive, nFunction, &request);
    if (const char* strReason = drive.Breakdown()) {
        throw msg::Failure::Breakdown(ClosingLineRow(nTopRow), strReason);
    }
    return status;
}

// One sector's requests, with its retry budget and the reactions to its
// failures. Marks the sector done when its last request succeeded and failed
// otherwise; ends the run when the drive stays not ready.
void TransferPass::TransferSector() {
    int track = static_cast<int>(request.track);
    int head = static_cast<int>(request.head);
    int sector = static_cast<int>(request.sector);
    map.MarkSectorBusy(track, head, sector);
    request.buffer = pImage + disk::SectorOffset(request.track, request.head, request.sector);
    image::SectorRecord& record = records[image::SectorIndex(track, head, sector)];
    record = {};
    const disk::StatusWord status = RequestWithRetries(record);
    // The last request decides: a sector whose ninth request succeeded has
    // its data.
    bool bOk = status.fStatus == disk::Status::Ok;
    map.MarkSectorResult(track, head, sector, bOk);
    if (bOk) {
        record.fState = image::SectorState::Good;
        record.nRun = nRun;
        const char* strHow = nFunction == disk::DISK_READ ? drive.LastReadHow() : nullptr;
        record.strHow = strHow != nullptr ? strHow : "";
        if (pPlan != nullptr && pPlan->onNewlyGood) {
            pPlan->onNewlyGood(records);
        }
    } else {
        record.fState = image::SectorState::Failed;
        failedSectors.push_back({track, head, sector});
    }
}

// The requests of the sector the request names, into its buffer, with the
// retry budget and the reactions to failures; the record counts them. Ends
// the run when the drive stays not ready. Returns the last request's status.
disk::StatusWord TransferPass::RequestWithRetries(image::SectorRecord& record) {
    unsigned nRetries = RETRY_BUDGET;
    bool bShown = false;
    // The message the status line shows since it came, or nullptr: a log
    // gets each message once when it comes, not at each retry that keeps it.
    const char* strShown = nullptr;
    disk::StatusWord status;
    for (;;) {
        status = Request(nFunction);
        if (record.nTries < UINT8_MAX) {
            ++record.nTries;
        }
        if (status.fStatus != disk::Status::Ok) {
            record.fLastStatus = status.fStatus;
        }
        if (status.fStatus == disk::Status::Ok || nRetries == 0) {
            break;
        }
        ClearStatusLine();
        Reaction fReaction = ReactionTo(status.fStatus, nFunction);
        const ReactionShape& shape = ShapeOf(fReaction);
        if (fReaction == Reaction::StatusDump) {
            // Stays on the status line until it is next cleared.
            conio::printf("ERROR 0x%2x\n\a", status.Word());
        } else if (shape.strLine != nullptr) {
            conio::cputs(shape.strLine);
            if (shape.strLine != strShown) {
                conio::WriteLogLine(shape.strLine);
            }
        }
        strShown = shape.strLine;
        if (shape.bWaitsForKey) {
            msg::WaitForKeypress();
            ClearStatusLine();
            strShown = nullptr;
        } else if (shape.strLine != nullptr) {
            bShown = true;
        }
        if (shape.bSpendsRetry) {
            --nRetries;
        }
    }
    if (bShown) {
        ClearStatusLine();
    }
    if (status.fStatus == disk::Status::Timeout && nRetries == 0) {
        StopPass(strNotReadyStop);
    }
    return status;
}

// Whether the sector was read good by an earlier run: it is not asked for.
bool TransferPass::IsDoneBefore(const disk::SectorRequest& place) const {
    return pPlan != nullptr && pPlan->records[image::SectorIndex(static_cast<int>(place.track),
                                                                 static_cast<int>(place.head),
                                                                 static_cast<int>(place.sector))]
                                       .fState == image::SectorState::Good;
}

// Reads the check sectors into a buffer of their own, each with the retry
// budget, and compares their bytes with the image's. A sector that cannot be
// read says nothing either way; at least one must be read.
void TransferPass::CheckSameDisk() {
    unsigned char cSector[disk::SAM_SECTOR_BYTES];
    std::size_t nRead = 0;
    for (const image::CheckSector& check : pPlan->checks) {
        const int nSide = check.nIndex / disk::SAM_SECTORS;
        request.track = static_cast<uint32_t>(nSide / disk::SAM_HEADS);
        request.head = static_cast<uint32_t>(nSide % disk::SAM_HEADS);
        request.sector = static_cast<uint32_t>(check.nIndex % disk::SAM_SECTORS + 1);
        request.buffer = cSector;
        const int track = static_cast<int>(request.track);
        const int head = static_cast<int>(request.head);
        const int sector = static_cast<int>(request.sector);
        drive.BeginTrackSide(request.track, request.head, nullptr);
        map.MarkSectorBusy(track, head, sector);
        image::SectorRecord record;
        const bool bOk = RequestWithRetries(record).fStatus == disk::Status::Ok;
        map.MarkSectorResult(track, head, sector, true); // good in the image
        if (!bOk) {
            continue;
        }
        ++nRead;
        if (image::SectorCrc(cSector, 0) != check.nCrc) {
            StopPass(
                (std::string(strOtherDiskStop) + image::PlaceOf(check.nIndex) + strOtherDiskStopEnd)
                    .c_str());
        }
    }
    if (nRead == 0 && !pPlan->checks.empty()) {
        StopPass(strUncheckedStop);
    }
}

PassResult TransferPass::TransferDisk() {
    nTopRow = map.DrawSectorMap();

    if (pPlan != nullptr) {
        for (int i = 0; i < disk::SAM_DISK_SECTORS; ++i) {
            if (records[i].fState == image::SectorState::Good) {
                const int nSide = i / disk::SAM_SECTORS;
                map.MarkSectorResult(nSide / disk::SAM_HEADS, nSide % disk::SAM_HEADS,
                                     i % disk::SAM_SECTORS + 1, true);
            }
        }
    }

    request.drive = drive.DriveNumber();
    Request(disk::DISK_RESET); // its status is not examined

    request.nsectors = 1;
    if (pPlan != nullptr) {
        CheckSameDisk();
    }
    order.BeginWalk(&request);
    uint32_t nSide = UINT32_MAX; // the track side whose requests are under way
    do {
        if (!IsPositionValid(&request)) {
            StopPass(strFatalStop);
        }
        if (IsDoneBefore(request)) {
            continue;
        }
        if (request.track * disk::SAM_HEADS + request.head != nSide) {
            // A drive that writes whole tracks takes the side's sectors here.
            nSide = request.track * disk::SAM_HEADS + request.head;
            drive.BeginTrackSide(request.track, request.head,
                                 nFunction == disk::DISK_WRITE
                                     ? pImage + disk::SectorOffset(request.track, request.head, 1)
                                     : nullptr);
        }
        TransferSector();
    } while (order.AdvanceWalk(&request));

    std::sort(
        failedSectors.begin(), failedSectors.end(), [](const SectorPlace& a, const SectorPlace& b) {
            return std::tie(a.nTrack, a.nHead, a.nSector) < std::tie(b.nTrack, b.nHead, b.nSector);
        });
    return {.nTopRow = nTopRow, .failedSectors = failedSectors, .records = records};
}

// The longest line that stands on one screen row with its line end.
constexpr std::size_t MAX_LINE = conio::SCREEN_COLUMNS - 1;

std::string PlaceText(const SectorPlace& place) {
    return std::to_string(place.nTrack) + "/" + std::to_string(place.nHead) + "/" +
           std::to_string(place.nSector);
}

std::string MoreText(std::size_t nMore) {
    return nMore == 0 ? "" : " and " + std::to_string(nMore) + " more";
}

// The places' line, "N sectors WHAT (track/side/sector): ...", cut to a row
// unless bWhole.
std::string SectorsLine(const std::vector<SectorPlace>& failedSectors, const char* strWhat,
                        bool bWhole) {
    const std::size_t nCount = failedSectors.size();
    if (nCount == 0) {
        return "";
    }
    const std::string strHead = std::to_string(nCount) + (nCount == 1 ? " sector " : " sectors ") +
                                strWhat + " (track/side/sector):";
    std::string strAll = strHead;
    for (std::size_t i = 0; i < nCount; ++i) {
        strAll += (i == 0 ? " " : ", ") + PlaceText(failedSectors[i]);
    }
    if (bWhole || strAll.size() <= MAX_LINE) {
        return strAll;
    }
    // The first places, each only with room for the "and N more" after it.
    std::string strLine = strHead;
    for (std::size_t i = 0; i < nCount; ++i) {
        std::string strPlace = (i == 0 ? " " : ", ") + PlaceText(failedSectors[i]);
        if (strLine.size() + strPlace.size() + MoreText(nCount - i - 1).size() > MAX_LINE) {
            return strLine + MoreText(nCount - i);
        }
        strLine += strPlace;
    }
    return strLine;
}

} // namespace

PassResult ReadSAMDisk(const SkipSettings& settings, disk::Drive& drive, unsigned char* pImage) {
    return TransferPass(disk::DISK_READ, settings, drive, pImage).TransferDisk();
}

PassResult FillSAMDisk(const SkipSettings& settings, disk::Drive& drive, unsigned char* pImage,
                       const FillPlan& plan) {
    return TransferPass(disk::DISK_READ, settings, drive, pImage, &plan).TransferDisk();
}

PassResult WriteSAMDisk(const SkipSettings& settings, disk::Drive& drive, unsigned char* pImage) {
    return TransferPass(disk::DISK_WRITE, settings, drive, pImage).TransferDisk();
}

std::string FailedSectorsLine(const std::vector<SectorPlace>& failedSectors, bool bWhole) {
    return SectorsLine(failedSectors, "failed", bWhole);
}

std::string BadSourceSectorsLine(const std::vector<SectorPlace>& badSectors, bool bWhole) {
    return SectorsLine(badSectors, "bad in the image", bWhole);
}

} // namespace transfer
