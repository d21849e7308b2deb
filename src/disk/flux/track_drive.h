// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The drive of the flux backends: the disk services answered one sector at a
// time from whole track sides, read as flux and decoded (a USB flux device,
// a flux file). What reads and writes the flux is a FluxSource; what the
// requests get from it is decided here, the same for every source.
//
// Reads. The first request for a sector of a track side reads the side once
// (a revolution and a sector's length, so that every sector passes whole),
// decoding the flux as it comes (FluxSource::ReadTrackUntil): once every
// sector of the side has passed whole and good the read ends there, and a
// device ends its stream. Each sector's good copy is kept; the side's other
// requests are answered from what is kept. A request for a sector that has
// already been answered a failure is a retry, and each retry of a sector
// takes the next step of RETRY_STEPS, each something the step before did
// not: more revolutions, the other clock setting of the decoder, the head
// moved away and back first. What comes is added to what is kept, so a
// sector good once stays good. Past the last step, once a side has shown no
// ID field of its own on BLANK_READS_MAX reads (no flux, or none formatted),
// and once it has had READ_REVOLUTIONS_BUDGET revolutions, its retries are
// answered from what is kept, without reading it again; so is every retry
// of a source whose reads all give the same (a file). A read that ended
// early (the device's buffer overflowed) does not use up its step. What is
// kept is dropped at a reset, when the pass moves to another side, and when
// the source says the disk may have changed (the change line, the device's
// watchdog quiescing the drive during a long prompt); the source is asked
// that at a side's first request, and again at every request after one that
// was answered a failure (a prompt comes only after a failure), not at the
// side's other requests.
//
// Recovery. A sector that no decode reads good but whose data field was
// read is recovered, when its request is answered, from the copies of that
// field that the reads gave (mfm::FieldCopies: a bounded number, kept with
// the side and dropped with it); recovered, it is good from then on, and
// LastReadHow says how ("resynced": one copy decoded again from its own
// sync; "voted": the copies voted on cell by cell). A read answered 10h
// leaves the sector's best guess in the buffer (the copies' vote, or the
// likeliest copy, or the latest copy read); any other failed read leaves
// zeros. A read's flux is decoded as it comes, each look from the first
// field that the looks before could not find whole (the ID field of a
// sector whose data field was still to come, with it), and only once a
// sector can have come whole since; and whole when the read ran to its end;
// a decode takes at most mfm::DECODE_REVOLUTIONS revolutions' cells (a
// source that claims far more time refuses its flux); a read that failed
// is not decoded.
//
// Writes. A source writes whole tracks; it cannot put one sector in place.
// The pass hands the drive each side's ten sectors as it begins the side
// (Drive::BeginTrackSide); the first write request of the side writes the
// whole side from them and reads it back, and each sector's request is
// answered from the read-back: Ok only for a sector read back good with the
// bytes it was to hold. A source that can (a device) writes the side from
// wherever the disk is (mfm::SplicedSamLayout: its splice in the gap before
// sector 1) and the read-back reads from the write's end across the splice
// until sector 1 has passed again, which also measures the revolution the
// next write is fitted to; a splice that does not read back sound (sector
// 1's ID field not good after it, or an ID field the side was not written
// with) has the side written again at once from the index, as has every
// side once UNSOUND_SPLICES_MOST of the last SPLICES_WATCHED have not. A
// write from the index (a file, or those) is read back for a revolution and
// a sector from the index where the write ended. A retry (a request for a
// sector answered a failure) writes the side again and reads it back again.
// A sector answered Ok stays true: when a later write of its side does not
// read it back good, the side is written again, and when two more writes do
// not mend it the drive breaks down (Breakdown()) and the run ends, since
// the map already shows it written. A side is never written with a sector
// the pass did not give unless it was first read good from the disk:
// without the pass's sectors, the side is read, and a side with a sector
// neither given nor read is not written (0xBB).
//
// Statuses, as the passes' reaction table expects them (the same table for
// a read and for a write's read-back, except where the write's column says):
//
//   what is known of the sector            read    write
//   read good (and, written, as written)   00h     00h
//   no ID field at all on the side         02h     02h
//   ID fields, none of this sector         04h     04h
//   its ID field, no data field after it   02h     02h
//   its data never with a good CRC         10h     10h
//   read back good, not as written          -      CCh
//   no index pulse (no disk, door open)    80h     80h
//   the disk is write-protected             -      03h
//   the read ended early (the device's
//     buffer overflowed), sector not in it BBh     BBh
//   the source failed otherwise            BBh     BBh
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "disk/disk.h"
#include "disk/geometry.h"
#include "disk/mfm/mfm.h"
#include "disk/mfm/recover.h"

namespace flux {

// What a source's read or write came to.
enum class Outcome {
    Done,           // the flux read as asked, or the side written whole
    NoIndex,        // no index pulse: no disk, the door open, the drive not turning
    WriteProtected, // the write was refused: the disk is write-protected
    Partial,        // the read ended early; the flux up to there is given
    Failed,         // the device failed or refused the operation otherwise
};

// Says, of the flux of a read so far, whether it is enough: the read may
// end there.
using EnoughFlux = std::function<bool(const mfm::Flux& flux)>;

// What reads and writes the flux of whole track sides: a device's drive or a
// flux file. Each operation is one attempt (a source may repeat what only
// the transport got wrong, such as a read that overflowed the device's
// buffer); retrying the disk is the drive's business.
class FluxSource {
  public:
    FluxSource() = default;
    FluxSource(const FluxSource&) = delete;
    FluxSource& operator=(const FluxSource&) = delete;
    virtual ~FluxSource() = default;

    // Reads a track side: at least nRevolutions revolutions and a sector's
    // length more, so that every sector passes the head whole nRevolutions
    // times (a file gives what it holds). With bReseek the head is moved
    // away and back first. The flux and its index pulses go to *pFlux.
    virtual Outcome ReadTrack(unsigned nCylinder, unsigned nHead, unsigned nRevolutions,
                              bool bReseek, mfm::Flux* pFlux) = 0;
    // Reads as ReadTrack, and shows the flux to fnEnough as it comes: all of
    // it so far, at least at the end of every revolution and once more at
    // the end of the read. When fnEnough answers true the read ends there:
    // Done, with the flux up to there in *pFlux (a device ends its stream
    // early). The flux shown is not kept past the call. This default reads
    // as ReadTrack does and shows the whole read once.
    virtual Outcome ReadTrackUntil(unsigned nCylinder, unsigned nHead, unsigned nRevolutions,
                                   bool bReseek, const EnoughFlux& fnEnough, mfm::Flux* pFlux) {
        Outcome fOutcome = ReadTrack(nCylinder, nHead, nRevolutions, bReseek, pFlux);
        if (fOutcome == Outcome::Done || fOutcome == Outcome::Partial) {
            fnEnough(*pFlux);
        }
        return fOutcome;
    }
    // The next revolution of the side the last ReadTrack read, when the
    // source holds more of it than that read gave (a flux file that holds
    // many): its flux from its index and a sector's length more, with its
    // index pulses. False when there is no more (or it cannot be read: see
    // Breakdown). The drive asks for it until every sector of the side is
    // good, so that a capture's revolutions are decoded one at a time.
    virtual bool ReadNextRevolution(mfm::Flux* pFlux) {
        (void)pFlux;
        return false;
    }
    // Whether reading a side again can give other flux (false for a file,
    // whose every read of a side gives the same).
    virtual bool IsRereadHelpful() const = 0;
    // Writes a whole track side from the index to the index: cells of a
    // whole track from the index, at the nominal cell time; the source fits
    // them to its revolution.
    virtual Outcome WriteTrack(unsigned nCylinder, unsigned nHead,
                               std::span<const uint8_t> cells) = 0;
    // Whether the source can write a track side from wherever the disk is
    // (WriteTrackFromHere).
    virtual bool CanWriteFromHere() const { return false; }
    // Writes cells from wherever the disk is until they end, at the cell
    // time that puts nRevolutionCells of them in one revolution of the
    // drive (measured first unless it was lately): a track whose splice
    // falls where the disk was.
    virtual Outcome WriteTrackFromHere(unsigned nCylinder, unsigned nHead,
                                       std::span<const uint8_t> cells,
                                       std::size_t nRevolutionCells) {
        (void)nCylinder, (void)nHead, (void)cells, (void)nRevolutionCells;
        return Outcome::Failed;
    }
    // True, once, when the disk may have changed since the last call (or
    // since it was opened): what was read of it can no longer be trusted.
    virtual bool TakeDiskChange() = 0;
    // The passes' reset: the head goes back to track 0.
    virtual void Recalibrate() = 0;
    // What the decoder saw of the last read: a sector that passed the head
    // twice, dTicks apart (the revolution's time, in the flux's ticks).
    virtual void NoteRevolution(double dTicks) { (void)dTicks; }
    // The drive's revolution in the flux's ticks, as last measured; 0 when
    // it is not known.
    virtual double RevolutionTicks() const { return 0; }
    // Ends the source's use (the device's motor off, its drive deselected).
    // Harmless when repeated.
    virtual void GiveBack() = 0;
    // As Drive::Breakdown: why nothing the source answers can be trusted any
    // more (the device gone, a file that cannot be made), or nullptr.
    virtual const char* Breakdown() const { return nullptr; }
};

// The revolutions a track side gets in reads before its requests are
// answered from what is kept.
constexpr unsigned READ_REVOLUTIONS_BUDGET = 40;

// What each retry of a sector does, in turn: each something the one before
// did not. Past the last, a sector's retries are answered from what is kept.
struct RetryStep {
    unsigned nRevolutions; // read this many
    bool bReseek;          // the head moved away and back first
    bool bOtherClock;      // decoded with the other clock setting
};
constexpr RetryStep RETRY_STEPS[] = {
    {2, false, false}, // more revolutions
    {2, false, true},  // the other clock setting
    {3, true, false},  // the head moved away and back, more revolutions
    {4, false, true},  // more, with the other clock setting
    {4, true, false},  // moved again, the most revolutions
};
// The clock settings: how far the decoder's clock may follow the flux from
// the nominal cell (mfm::DecodeOptions::dClockRange), and the other one, a
// clock held closer to the nominal for a side whose flux jitters.
constexpr double CLOCK_RANGE = 0.2;
constexpr double OTHER_CLOCK_RANGE = 0.08;
// Reads of a side that found no ID field of it (no flux, or no format)
// after which its sectors' retries read it no more.
constexpr unsigned BLANK_READS_MAX = 2;
// Writes of a side, after the one asked for, that may mend a sector answered
// Ok that the asked-for write spoilt.
constexpr unsigned MENDING_WRITES = 2;
// Writes from wherever the disk is whose splice did not read back sound,
// of the last SPLICES_WATCHED, after which the run writes every side from
// the index: a drive whose speed will not stay put for the length of a write
// and its read-back (one now and then is flux that read badly there).
constexpr unsigned UNSOUND_SPLICES_MOST = 3;
constexpr unsigned SPLICES_WATCHED = 10;

class TrackDrive : public disk::Drive {
  public:
    TrackDrive(unsigned nDrive, std::unique_ptr<FluxSource> pSource);
    ~TrackDrive() override;

    unsigned DriveNumber() const override { return nDrive; }
    disk::StatusWord Reset(const disk::SectorRequest& request) override;
    disk::StatusWord ReadSector(const disk::SectorRequest& request) override;
    disk::StatusWord WriteSector(const disk::SectorRequest& request) override;
    void BeginTrackSide(uint32_t nTrack, uint32_t nHead, const unsigned char* pTrackData) override;
    void GiveBack() override;
    const char* Breakdown() const override;
    const char* LastReadHow() const override;

  private:
    // What is known of the track side that requests are answered from.
    struct Side {
        int nCylinder = -1; // -1: nothing
        int nHead = -1;
        mfm::TrackSectors sectors{-1, -1};
        unsigned nRevolutions = 0;                      // read so far
        bool bReadWhole = false;                        // a read of it did not end early
        unsigned nRetries[disk::SAM_SECTORS + 1] = {};  // reads made for each sector's retries
        unsigned nBlankReads = 0;                       // reads that found no ID field of the side
        bool bFailed[disk::SAM_SECTORS + 1] = {};       // answered a failure from what is kept
        mfm::FieldCopies copies;                        // of the sectors not read good
        mfm::Recovery fHow[disk::SAM_SECTORS + 1] = {}; // how a sector not read good was recovered

        bool IsSide(unsigned nCylinderAsked, unsigned nHeadAsked) const {
            return nCylinder == static_cast<int>(nCylinderAsked) &&
                   nHead == static_cast<int>(nHeadAsked);
        }
        void Start(unsigned nCylinderAsked, unsigned nHeadAsked);
        void Forget() { *this = Side(); }
    };
    // The track side being written: its sectors as they are to be, and
    // what the last read-back said.
    struct WrittenSide {
        int nCylinder = -1;
        int nHead = -1;
        uint8_t data[disk::SAM_TRACK_SIDE_BYTES] = {};
        bool bGiven[disk::SAM_SECTORS + 1] = {}; // the pass gave the sector
        bool bWritten = false;                   // the disk holds data, as far as was written
        bool bVerified = false;                  // and verify is its read-back
        mfm::TrackSectors verify{-1, -1};
        bool bConfirmed[disk::SAM_SECTORS + 1] = {}; // answered Ok
        bool bFailed[disk::SAM_SECTORS + 1] = {};    // answered a failure from this read-back
        bool bFromIndex = false; // a write of it from wherever the disk was spliced unsoundly

        bool IsSide(unsigned nCylinderAsked, unsigned nHeadAsked) const {
            return nCylinder == static_cast<int>(nCylinderAsked) &&
                   nHead == static_cast<int>(nHeadAsked);
        }
        void Start(unsigned nCylinderAsked, unsigned nHeadAsked);
    };

    // What a read's looks at its flux as it came found (the sectors of each
    // look), how far they came, and where the next look starts: a read that
    // ended early is not decoded again.
    struct DecodedRead {
        mfm::DecodedTrack decoded;
        std::size_t nIntervals = 0; // of the flux shown
        uint64_t nTicks = 0;        // that they take
        std::size_t nLooked = 0;    // the intervals the looks decoded
        std::size_t nFrom = 0;      // the next look decodes from this interval
        uint64_t nFromTick = 0;     // which starts at this tick
        uint64_t nWorthTick = 0;    // once the flux reaches this tick
        bool bOrphanWaits = false;  // a data field came before any ID field
        bool bMade = false;
        bool Of(const mfm::Flux& flux) const { return bMade && nLooked == flux.intervals.size(); }
    };

    mfm::DecodedTrack Decode(const mfm::Flux& flux, unsigned nCylinder, unsigned nHead,
                             double dClockRange = CLOCK_RANGE);
    mfm::DecodedTrack Placed(const mfm::DecodedTrack& decoded) const;
    void AddRead(const mfm::Flux& flux, const mfm::DecodedTrack& decoded);
    void Recover(unsigned nSector, unsigned char* pBuffer);
    void TakeDiskChange();
    disk::Status Read(unsigned nCylinder, unsigned nHead, const RetryStep& step);
    disk::Status WriteSide();
    disk::Status WriteOnce(std::span<const uint8_t> cells, std::span<const uint8_t> splicedCells);
    disk::Status Verify();
    bool VerifySpliced(disk::Status* pfStatus);
    static bool IsSpliceSound(const mfm::DecodedTrack& decoded, double dSampleHz);
    bool IsAsWritten(const mfm::TrackSectors& sectors, unsigned nSector) const;
    void TakeReadBack(const mfm::DecodedTrack& decoded);
    bool IsConfirmedStillGood() const;
    bool IsReadBackAsWritten(unsigned nSector) const;

    const unsigned nDrive;
    std::unique_ptr<FluxSource> pSource;
    bool bGivenBack = false;
    bool bFailedSinceAsked = false; // a request was answered a failure since the change line was
    Side side;
    WrittenSide written;
    std::string strBreakdown;
    // The last SPLICES_WATCHED writes from wherever the disk was, a bit
    // each (the latest lowest), set where the splice was unsound; and
    // whether the run now writes every side from the index.
    unsigned nSpliceHistory = 0;
    bool bAllFromIndex = false;
    mfm::Recovery fLastHow = mfm::Recovery::None; // of the last read answered Ok
};

} // namespace flux
