// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The disk services of tolvex on Linux: the kernel's own floppy driver.
//
// A drive is a device of that driver (drive n is /dev/fd<n> unless the
// environment names another), opened with O_NDELAY so that an empty or
// write-protected drive still opens, and with O_DIRECT so that every request
// goes to the driver. The disk's geometry (80 tracks, 2 heads, 10 sectors of
// 512 bytes at 250 kbit/s, the kernel's own 800 KB 3.5-inch format) is set
// with FDDEFPRM when the drive is opened: a geometry set that way stays when
// the disk is changed, where one set with FDSETPRM is dropped at the change
// and the driver would guess a 720 KB disk, putting every sector in the wrong
// place. The driver refuses the first request after it sees the disk change
// line; the layer then has it take the disk afresh (FDFLUSH) and asks once
// more, and only a request that fails again with the change line still set
// means an empty drive. The kernel's own retries are turned off (one attempt
// per request, so that the program's retry budget governs). The drive's
// previous settings are given back on every way out.
//
// Reads use what the driver does with them. It answers any read by reading
// from the sector asked for to the end of its cylinder in one controller
// command, head 0 and then head 1, so a cylinder whose sectors are asked for
// in any order other than from head 0's first costs it several commands of up
// to two revolutions each. The layer therefore asks for the whole rest of the
// cylinder from sector 1 of the request's head, in one read, and answers the
// requests that follow from what it got. Each request keeps its own answer:
// a read of that span that fails keeps nothing and the request is asked again
// for its sector alone, as is every later request on that cylinder; a sector
// is kept for one request, for a revolution at most, and everything kept goes
// at a reset, a disk change, a write and any failed request. Writes go one
// sector a request, as asked.
#include "disk/linux/floppy.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fd.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk/geometry.h"
#include "disk/linux/floppy_sys.h"
#include "system/exitguard.h"

namespace {

constexpr unsigned SECTOR_BYTES = disk::SAM_SECTOR_BYTES;
constexpr unsigned TRACKS = disk::SAM_TRACKS;
constexpr unsigned HEADS = disk::SAM_HEADS;
constexpr unsigned SECTORS = disk::SAM_SECTORS;
constexpr unsigned CYLINDER_SECTORS = HEADS * SECTORS;

// How long the sectors a read brought in with the one asked for answer the
// requests that follow: one revolution. A pass asks for them within
// microseconds; longer means the program was held up (stopped with Ctrl-Z,
// say), and the disk in the drive may no longer be the one they came from,
// which only the driver can tell when it is asked.
constexpr int64_t KEEP_NS = 200'000'000;

// The kernel's "D800" entry: 1,600 sectors, 10 a track, 2 heads, 80 tracks,
// gap 0x25, data rate 250 kbit/s (2), spec1 0xDF, format gap 0x2E.
floppy_struct SamGeometry() {
    floppy_struct g{};
    g.size = TRACKS * HEADS * SECTORS;
    g.sect = SECTORS;
    g.head = HEADS;
    g.track = TRACKS;
    g.stretch = 0;
    g.gap = 0x25;
    g.rate = 0x02;
    g.spec1 = 0xDF;
    g.fmt_gap = 0x2E;
    g.name = nullptr;
    return g;
}

bool IsSamGeometry(const floppy_struct& g) {
    return g.size == TRACKS * HEADS * SECTORS && g.sect == SECTORS && g.head == HEADS &&
           g.track == TRACKS && (g.stretch & (FD_STRETCH | FD_SWAPSIDES | FD_SECTBASEMASK)) == 0 &&
           (g.rate & (FD_SIZECODEMASK | FD_2M | FD_PERP | 0x03)) == 0x02;
}

// What a request turned out to be, and the status code the passes react to.
// This is the whole mapping from the drive to the status word. Changed and
// Short are never a request's last word: the request is asked again.
enum class Outcome {
    Moved,
    NoDisk,
    WriteProtected,
    MediaError,
    DriveGone,
    Undefined,
    Changed, // the driver saw the disk change line
    Short,   // a short transfer: the device is smaller than the geometry says
};

struct OutcomeRow {
    Outcome fOutcome;
    disk::Status fStatus;
};
constexpr OutcomeRow OUTCOME_TABLE[] = {
    {Outcome::Moved, disk::Status::Ok},
    // empty drive or open door: the timeout prompt asks for the disk
    {Outcome::NoDisk, disk::Status::Timeout},
    // write to a write-protected disk: the write-enable prompt
    {Outcome::WriteProtected, disk::Status::WriteProtected},
    // the controller could not read or write the sector (bad or unformatted
    // disk, wrong format): the read error or the write error
    {Outcome::MediaError, disk::Status::SectorNotFound},
    // the drive stopped answering (controller gone, driver unloaded)
    {Outcome::DriveGone, disk::Status::Timeout},
    // anything else the system said
    {Outcome::Undefined, disk::Status::Undefined},
};

disk::StatusWord StatusOf(Outcome fOutcome) {
    for (const OutcomeRow& row : OUTCOME_TABLE) {
        if (row.fOutcome == fOutcome) {
            return {row.fStatus, static_cast<uint8_t>(fOutcome == Outcome::Moved ? 1 : 0)};
        }
    }
    return {disk::Status::Undefined, 0};
}

// The real system calls.
int SysOpen(const char* strPath, int nFlags) {
    return ::open(strPath, nFlags);
}
int SysIoctl(int fdDevice, unsigned long nRequest, void* pArgument) {
    return ::ioctl(fdDevice, nRequest, pArgument);
}
const floppy::SystemCalls REAL_CALLS = {SysOpen, ::close,  ::fstat,         SysIoctl,
                                        ::pread, ::pwrite, ::clock_gettime, ::stat};

// The name of the group that owns the device, or its number. A device's
// group is a system group, which /etc/group names: the file is read as it
// is, not through the name services, which a statically linked program (the
// QEMU guest's) could only load from the shared libraries of the very glibc
// it was linked with.
void OwnerGroup(const char* strPath, char* strGroup, std::size_t nSize) {
    struct stat st {};
    if (stat(strPath, &st) != 0) {
        snprintf(strGroup, nSize, "floppy");
        return;
    }
    snprintf(strGroup, nSize, "%u", static_cast<unsigned>(st.st_gid));
    FILE* pGroups = fopen("/etc/group", "re");
    if (pGroups == nullptr) {
        return;
    }
    // A line longer than the buffer is read again with a larger one.
    constexpr std::size_t MAX_GROUP_LINE = 1 << 20;
    std::vector<char> buffer(4096);
    struct group grp {};
    struct group* pFound = nullptr;
    for (;;) {
        int nError = fgetgrent_r(pGroups, &grp, buffer.data(), buffer.size(), &pFound);
        if (nError == ERANGE && buffer.size() < MAX_GROUP_LINE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (nError != 0 || pFound == nullptr) {
            break;
        }
        if (pFound->gr_gid == st.st_gid) {
            snprintf(strGroup, nSize, "%s", pFound->gr_name);
            break;
        }
    }
    fclose(pGroups);
}

// The other floppy drives whose devices stand beside strPath, the kernel's
// /dev/fd<n>, as "A: (/dev/fd0)"; empty when strPath is not such a device
// or there is none.
std::vector<std::string> OtherDrivesBeside(const char* strPath, unsigned nDrive) {
    std::string strName = strPath;
    std::string::size_type nSlash = strName.find_last_of('/');
    std::string strDirectory = nSlash == std::string::npos ? "" : strName.substr(0, nSlash + 1);
    std::vector<std::string> drives;
    if (strName.substr(strDirectory.size()) != "fd" + std::to_string(nDrive)) {
        return drives;
    }
    for (unsigned n = 0; n < 8; ++n) {
        std::string strOther = strDirectory + "fd" + std::to_string(n);
        struct stat st {};
        if (n != nDrive && floppy::pSystem->stat(strOther.c_str(), &st) == 0 &&
            S_ISBLK(st.st_mode)) {
            drives.push_back(std::string(1, disk::DriveLetter(n)) + ": (" + strOther + ")");
        }
    }
    return drives;
}

// The user's message for a drive that cannot be opened.
std::string ExplainOpenFailure(int nError, unsigned nDrive, const char* strPath) {
    char strReason[1024];
    const std::size_t nSize = sizeof strReason;
    char cLetter = disk::DriveLetter(nDrive);
    std::vector<std::string> otherDrives;
    if (nError == ENOENT) {
        otherDrives = OtherDrivesBeside(strPath, nDrive);
    }
    switch (nError) {
    case ENOENT:
        if (!otherDrives.empty()) {
            // The driver is loaded and made the devices of the drives the
            // computer has: this one is not among them.
            std::string strDrives;
            for (std::size_t i = 0; i < otherDrives.size(); ++i) {
                strDrives += (i == 0                        ? ""
                              : i + 1 == otherDrives.size() ? " and "
                                                            : ", ") +
                             otherDrives[i];
            }
            snprintf(strReason, nSize,
                     "There is no %s for floppy drive %c: (%s). This computer has no %s floppy "
                     "drive: its floppy %s %s. A drive that is connected but not found must be "
                     "switched on in the computer's BIOS set-up.",
                     strPath, cLetter, strerror(nError),
                     otherDrives.size() == 1 && nDrive == 1 ? "second" : "such",
                     otherDrives.size() == 1 ? "drive is" : "drives are", strDrives.c_str());
            break;
        }
        snprintf(strReason, nSize,
                 "There is no %s for floppy drive %c: (%s). The kernel's floppy driver is not "
                 "loaded: load it with \"sudo modprobe floppy\". A computer without a floppy "
                 "controller has no such drive; USB floppy drives cannot read SAM Coupe disks.",
                 strPath, cLetter, strerror(nError));
        break;
    case EACCES:
    case EPERM: {
        char strGroup[64];
        OwnerGroup(strPath, strGroup, sizeof strGroup);
        if (strcmp(strGroup, "root") == 0 || strcmp(strGroup, "0") == 0) {
            // Joining root's group would open far more than the drive.
            snprintf(strReason, nSize,
                     "Cannot open %s for floppy drive %c: (%s). The device belongs to the group "
                     "root, which is no group to join for it: ask the administrator to give the "
                     "floppy drives a group of their own with a udev rule (\"man tolvex\", "
                     "PERMISSIONS, shows it), or run tolvex with sudo.",
                     strPath, cLetter, strerror(nError));
            break;
        }
        // The group disk opens every disk of the computer, not just the
        // floppy drives: say so, and where a narrower way is described.
        bool bEveryDisk = strcmp(strGroup, "disk") == 0;
        snprintf(strReason, nSize,
                 "Cannot open %s for floppy drive %c: (%s). Reading and writing the drive needs "
                 "membership of its group %s: \"sudo adduser $USER %s\", then log in again.%s",
                 strPath, cLetter, strerror(nError), strGroup, strGroup,
                 bEveryDisk ? " That group can read and write every disk of this computer; "
                              "\"man tolvex\" (PERMISSIONS) shows how to give the floppy "
                              "drives a group of their own."
                            : "");
        break;
    }
    case ENXIO:
    case ENODEV:
        snprintf(strReason, nSize,
                 "Cannot open %s for floppy drive %c: (%s). No floppy drive answers there: check "
                 "the drive letter, and that the drive is switched on in the computer's BIOS "
                 "set-up.",
                 strPath, cLetter, strerror(nError));
        break;
    case EBUSY:
        snprintf(strReason, nSize,
                 "Cannot open %s for floppy drive %c: (%s). The disk is mounted or another "
                 "program has the drive: unmount it or end that program, then try again.",
                 strPath, cLetter, strerror(nError));
        break;
    case ENOTTY:
        snprintf(strReason, nSize,
                 "%s (drive %c:) is not a drive of the kernel's floppy driver (%s); USB floppy "
                 "drives cannot read SAM Coupe disks.",
                 strPath, cLetter, strerror(nError));
        break;
    default:
        snprintf(strReason, nSize, "Cannot open %s for floppy drive %c: (%s).", strPath, cLetter,
                 strerror(nError));
        break;
    }
    return strReason;
}

// A message, formatted.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* strFormat, ...) {
    char strText[1024];
    va_list args;
    va_start(args, strFormat);
    vsnprintf(strText, sizeof strText, strFormat, args);
    va_end(args);
    return strText;
}

// The message for a path where the drive's block device should be and
// something else is (made by hand, or by a program that wrote to the name
// while the driver was not loaded).
std::string NotAFloppyDrive(const char* strPath, unsigned nDrive, mode_t nMode) {
    return Format("%s (drive %c:) is not a floppy drive: it is %s, not a block device. The "
                  "kernel's floppy driver makes a block device there; \"ls -l %s\" shows what "
                  "took its name. Once that is gone, \"sudo modprobe floppy\" makes the drive's "
                  "device.",
                  strPath, disk::DriveLetter(nDrive), disk::KindOf(nMode), strPath);
}

// A drive of the kernel's floppy driver, opened for the run, and what it had
// before the program changed it.
class FloppyDrive : public disk::Drive {
  public:
    FloppyDrive(int fdDevice, unsigned nDrive) : fdDevice(fdDevice), nDrive(nDrive) {}
    ~FloppyDrive() override { GiveBack(); }

    // Saves the drive's settings and sets it up for SAM Coupe disks.
    // Returns false with the user's message when it cannot.
    bool SetUp(const char* strPath, std::string* pstrReason);

    unsigned DriveNumber() const override { return nDrive; }
    disk::StatusWord Reset(const disk::SectorRequest& request) override;
    disk::StatusWord ReadSector(const disk::SectorRequest& request) override {
        return Transfer(false, request);
    }
    disk::StatusWord WriteSector(const disk::SectorRequest& request) override {
        return Transfer(true, request);
    }
    void GiveBack() override;

    // Gives the drive its settings back and closes it; async-signal-safe,
    // as the exit guard runs it from a signal handler too.
    void Restore();

  private:
    int Ioctl(unsigned long nRequest, void* pArgument);
    bool GeometryInForce();
    bool TakeDisk();
    Outcome Diagnose(int nError, bool bWrite);
    int MoveSector(bool bWrite, off_t nOffset);
    Outcome Attempt(bool bWrite, off_t nOffset);
    Outcome Request(bool bWrite, off_t nOffset);
    int64_t Now() const;
    void DropKept();
    bool AnswerFromKept(const disk::SectorRequest& request);
    bool ReadSpan(const disk::SectorRequest& request);
    disk::StatusWord Transfer(bool bWrite, const disk::SectorRequest& request);

    int fdDevice;
    const unsigned nDrive;
    floppy_struct savedGeometry{};
    bool bHadGeometry = false;
    int nSavedKeep = 0; // <0: FDDEFPRM, >0: FDSETPRM, 0: the driver guessed
    bool bGeometryTouched = false;
    floppy_max_errors savedMaxErrors{};
    bool bMaxErrorsSaved = false;
    bool bCheckGeometry = true; // a request failed or the drive was just opened
    // The sectors of one cylinder that a read brought in along with the one
    // asked for (index head * 10 + sector - 1 in span), each until it has
    // answered one request.
    int nKeptTrack = -1; // -1: nothing kept
    bool bKept[CYLINDER_SECTORS] = {};
    int64_t nKeptAtNs = 0; // when they came
    // A cylinder whose span would not come whole: its requests go one sector
    // each, until the next cylinder, reset or disk change.
    int nSingleTrack = -1;
    // O_DIRECT needs buffers aligned to the sector size; the request's slot
    // in the image buffer need not be.
    alignas(SECTOR_BYTES) unsigned char bounce[SECTOR_BYTES];
    alignas(SECTOR_BYTES) unsigned char span[CYLINDER_SECTORS * SECTOR_BYTES];
};

// The drive the exit guard gives back on a signal or an exit: the program
// opens one drive a run. The one pointer a signal handler must reach.
std::atomic<FloppyDrive*> pDriveToRestore{nullptr};

void RestoreOpenDrive() {
    FloppyDrive* pDrive = pDriveToRestore.load();
    if (pDrive != nullptr) {
        pDrive->Restore();
    }
}

// One ioctl, again when a signal broke in.
int FloppyDrive::Ioctl(unsigned long nRequest, void* pArgument) {
    int n;
    do {
        n = floppy::pSystem->ioctl(fdDevice, nRequest, pArgument);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool FloppyDrive::GeometryInForce() {
    floppy_struct g{};
    return Ioctl(FDGETPRM, &g) == 0 && IsSamGeometry(g);
}

// Sets the SAM geometry for every disk until the program ends and has the
// driver take the disk afresh (FDFLUSH): that clears a disk change it holds
// against the next request, drops its track buffer and sizes the device from
// the geometry. Returns false when the geometry is not in force afterwards.
bool FloppyDrive::TakeDisk() {
    DropKept();
    nSingleTrack = -1;
    floppy_struct sam = SamGeometry();
    bGeometryTouched = true;
    if (Ioctl(FDDEFPRM, &sam) != 0 || Ioctl(FDFLUSH, nullptr) != 0) {
        return false;
    }
    return GeometryInForce();
}

// What a request that failed with nError (-1: a short transfer) was, from
// the error and the drive's state flags after a fresh look. FD_DISK_CHANGED
// means that the driver saw the disk change line: a new disk (it refuses the
// first request after a change) or none (the line stays set after a seek).
// FD_DISK_NEWCHANGE tells nothing here: the look only clears it when it
// moves the head, which it does not when the head is off track 0.
Outcome FloppyDrive::Diagnose(int nError, bool bWrite) {
    switch (nError) {
    case -1:
    case EIO:
        break;
    case EROFS:
        return Outcome::WriteProtected;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case ETIMEDOUT:
        return Outcome::NoDisk;
    default:
        return Outcome::Undefined;
    }
    floppy_drive_struct state{};
    if (Ioctl(FDPOLLDRVSTAT, &state) != 0) {
        return Outcome::DriveGone;
    }
    // A short transfer: the device is smaller than the geometry says, as
    // when the driver has not sized it afresh.
    if (nError < 0) {
        return Outcome::Short;
    }
    if (state.flags & FD_DISK_CHANGED) {
        return Outcome::Changed;
    }
    if (bWrite && !(state.flags & FD_DISK_WRITABLE)) {
        return Outcome::WriteProtected;
    }
    return Outcome::MediaError;
}

// One sector between the drive and the bounce buffer. Returns 0 when it
// moved, otherwise the errno, or -1 for a short transfer.
int FloppyDrive::MoveSector(bool bWrite, off_t nOffset) {
    ssize_t n;
    do {
        n = bWrite ? floppy::pSystem->pwrite(fdDevice, bounce, SECTOR_BYTES, nOffset)
                   : floppy::pSystem->pread(fdDevice, bounce, SECTOR_BYTES, nOffset);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(SECTOR_BYTES)) {
        return 0;
    }
    return n < 0 ? errno : -1;
}

// One request to the driver, and what it was.
Outcome FloppyDrive::Attempt(bool bWrite, off_t nOffset) {
    int nError = MoveSector(bWrite, nOffset);
    return nError == 0 ? Outcome::Moved : Diagnose(nError, bWrite);
}

// A request, asked once more after a disk change the driver refused it for.
Outcome FloppyDrive::Request(bool bWrite, off_t nOffset) {
    // Never send a request while the driver may be guessing the format
    // (another program may have changed it).
    if (bCheckGeometry && !GeometryInForce() && !TakeDisk()) {
        return Outcome::DriveGone;
    }
    Outcome fOutcome = Attempt(bWrite, nOffset);
    if (fOutcome != Outcome::Changed && fOutcome != Outcome::Short) {
        return fOutcome;
    }
    // The driver saw a disk change and refused the request: take the disk
    // afresh and ask once more. Refused again, the drive is empty.
    if (!TakeDisk()) {
        return Outcome::DriveGone;
    }
    fOutcome = Attempt(bWrite, nOffset);
    if (fOutcome == Outcome::Changed) {
        return Outcome::NoDisk;
    }
    return fOutcome == Outcome::Short ? Outcome::Undefined : fOutcome;
}

int64_t FloppyDrive::Now() const {
    timespec now{};
    floppy::pSystem->clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void FloppyDrive::DropKept() {
    nKeptTrack = -1;
    for (bool& b : bKept) {
        b = false;
    }
}

// Answers a read from the sectors kept, once per sector. Returns false when
// the sector is not kept, or kept too long to be trusted.
bool FloppyDrive::AnswerFromKept(const disk::SectorRequest& request) {
    unsigned nIndex = request.head * SECTORS + request.sector - 1;
    if (static_cast<int>(request.track) != nKeptTrack || !bKept[nIndex]) {
        return false;
    }
    if (Now() - nKeptAtNs > KEEP_NS) {
        DropKept();
        return false;
    }
    std::memcpy(request.buffer, span + nIndex * SECTOR_BYTES, SECTOR_BYTES);
    bKept[nIndex] = false;
    return true;
}

// Reads from sector 1 of the request's head to the end of its cylinder in
// one request to the driver, which reads that far for any read, and keeps it
// all. Returns false, keeping nothing, when the span does not come whole:
// the request is then asked for its sector alone.
bool FloppyDrive::ReadSpan(const disk::SectorRequest& request) {
    int nTrack = static_cast<int>(request.track);
    if (nTrack == nSingleTrack) {
        return false;
    }
    // As for every request: never while the driver may be guessing the format.
    if (bCheckGeometry && !GeometryInForce()) {
        return false;
    }
    unsigned nFirst = request.head * SECTORS;
    size_t nBytes = (CYLINDER_SECTORS - nFirst) * SECTOR_BYTES;
    off_t nOffset = static_cast<off_t>(disk::SectorOffset(request.track, request.head, 1));
    DropKept();
    ssize_t n;
    do {
        n = floppy::pSystem->pread(fdDevice, span + nFirst * SECTOR_BYTES, nBytes, nOffset);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(nBytes)) {
        nSingleTrack = nTrack;
        return false;
    }
    nKeptTrack = nTrack;
    for (unsigned i = nFirst; i < CYLINDER_SECTORS; ++i) {
        bKept[i] = true;
    }
    nKeptAtNs = Now();
    return true;
}

disk::StatusWord FloppyDrive::Transfer(bool bWrite, const disk::SectorRequest& request) {
    if (fdDevice < 0) {
        return {disk::Status::Timeout, 0};
    }
    if (!bWrite && (AnswerFromKept(request) || (ReadSpan(request) && AnswerFromKept(request)))) {
        bCheckGeometry = false;
        return StatusOf(Outcome::Moved);
    }
    // What is kept must be what the disk holds.
    DropKept();
    off_t nOffset =
        static_cast<off_t>(disk::SectorOffset(request.track, request.head, request.sector));
    if (bWrite) {
        std::memcpy(bounce, request.buffer, SECTOR_BYTES);
    }
    Outcome fOutcome = Request(bWrite, nOffset);
    bCheckGeometry = fOutcome != Outcome::Moved;
    if (!bWrite) {
        if (fOutcome == Outcome::Moved) {
            std::memcpy(request.buffer, bounce, SECTOR_BYTES);
        } else {
            // The drive delivered nothing: the slot holds zeros, never
            // what the memory held before.
            std::memset(request.buffer, 0, SECTOR_BYTES);
        }
    }
    return StatusOf(fOutcome);
}

disk::StatusWord FloppyDrive::Reset(const disk::SectorRequest&) {
    if (fdDevice < 0) {
        return {disk::Status::Timeout, 0};
    }
    // Drops what the driver and the layer hold for the drive and makes sure
    // of the geometry; a drive that does not answer shows at the first request.
    DropKept();
    nSingleTrack = -1;
    Ioctl(FDFLUSH, nullptr);
    bCheckGeometry = !GeometryInForce();
    return {disk::Status::Ok, 0};
}

void FloppyDrive::Restore() {
    if (fdDevice < 0) {
        return;
    }
    if (bMaxErrorsSaved) {
        Ioctl(FDSETMAXERRS, &savedMaxErrors);
    }
    if (bGeometryTouched) {
        // The geometry goes back the way it was set: for every disk, for
        // this disk only, or guessed by the driver.
        if (bHadGeometry && nSavedKeep < 0) {
            Ioctl(FDDEFPRM, &savedGeometry);
        } else if (bHadGeometry && nSavedKeep > 0) {
            Ioctl(FDSETPRM, &savedGeometry);
        } else {
            Ioctl(FDCLRPRM, nullptr);
        }
    }
    // The driver's track buffer holds sectors by this program's geometry,
    // and after a failed write, data that never reached the disk: the next
    // program must not be given them.
    Ioctl(FDFLUSH, nullptr);
    floppy::pSystem->close(fdDevice);
    fdDevice = -1;
    bMaxErrorsSaved = false;
    bGeometryTouched = false;
    bHadGeometry = false;
    nSavedKeep = 0;
}

void FloppyDrive::GiveBack() {
    // The exit guard may run Restore again if a signal comes in the middle:
    // it is harmless twice.
    Restore();
    FloppyDrive* pThis = this;
    pDriveToRestore.compare_exchange_strong(pThis, nullptr);
}

bool FloppyDrive::SetUp(const char* strPath, std::string* pstrReason) {
    // What the drive had before: the geometry (none while it guesses each
    // disk's format), how it was set, and its error thresholds.
    floppy_struct g{};
    if (Ioctl(FDGETPRM, &g) == 0) {
        savedGeometry = g;
        savedGeometry.name = nullptr;
        bHadGeometry = true;
        floppy_drive_struct state{};
        nSavedKeep = Ioctl(FDGETDRVSTAT, &state) == 0 ? state.keep_data : 1;
    } else if (errno == ENOTTY || errno == EINVAL) {
        *pstrReason = ExplainOpenFailure(ENOTTY, nDrive, strPath);
        return false;
    }
    floppy_max_errors maxErrors{};
    if (Ioctl(FDGETMAXERRS, &maxErrors) != 0) {
        int nError = errno;
        *pstrReason = ExplainOpenFailure(nError == EINVAL ? ENOTTY : nError, nDrive, strPath);
        return false;
    }
    savedMaxErrors = maxErrors;
    bMaxErrorsSaved = true;

    // One attempt per request: the first error ends it. (The driver's
    // read_track threshold governs nothing in its read path, so it is left
    // as it was.)
    maxErrors.abort = 0;
    if (Ioctl(FDSETMAXERRS, &maxErrors) != 0) {
        *pstrReason = Format("Cannot set up %s for floppy drive %c: (%s): the driver refused its "
                             "error settings.",
                             strPath, disk::DriveLetter(nDrive), strerror(errno));
        return false;
    }

    floppy_struct sam = SamGeometry();
    bGeometryTouched = true;
    if (Ioctl(FDDEFPRM, &sam) != 0) {
        *pstrReason = Format("Floppy drive %c: (%s) cannot take a SAM Coupe disk (%s): it needs a "
                             "3.5-inch drive with 80 tracks.",
                             disk::DriveLetter(nDrive), strPath, strerror(errno));
        return false;
    }
    // The driver sizes the device from the geometry when it takes the disk
    // afresh. An empty drive is not refused here: the first request asks for
    // the disk.
    Ioctl(FDFLUSH, nullptr);
    bCheckGeometry = true;
    return true;
}

} // namespace

namespace floppy {

const SystemCalls* pSystem = &REAL_CALLS;

std::unique_ptr<disk::Drive> OpenFloppyDrive(unsigned nDrive, const std::string& strPath,
                                             std::string* pstrReason) {
    // O_EXCL keeps the drive from a mounted file system and other programs.
    int n;
    do {
        n = pSystem->open(strPath.c_str(), O_RDWR | O_NDELAY | O_DIRECT | O_EXCL | O_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Something that is no drive at all refuses the drive's way of
        // opening with a reason that says nothing of it ("Invalid argument").
        int nError = errno;
        struct stat st {};
        if (nError != ENOENT && stat(strPath.c_str(), &st) == 0 && !S_ISBLK(st.st_mode)) {
            *pstrReason = NotAFloppyDrive(strPath.c_str(), nDrive, st.st_mode);
        } else {
            *pstrReason = ExplainOpenFailure(nError, nDrive, strPath.c_str());
        }
        return nullptr;
    }
    auto pDrive = std::make_unique<FloppyDrive>(n, nDrive);
    struct stat st {};
    if (pSystem->fstat(n, &st) != 0 || !S_ISBLK(st.st_mode)) {
        *pstrReason = NotAFloppyDrive(strPath.c_str(), nDrive, st.st_mode);
        return nullptr;
    }
    // From here on every way out gives the drive back.
    static const bool bHooked = (sys::AddRestoreHook(RestoreOpenDrive), true);
    (void)bHooked;
    pDriveToRestore.store(pDrive.get());
    if (!pDrive->SetUp(strPath.c_str(), pstrReason)) {
        return nullptr;
    }
    return pDrive;
}

// The driver's minor number: the drive in bits 0-1 and 7 (the second
// controller), the format in bits 2-6.
bool SameDrive(dev_t nA, dev_t nB) {
    auto drive = [](dev_t n) { return (minor(n) & 3) | ((minor(n) & 0x80) >> 5); };
    return major(nA) == FLOPPY_MAJOR && major(nB) == FLOPPY_MAJOR && drive(nA) == drive(nB);
}

} // namespace floppy
