// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The image file: opening it, the question before an existing one is
// replaced, and what the user is told; sys::AtomicFile puts a new image in
// place.
#include "image/dskfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "disk/geometry.h"
#include "image/formats.h"
#include "messages/failure.h"
#include "messages/prompts.h"
#include "screen/console.h"
#include "system/atomic_file.h"
#include "system/exitguard.h"
#include "system/signals.h"

namespace image {

namespace {

const char strCannotCreate[] = "Could not create/open .dsk file.";

std::string NoRoom(std::size_t nBytes, int nError) {
    return "There is no room for the image's " + std::to_string(nBytes) +
           " bytes: " + strerror(nError);
}

// Whether the system's reason says that the room is missing.
bool IsNoRoom(int nError) {
    return nError == ENOSPC || nError == EDQUOT || nError == EFBIG;
}

} // namespace

DskFile::~DskFile() {
    if (pFile != nullptr) {
        fclose(pFile);
    }
    if (fMode == Mode::Write || fMode == Mode::Fill) {
        sys::SetSignalLine(nullptr, false);
    }
}

// What a signal that ends the program leaves, from the opening until the new
// image is put in place: said as the other ways out say it.
void DskFile::SetSignalLine() const {
    std::string strLine;
    if (!file.IsExisting()) {
        strLine = "No file " + strName + " has been made.";
    } else if (S_ISREG(file.Existing().st_mode)) {
        strLine = "The existing file " + strName + " has been left as it was.";
    } else {
        strLine = "Nothing has been written to " + strName + ".";
    }
    sys::SetSignalLine(strLine.c_str(), !conio::IsStdoutOnScreen());
}

// Refuses the destination before anything has been written: the plain line,
// and the reason on a line of its own.
void DskFile::RefuseDskFile(const std::string& strReason) {
    file.Drop();
    throw msg::Failure::Text(std::string(strCannotCreate) + "\n" + strReason + "\n");
}

// Refuses the destination with the system's reason: "name: reason".
void DskFile::RefuseDskFile(const std::string& strWhat, int nError) {
    RefuseDskFile(strWhat + ": " + strerror(nError));
}

// Names the file and the reason on a line of its own, says what became of
// the old file and where the new image is, and raises the failure. A new
// image that is not whole is removed; a whole one is kept.
void DskFile::FailDskFile(const std::string& strReason) {
    // After a pass the cursor stands behind the map's last cell.
    std::string strText = conio::wherex() != 1 ? "\n" : "";
    strText += "Could not write .dsk file " + strName + ": " + strReason + "\n";
    const struct stat& target = file.Existing();
    if (file.IsCommitted()) {
        strText += strName + " holds the new image, but it may not be stored safely yet.\n";
    } else if (file.IsNameTaken()) {
        strText += "The file that took it has been left as it was.\n";
    } else if (file.IsExisting() && S_ISREG(target.st_mode)) {
        if (file.WrittenInPlace() == 0) {
            strText += "The existing file " + strName + " has been left as it was.\n";
        } else if (file.WrittenInPlace() < nImageBytes) {
            strText += "The existing file " + strName + " now holds only part of the new image.\n";
        }
    }
    std::string strKept = file.KeepOrDrop();
    if (!strKept.empty()) {
        strText += "The new image is kept whole in " + strKept + "\n";
    }
    fMode = Mode::None;
    sys::SetSignalLine(nullptr, false); // the text says it
    // A signal held off for the commit ends the program as soon as it is let
    // through: the message must be out before that.
    if (sys::HeldSignals::IsAnyWaiting()) {
        conio::WriteStdout(strText.data(), strText.size());
        throw msg::Failure::Nothing();
    }
    throw msg::Failure::Text(strText);
}

void DskFile::FailDskFileWrite(int nError) {
    FailDskFile(strerror(nError));
}

// Says, after the commit, that a signal which came during it finds the new
// image in place: the signal ends the program when it is let through.
void DskFile::ShowHeldInterruption() const {
    if (sys::HeldSignals::IsAnyWaiting()) {
        std::string strText = conio::wherex() != 1 ? "\n" : "";
        strText +=
            "Interrupted while the new image was put in place: it is whole in " + strName + ".\n";
        conio::WriteStdout(strText.data(), strText.size());
    }
}

// Refuses an image file that is one of the run's drive's own: the drive
// would read or write the image as itself.
void DskFile::RefuseTheDrive(const std::string& strPath, const struct stat* pSt,
                             const OfTheDrive& ofTheDrive) {
    const std::string strWhat = ofTheDrive ? ofTheDrive(strPath, pSt) : "";
    if (!strWhat.empty()) {
        throw msg::Failure::ErrorLine("The .dsk file cannot be " + strWhat, strPath);
    }
}

void DskFile::OpenDskFileWrite(const std::string& strPath, const OfTheDrive& ofTheDrive) {
    strName = strPath;
    std::string strReason;
    if (!file.Resolve(strPath, &strReason,
                      [&](const struct stat& st) { RefuseTheDrive(strPath, &st, ofTheDrive); })) {
        RefuseDskFile(strReason);
    }
    if (!file.IsExisting()) {
        RefuseTheDrive(strPath, nullptr, ofTheDrive);
    }
    bool bFill = false;
    if (file.IsExisting()) {
        // A directory cannot take the image: refused before the question,
        // whose yes could not be kept.
        if (S_ISDIR(file.Existing().st_mode)) {
            RefuseDskFile(strPath, EISDIR);
        }
        std::string strLinked = file.LinkedPath(strPath);
        if (!strLinked.empty()) {
            conio::puts((strPath + " leads through a symbolic link to " + strLinked).c_str());
        }
        // An image that a map names sectors missing from may take only those.
        bFill = S_ISREG(file.Existing().st_mode) && OfferFill();
        if (!bFill) {
            conio::puts("Destination .dsk file already exists. Overwrite? (Y/N)");
            if (!msg::bYesNoPrompt()) {
                throw msg::Failure::Nothing();
            }
        }
    }
    nImageBytes = EncodedSize(FormatOfName(strPath));
    sys::AtomicFile::OpenError error;
    if (!file.Open(nImageBytes, &error)) {
        using Step = sys::AtomicFile::Step;
        switch (error.fStep) {
        case Step::Name:
        case Step::Create:
        case Step::Target:
            RefuseDskFile(strName, error.nError);
        case Step::Room:
            RefuseDskFile(IsNoRoom(error.nError) ? NoRoom(nImageBytes, error.nError)
                                                 : std::string("The new image cannot be made: ") +
                                                       strerror(error.nError));
        case Step::Copy:
            RefuseDskFile(IsNoRoom(error.nError)
                              ? NoRoom(nImageBytes, error.nError)
                              : "There is nowhere to keep a copy of the new image: " +
                                    error.strWhere + ": " + strerror(error.nError));
        case Step::TargetRoom:
            RefuseDskFile(NoRoom(nImageBytes, error.nError));
        }
    }
    if (bFill) {
        // The room is there; each save makes its own temporary file, and
        // replaces only the file found here or put in place by the last.
        fillImage = file.Existing();
        file.Drop();
        fMode = Mode::Fill;
        SetFillSignalLine();
        return;
    }
    fMode = Mode::Write;
    SetSignalLine();
}

// The source is opened without waiting, so that a FIFO without a writer
// cannot hang the program; LoadDskImage then refuses what it cannot read
// whole.
void DskFile::OpenDskFileRead(const std::string& strPath, const OfTheDrive& ofTheDrive) {
    strName = strPath;
    struct stat st;
    if (stat(strPath.c_str(), &st) == 0) {
        RefuseTheDrive(strPath, &st, ofTheDrive);
    }
    int fd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        pFile = fdopen(fd, "rb");
        if (pFile == nullptr) {
            close(fd);
        }
    }
    if (pFile == nullptr) {
        throw msg::Failure::Text("Could not open source .dsk file.\n" + strPath + ": " +
                                 strerror(errno) + "\n");
    }
    fMode = Mode::Read;
}

void DskFile::SaveDskImage(const unsigned char* pImage, const SectorRecords& records) {
    const std::vector<unsigned char> bytes = EncodeImage(FormatOfName(strName), pImage, records);
    if (int nError = file.Write(bytes.data(), bytes.size())) {
        FailDskFileWrite(nError);
    }
}

// Puts the new image in place: the commit. A signal that comes meanwhile
// waits until the message is out.
void DskFile::CloseDskFile() {
    if (fMode == Mode::Read) {
        fclose(pFile);
        pFile = nullptr;
        fMode = Mode::None;
        return;
    }
    if (fMode == Mode::None) {
        return;
    }
    if (fMode == Mode::Fill) {
        // Saved as the sectors came.
        fMode = Mode::None;
        sys::SetSignalLine(nullptr, false);
        return;
    }
    if (!file.IsWhole()) {
        FailDskFile("the image was not written whole");
    }
    // The temporary file is on the disk before anything depends on it; until
    // it is in place, the object owns it, and a failure leaves it to the
    // destructor or keeps it.
    if (int nError = file.Sync()) {
        FailDskFileWrite(nError);
    }
    const sys::HeldSignals::Kind fHold = file.CommitHold();
    sys::HeldSignals held(fHold);
    // From here the destination may change: what a signal finds is said by
    // ShowHeldInterruption, or by the failure.
    sys::SetSignalLine(nullptr, false);
    if (int nError = file.Commit()) {
        if (file.IsNameTaken()) {
            FailDskFile(file.IsExisting() ? "another file took its place during the copy"
                                          : "the name was taken during the copy");
        }
        FailDskFileWrite(nError);
    }
    if (fHold == sys::HeldSignals::Kind::Ending) {
        ShowHeldInterruption();
    }
    fMode = Mode::None;
    PutSectorMapInPlace();
}

} // namespace image
