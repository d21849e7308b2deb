// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A file made or replaced whole or not at all: the one way the program puts
// a new file in place (an image file, a flux file).
//
// The new file never takes the place of an old one until it has been
// written whole and synced. Where it can, it goes into a temporary file
// beside the destination, made and named for removal on every way out with
// the signals held off, which is renamed over it at the commit; a
// destination that did not exist when it was found is never replaced by
// that rename, and one that did only while its name still holds that very
// file, so a file that someone else puts there meanwhile is kept. A
// destination that cannot be replaced that way (several links, a directory
// we may not write, another user's file in a sticky directory, a device, a
// FIFO) is written in place, but only from a whole copy of the new file in a
// temporary file (beside it where it may be, else in the temporary
// directory), which stays when the write in place fails. A temporary file
// that replaces an existing one takes over its owner, group and permissions
// where the system allows it; a new one gets the permissions of the umask.
//
// The destination's path is resolved by the kernel, whose rules for
// symbolic links in shared directories apply: a symbolic link stays, and the
// file it leads to is the one replaced. The steps are the caller's to take
// in order (Resolve, Open, Write, Sync, Commit), so that it can ask, refuse
// and tell the user between them; each says what went wrong with the
// system's reason (an errno value). The object owns the open files and the
// temporary file: when it goes before the commit, the temporary file goes
// with it, unless KeepOrDrop kept it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "system/signals.h"

namespace sys {

class AtomicFile {
  public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Finds the file that the path leads to, without looking the name up
    // again on the way to it; onFound, when given, sees an existing file
    // first (and may refuse it by throwing). False with the reason, which
    // names the path.
    using FoundHook = std::function<void(const struct stat& st)>;
    bool Resolve(const std::string& strPath, std::string* pstrReason,
                 const FoundHook& onFound = nullptr);
    // Whether the destination existed when it was found, and what it was.
    bool IsExisting() const { return bTargetExisted; }
    const struct stat& Existing() const { return target; }
    // The file the path leads to, where a symbolic link on the way leads it
    // elsewhere than it reads; empty otherwise.
    std::string LinkedPath(const std::string& strPath) const;

    // Whether the directory of a destination that does not exist takes a new
    // file: a temporary file is made there and removed. Returns 0 or the
    // system's reason.
    int TryNewFile();

    // Where opening stopped.
    enum class Step {
        Name,       // the directory cannot hold the name
        Create,     // a new file's directory takes no new file
        Room,       // no room for the temporary file
        Target,     // the destination cannot be opened to be written in place
        Copy,       // nowhere to keep a copy (strWhere: the last place tried)
        TargetRoom, // no room in the destination
    };
    struct OpenError {
        Step fStep = Step::Name;
        int nError = 0;
        std::string strWhere;
    };
    // Makes the temporary file that takes the new file of nBytes (0: no
    // room reserved), with the room for it: beside the destination, or, for
    // a destination written in place, opens that too. False with where it
    // stopped, and nothing made.
    bool Open(std::size_t nBytes, OpenError* pError);

    // Writes the whole new file into the temporary file. Returns 0 or the
    // system's reason.
    int Write(const void* pData, std::size_t nBytes);
    bool IsWhole() const { return bWritten; }

    // Or writes it in pieces, for a new file too large to hold (Open with
    // 0 bytes): each piece at its place in the new file, where a piece may
    // be written again, until Finish says that the new file is whole and
    // nBytes long (what was written beyond is cut). Until then the new file
    // is not whole: a failure, or the object's end, drops it. ReadAt reads
    // back what was written, before Sync. Each returns 0 or the system's
    // reason (ReadAt: EIO where the new file ends first).
    int WriteAt(std::size_t nAt, const void* pData, std::size_t nBytes);
    int ReadAt(std::size_t nAt, void* pData, std::size_t nBytes) const;
    int Finish(std::size_t nBytes);

    // Syncs the temporary file, before anything depends on it. Returns 0 or
    // the system's reason.
    int Sync();
    // What the caller holds off around Commit and what it says after it: the
    // signals that end the program, or, for a device or a FIFO written in
    // place (whose reader may keep it waiting without end), only those that
    // the write brings itself.
    HeldSignals::Kind CommitHold() const;
    // Puts the new file in place: renames it over the destination, if the
    // name still holds the file that was found (a new name, or one whose
    // file has gone, without replacing anything: EEXIST, and bNameTaken,
    // when another file took it), or writes
    // it into the destination and removes the copy; then syncs the
    // directory. Returns 0 or the system's reason.
    int Commit();

    // The file that the name holds once Commit has put the new file in
    // place (the temporary file renamed, or the destination written in
    // place); known after Sync.
    const struct stat& Placed() const { return placed; }

    // After a failure: what became of the destination.
    bool IsCommitted() const { return IsInPlace(); }
    bool IsNameTaken() const { return bTaken; }
    std::size_t WrittenInPlace() const { return nWrittenInPlace; }
    // Keeps the temporary file where it holds the only whole copy of the new
    // file, and returns its path; otherwise removes it and returns "".
    std::string KeepOrDrop();
    // Removes the temporary file.
    void Drop();

    bool IsOpen() const { return fdTemp >= 0 || fdTarget >= 0; }

  private:
    enum class Mode {
        None,
        Replace, // a temporary file, renamed over the destination
        InPlace, // a temporary copy, written into the destination
    };

    bool IsInPlace() const { return bPlaced || (nSize > 0 && nWrittenInPlace == nSize); }
    bool IsReplaceable() const;
    int OpenReplace();
    bool OpenInPlace(OpenError* pError);
    int MakeTempCopy(int fdIn, const std::string& strIn);
    int CommitReplace();
    int CommitInPlace();

    Mode fMode = Mode::None;
    std::size_t nSize = 0; // of the new file

    // The destination, as the kernel resolved it.
    int fdPath = -1;                // O_PATH: the existing file that was found
    struct stat target {};          // and what it is
    struct stat placed {};          // after Sync: what the name holds once in place
    bool bTargetExisted = false;    // when it was found
    int fdDirectory = -1;           // O_PATH: the directory that holds it
    std::string strDirectory;       // that directory's path
    std::string strTargetBase;      // its name there
    std::string strResolvedPath;    // the file the name leads to
    bool bResolvedByKernel = false; // strResolvedPath is the kernel's own, from the root

    int fdTarget = -1;               // Mode::InPlace: the destination, opened for writing
    int fdTemp = -1;                 // the new file until it is in place
    std::string strTempPath;         // and its path
    bool bWritten = false;           // the temporary file holds the whole new file
    std::size_t nWrittenInPlace = 0; // Mode::InPlace: bytes of it written into the destination
    bool bTaken = false;             // a new file's name was taken by another file meanwhile
    bool bPlaced = false;            // the new file has taken the destination's place
};

} // namespace sys
