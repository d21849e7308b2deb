// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The file primitives of the program, each written once: writing all of a
// buffer, reading a whole file, the parts of a path, a new file's mode, the
// temporary file that takes a new file until it is put in place, a rename
// that replaces nothing, and syncing a directory. Each says what went wrong
// with the system's reason (an errno value), never with a message: the
// rooms that use them know what to tell the user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace sys {

// Writes the bytes whole to fd (at nOffset, or where it stands when nOffset
// is negative), going on after short and interrupted writes. Returns 0, or
// the system's reason, also left in errno; *pnWritten counts what went. A
// write that makes no progress (a full disk, a file size limit, a device
// error, a reader that has gone) would make no more on another try; the
// signal that it brought, where that was held off, is taken back.
int WriteAll(int fd, const void* pData, std::size_t nBytes, off_t nOffset = -1,
             std::size_t* pnWritten = nullptr);

enum class FileKind {
    Any,     // whatever the path names; a FIFO is waited for
    Regular, // a regular file only (EINVAL for anything else), never waited for
};

// Reads the whole file into *pstrBytes. False with errno set.
bool ReadWholeFile(const std::string& strPath, std::string* pstrBytes,
                   FileKind fKind = FileKind::Any);

// The directory of a path ("." for a bare name), its last part, and a name
// joined to a directory.
std::string DirectoryOf(const std::string& strPath);
std::string BaseNameOf(const std::string& strPath);
std::string Joined(const std::string& strDirectory, const std::string& strName);

// The path as it reads without "." and "..", from the root: what it would
// lead to if no symbolic link stood on the way. Empty where the working
// directory cannot be found.
std::string LexicalPath(const std::string& strPath);

// The path of the file a descriptor stands for, as the kernel knows it (an
// O_PATH descriptor too); empty where /proc cannot say.
std::string PathOfDescriptor(int fd);

// The system's directory for temporary files: TMPDIR when it names one.
std::string TemporaryDirectory();

// The permissions a new file gets: what is left of 0666 by the umask.
mode_t NewFileMode();

// Creates a temporary file in the directory fdDirectory (whose path is
// strDirectory), named after the file it stands for (".NAME.tolvex-" and
// eight random letters and digits), readable and writable by its owner
// alone, and names it for removal on every way out (the exit guards). The
// signals that end the program are held off in between, so that no
// temporary file can be left behind unnamed. Returns the descriptor, with
// its path in *pstrPath, or -1 with errno set.
int CreateTempFile(int fdDirectory, const std::string& strDirectory, const std::string& strFor,
                   std::string* pstrPath);

// Renames strFrom to strTo in one directory, but only if nothing has the
// name strTo: EEXIST when something has. Returns 0 or the system's reason.
int RenameWithoutReplacing(int fdDirectory, const std::string& strFrom, const std::string& strTo);

// Syncs a directory, so that a rename in it is on the disk. Returns 0, or
// the system's reason.
int SyncDirectory(int fdDirectory);

// Reserves nBytes of room in a file, so that a full file system shows now
// and not when the file is written: the file is given that size (where the
// file system cannot reserve, the C library writes the room out), or with
// bKeepSize keeps its size and its bytes and goes without a reservation
// where its file system has none. A file-size limit below nBytes is EFBIG.
// Returns 0, or the system's reason.
int ReserveRoom(int fd, std::size_t nBytes, bool bKeepSize);

} // namespace sys
