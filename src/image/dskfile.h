// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The image file: opened for reading, or for writing in a way that never
// loses the image that was there before.
//
// A new image never takes the place of an old one until it has been written
// whole and synced: it goes into a temporary file beside the destination,
// which is renamed over it when the file is closed. A destination that
// cannot be replaced that way (several links, a directory we may not write,
// a device, a FIFO) is written in place, but emptied only when the image is
// saved, after the whole pass.
//
// Every refusal and failure is raised as a Failure that names what went
// wrong. The object owns the open file and the temporary one: when it goes
// without CloseDskFile having put a new image in place (a refusal, a stopped
// pass), the temporary file goes with it and the destination stays as it
// was. The exit guards remove it too when a signal ends the program.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

class DskFile {
  public:
    DskFile() = default;
    ~DskFile();
    DskFile(const DskFile&) = delete;
    DskFile& operator=(const DskFile&) = delete;

    // Opens the image file to be written, after asking before an existing
    // file is replaced. The answer no raises Failure::Nothing(); a file that
    // cannot be opened, "Could not create/open .dsk file.".
    void OpenDskFileWrite(const std::string& strPath);
    // Opens the image file to be read, without waiting for a FIFO's writer;
    // one that cannot be opened raises "Could not open source .dsk file.".
    void OpenDskFileRead(const std::string& strPath);

    // Writes the whole image to the file opened for writing, going on after
    // short and interrupted writes. A write that makes no progress raises a
    // failure naming the file and the system's reason; a new image not yet in
    // place is removed, and an old one stays as it was.
    void SaveDskImage(const unsigned char* pImage);
    // Reads the file opened for reading into the image. One that cannot be
    // read whole, or is shorter than a disk, is refused with a message naming
    // it and its size.
    void LoadDskImage(unsigned char* pImage);

    // Closes the image file. A written image is put in place here; any
    // failure raises a message with the file's name and the system's reason.
    void CloseDskFile();

    // Whether a file is open.
    bool bOpen() const { return pFile != nullptr; }
    // The name of the image file, as the user gave it.
    const std::string& Name() const { return strName; }

  private:
    enum class Mode {
        None,
        Read,    // the source image
        Replace, // a temporary file, renamed over the destination when closed
        InPlace, // the destination itself, emptied when the image is saved
    };

    int CreateTempFile();
    void DropTempFile();
    bool bReplaceable(const struct stat& st) const;
    int OpenInPlace() const;
    void RewindDskFile();
    [[noreturn]] void FailDskFileWrite(int nError);
    [[noreturn]] void FailDskFile(const char* strReason);

    FILE* pFile = nullptr;
    Mode fMode = Mode::None;
    std::string strName;       // as the user gave it
    std::string strTargetPath; // the file that gets the image
    std::string strTempPath;   // Mode::Replace: the new image until it is in place
    bool bTargetExisted = false;
};
