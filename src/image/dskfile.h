// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The image file: opened for reading, or for writing in a way that never
// loses an image, old or new.
//
// At every way out after a read pass one of two things holds: the old image
// file is exactly as it was, or the new image is whole in a file that the
// message names (the destination itself once it is in place).
//
// A new image is put in place as every new file is (sys::AtomicFile): never
// before it has been written whole and synced, by a rename of a temporary
// file beside the destination where that can be, else written in place from
// a whole temporary copy, which stays, and is named, when that write fails.
//
// The room for the image is reserved when the file is opened, so that a full
// file system or a file-size limit is refused before the disk is touched.
// The path is resolved by the kernel, whose rules for symbolic links in
// shared directories apply; the question before an existing file is replaced
// names the file it leads to. The signals that end the program are held off
// while the new image is put in place.
//
// Every refusal and failure is raised as a Failure that names what went
// wrong. The object owns the open files: when it goes without CloseDskFile
// having put a new image in place (a refusal, a stopped pass), a temporary
// file goes with it, unless it holds the only whole copy of the new image.
// The exit guards remove it too when a signal ends the program, and then
// say what the signal leaves: the existing file as it was, or no file made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "image/mapfile.h"
#include "image/records.h"
#include "system/atomic_file.h"

namespace image {

class DskFile {
  public:
    DskFile() = default;
    ~DskFile();
    DskFile(const DskFile&) = delete;
    DskFile& operator=(const DskFile&) = delete;

    // Opens the image file to be written, after asking before an existing
    // file is replaced, and reserves the room for the image in the format
    // that its name says (image::FormatOfName). The answer no
    // raises Failure::Nothing(); a file that cannot be opened, or a file
    // system without room, "Could not create/open .dsk file." with the
    // reason on a line of its own (the name and the system's words for what
    // stopped it, as "new.dsk: Permission denied"). ofTheDrive says what of
    // the run's drive the file at a path is (pSt: what stat says of it,
    // links followed; nullptr for a new name), in the words of the refusal
    // ("the floppy drive of the copy itself"), or "" for none of it (nothing
    // is when it is empty): an image file that is any of the drive's is
    // refused before anything is asked.
    using OfTheDrive =
        std::function<std::string(const std::string& strPath, const struct stat* pSt)>;
    void OpenDskFileWrite(const std::string& strPath, const OfTheDrive& ofTheDrive = nullptr);
    // Opens the image file to be read, without waiting for a FIFO's writer;
    // one that cannot be opened raises "Could not open source .dsk file."
    // with the name and the system's reason on the next line.
    // A file of the run's drive is refused as for writing.
    void OpenDskFileRead(const std::string& strPath, const OfTheDrive& ofTheDrive = nullptr);

    // Writes the whole image, in the format of the file's name with its
    // sectors' records, into the file that takes it before it is put in
    // place, going on after short and interrupted writes. A write that makes
    // no progress raises a failure naming the file and the system's reason;
    // the new image is removed, and an old one stays as it was.
    void SaveDskImage(const unsigned char* pImage, const SectorRecords& records);
    // Reads the file opened for reading into the image, in the format its
    // bytes say (image::DecodeImage); pRecords, when given, receives which
    // sectors the image marks bad. One that cannot be read whole, or a raw
    // image shorter than a disk, is refused with a message naming it and its
    // size; an image that is damaged or of another geometry, with one naming
    // it and the reason.
    void LoadDskImage(unsigned char* pImage, SectorRecords* pRecords = nullptr);

    // Closes the image file. A saved image is put in place here; a failure
    // raises a message with the file's name, the system's reason, what became
    // of the old file and where the new image is kept.
    void CloseDskFile();

    // The sector map beside the image (mapfile.h, rescue.cpp). The run's
    // drive and the program, for the map's run line: set before the pass.
    void SetRunSource(const MapRun& run, const std::string& strProgramName);
    // Makes the map that goes beside the new image from the pass's records
    // (none when every sector is good: an old one is removed), put in place
    // by CloseDskFile once the image is.
    void SaveSectorMap(const unsigned char* pImage, const SectorRecords& records);

    // A run that fills the holes of an earlier read: the existing image had a
    // map of its own naming sectors that are not good, and the user chose to
    // read only those into it. Nothing is put in place at CloseDskFile then:
    // SaveFilledImage puts the image and its map in place each time.
    bool IsFilling() const { return fMode == Mode::Fill; }
    // The earlier runs' map, and the image it belongs to.
    const SectorMapFile& FillMap() const { return fillMap; }
    void LoadFillImage(unsigned char* pImage) const;
    // Puts the image in place, then its map, or removes the map once every
    // sector is good. A failure raises a message that says what the image
    // file keeps.
    void SaveFilledImage(const unsigned char* pImage, const SectorRecords& records);

    // Whether a file is open.
    bool IsOpen() const { return pFile != nullptr || file.IsOpen(); }
    // The name of the image file, as the user gave it.
    const std::string& Name() const { return strName; }

  private:
    enum class Mode {
        None,
        Read,  // the source image
        Write, // the new image, put in place when closed
        Fill,  // the existing image, its missing sectors read into it
    };

    void ShowHeldInterruption() const;
    void SetSignalLine() const;
    [[noreturn]] void FailDskFile(const std::string& strReason);
    [[noreturn]] void FailDskFileWrite(int nError);
    [[noreturn]] void RefuseDskFile(const std::string& strReason);
    [[noreturn]] void RefuseDskFile(const std::string& strWhat, int nError);
    bool OfferFill();
    void SetFillSignalLine() const;
    void PutSectorMapInPlace();
    SectorMapFile MapOfRun(const unsigned char* pImage, const SectorRecords& records,
                           std::vector<MapRun> runs) const;
    [[noreturn]] void FailFill(const std::string& strText);
    static void RefuseTheDrive(const std::string& strPath, const struct stat* pSt,
                               const OfTheDrive& ofTheDrive);

    FILE* pFile = nullptr; // Mode::Read
    Mode fMode = Mode::None;
    std::string strName;         // as the user gave it
    std::size_t nImageBytes = 0; // Mode::Write: the size of the new image file
    sys::AtomicFile file; // Mode::Write: the destination and the new image until it is in place

    // The sector map.
    MapRun thisRun;           // the run's drive (its number and date are the map's to give)
    std::string strProgram;   // "tolvex 0.1"
    bool bMapReady = false;   // SaveSectorMap has made it (an empty text: none is wanted)
    std::string strMapText;   // Mode::Write: the new map, after the image
    SectorMapFile fillMap;    // Mode::Fill: the earlier runs' map
    std::string strFillImage; // and the image it belongs to
    struct stat fillImage {}; // Mode::Fill: the file the image's name holds since the last save
};

// Reads the existing image that a run fills into *pstrImage (its 819,200
// bytes), in the format its bytes say (DecodeImage). False with the reason,
// which names the file.
bool ReadImageForFill(const std::string& strPath, std::string* pstrImage, std::string* pstrReason);

} // namespace image
