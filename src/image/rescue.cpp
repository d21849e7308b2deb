// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The sector map beside the image file, saved with the image and never
// apart from it, and the run that reads only the sectors an earlier read
// missed into the image.
//
// The image goes in place first, then its map, each through its own
// sys::AtomicFile, one temporary file at a time. The map records the
// checksum of the sectors it calls good, so that at every point where a
// run may stop the map beside the image either describes it (an old map
// beside an image that has more good sectors than it says still does) or is
// not trusted.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "disk/geometry.h"
#include "image/dskfile.h"
#include "image/formats.h"
#include "image/mapfile.h"
#include "messages/failure.h"
#include "messages/prompts.h"
#include "messages/writer.h"
#include "screen/console.h"
#include "system/atomic_file.h"
#include "system/exitguard.h"
#include "system/files.h"
#include "system/signals.h"

namespace image {

namespace {

// A map is a few kilobytes; a file far larger is none.
constexpr off_t MAX_MAP_BYTES = 1 << 20;

// Now, as the map writes a date.
std::string DateNow() {
    const std::time_t nNow = std::time(nullptr);
    struct tm tmNow {};
    char strDate[32] = "1970-01-01T00:00:00Z";
    if (gmtime_r(&nNow, &tmNow) != nullptr) {
        std::strftime(strDate, sizeof strDate, "%Y-%m-%dT%H:%M:%SZ", &tmNow);
    }
    return strDate;
}

// Puts nBytes in place as the whole file at strPath. With pIdentity, only
// while the name still holds that file (by its device and inode), and
// *pIdentity then says the file that holds it after. Returns "" or the
// reason it could not.
std::string PutFileInPlace(const std::string& strPath, const void* pData, std::size_t nBytes,
                           struct stat* pIdentity = nullptr) {
    const char strTaken[] = "another file took its place";
    sys::AtomicFile file;
    std::string strReason;
    if (!file.Resolve(strPath, &strReason)) {
        return strReason;
    }
    if (pIdentity != nullptr &&
        (!file.IsExisting() || file.Existing().st_dev != pIdentity->st_dev ||
         file.Existing().st_ino != pIdentity->st_ino)) {
        return strTaken;
    }
    sys::AtomicFile::OpenError error;
    if (!file.Open(nBytes, &error)) {
        return strerror(error.nError);
    }
    if (int nError = file.Write(pData, nBytes)) {
        return strerror(nError);
    }
    if (int nError = file.Sync()) {
        return strerror(nError);
    }
    sys::HeldSignals held(file.CommitHold());
    if (int nError = file.Commit()) {
        return file.IsNameTaken() ? strTaken : strerror(nError);
    }
    if (pIdentity != nullptr) {
        *pIdentity = file.Placed();
    }
    return "";
}

// Removes a map that no longer describes anything. Returns "" or the reason.
std::string RemoveMap(const std::string& strPath) {
    if (unlink(strPath.c_str()) != 0 && errno != ENOENT) {
        return strerror(errno);
    }
    return "";
}

} // namespace

// The existing image, as a run that fills it reads it: in the format its
// bytes say.
bool ReadImageForFill(const std::string& strPath, std::string* pstrImage, std::string* pstrReason) {
    // No disk image comes near it: a file far larger is not read at all.
    constexpr off_t MAX_FILE_BYTES = 16 << 20;
    struct stat st {};
    if (stat(strPath.c_str(), &st) == 0 && st.st_size > MAX_FILE_BYTES) {
        *pstrReason = strPath + " holds " + std::to_string(st.st_size) + " bytes, no disk image";
        return false;
    }
    std::string strBytes;
    if (!sys::ReadWholeFile(strPath, &strBytes, sys::FileKind::Regular)) {
        *pstrReason = strPath + ": " + strerror(errno);
        return false;
    }
    pstrImage->assign(disk::SAM_IMAGE_BYTES, '\0');
    if (!DecodeImage(reinterpret_cast<const unsigned char*>(strBytes.data()), strBytes.size(),
                     reinterpret_cast<unsigned char*>(pstrImage->data()), nullptr, pstrReason)) {
        *pstrReason = strPath + ": " + *pstrReason;
        return false;
    }
    return true;
}

void DskFile::SetRunSource(const MapRun& run, const std::string& strProgramName) {
    thisRun = run;
    strProgram = strProgramName;
}

// Reads the map beside the existing image and, when it is sound, belongs to
// the image and names sectors missing, asks whether to read only those.
// A map that is not trusted is said so in one line, and the question of
// today follows.
bool DskFile::OfferFill() {
    const std::string strMapPath = MapPathOf(strName);
    struct stat st {};
    if (stat(strMapPath.c_str(), &st) != 0) {
        return false;
    }
    auto distrust = [&](const std::string& strWhy) {
        // Cut between words: the reason, with the names in it, is long.
        msg::putslj(("The sector map " + strMapPath + " is not used: " + strWhy + ".").c_str());
        return false;
    };
    std::string strText;
    if (!S_ISREG(st.st_mode)) {
        return distrust(std::string("it is ") + (S_ISDIR(st.st_mode) ? "a directory" : "no file"));
    }
    if (st.st_size > MAX_MAP_BYTES) {
        return distrust("it is too large to be one");
    }
    if (!sys::ReadWholeFile(strMapPath, &strText, sys::FileKind::Regular)) {
        return distrust(strerror(errno));
    }
    SectorMapFile map;
    std::string strReason;
    if (!ParseSectorMap(strText, &map, &strReason)) {
        return distrust(strReason);
    }
    std::string strImage;
    if (!ReadImageForFill(strName, &strImage, &strReason)) {
        return distrust(strReason);
    }
    if (!IsMapOfImage(map, reinterpret_cast<const unsigned char*>(strImage.data()), strImage.size(),
                      &strReason)) {
        return distrust("it does not belong to " + strName + " (" + strReason + ")");
    }
    const int nMissing = MissingSectors(map.records);
    if (nMissing == 0) {
        return false;
    }
    conio::puts(("Destination .dsk file lacks " + std::to_string(nMissing) +
                 (nMissing == 1 ? " sector" : " sectors") +
                 " of an earlier read.\nRead only those into it? (Y/N)")
                    .c_str());
    if (!msg::bYesNoPrompt()) {
        return false;
    }
    fillMap = std::move(map);
    strFillImage = std::move(strImage);
    return true;
}

void DskFile::SetFillSignalLine() const {
    const std::string strLine = strName + " keeps every sector saved into it; " +
                                MapPathOf(strName) + " names those it lacks.";
    sys::SetSignalLine(strLine.c_str(), !conio::IsStdoutOnScreen());
}

void DskFile::LoadFillImage(unsigned char* pImage) const {
    std::memcpy(pImage, strFillImage.data(), disk::SAM_IMAGE_BYTES);
}

// The map of the image as it stands after this run, the run added to the
// earlier ones.
SectorMapFile DskFile::MapOfRun(const unsigned char* pImage, const SectorRecords& records,
                                std::vector<MapRun> runs) const {
    SectorMapFile map;
    map.strProgram = strProgram;
    MapRun run = thisRun;
    run.nRun = static_cast<int>(runs.size()) + 1;
    run.strDate = DateNow();
    runs.push_back(run);
    map.runs = std::move(runs);
    map.records = records;
    map.nGoodCrc = GoodSectorsCrc(pImage, records);
    map.checks = ChooseCheckSectors(pImage, records);
    return map;
}

void DskFile::SaveSectorMap(const unsigned char* pImage, const SectorRecords& records) {
    bMapReady = true;
    strMapText = MissingSectors(records) == 0 ? "" : FormatSectorMap(MapOfRun(pImage, records, {}));
}

// After the new image is in place: its map beside it, or none. A map is
// kept only beside a regular file, whose name it takes.
void DskFile::PutSectorMapInPlace() {
    if (!bMapReady || (file.IsExisting() && !S_ISREG(file.Existing().st_mode))) {
        return;
    }
    bMapReady = false;
    const std::string strMapPath = MapPathOf(strName);
    std::string strWhy = strMapText.empty()
                             ? RemoveMap(strMapPath)
                             : PutFileInPlace(strMapPath, strMapText.data(), strMapText.size());
    if (strWhy.empty()) {
        return;
    }
    // An old map must not stand beside the new image in its place.
    RemoveMap(strMapPath);
    std::string strText = conio::wherex() != 1 ? "\n" : "";
    strText += "Could not write the sector map " + strMapPath + ": " + strWhy + "\n" + strName +
               " holds the new image; no map names the sectors it lacks.\n";
    throw msg::Failure::Text(strText);
}

// Raises a failure of a save in a run that fills the image, after saying
// what the image file keeps.
void DskFile::FailFill(const std::string& strText) {
    fMode = Mode::None;
    sys::SetSignalLine(nullptr, false);
    std::string strAll = (conio::wherex() != 1 ? "\n" : "") + strText;
    if (sys::HeldSignals::IsAnyWaiting()) {
        conio::WriteStdout(strAll.data(), strAll.size());
        throw msg::Failure::Nothing();
    }
    throw msg::Failure::Text(strAll);
}

void DskFile::SaveFilledImage(const unsigned char* pImage, const SectorRecords& records) {
    const std::string strMapPath = MapPathOf(strName);
    const std::vector<unsigned char> bytes = EncodeImage(FormatOfName(strName), pImage, records);
    std::string strWhy = PutFileInPlace(strName, bytes.data(), bytes.size(), &fillImage);
    if (!strWhy.empty()) {
        FailFill("Could not write .dsk file " + strName + ": " + strWhy + "\n" + strName +
                 " keeps the sectors saved into it before; " + strMapPath +
                 " names those it lacks.\n");
    }
    if (MissingSectors(records) == 0) {
        strWhy = RemoveMap(strMapPath);
        if (!strWhy.empty()) {
            FailFill("Could not remove the sector map " + strMapPath + ": " + strWhy + "\n" +
                     strName + " is whole.\n");
        }
        return;
    }
    const std::string strText = FormatSectorMap(MapOfRun(pImage, records, fillMap.runs));
    strWhy = PutFileInPlace(strMapPath, strText.data(), strText.size());
    if (!strWhy.empty()) {
        FailFill("Could not write the sector map " + strMapPath + ": " + strWhy + "\n" + strName +
                 " holds every sector read good; " + strMapPath +
                 " still names the last ones missing.\n");
    }
}

} // namespace image
