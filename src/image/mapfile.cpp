// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The sector map file's text: writing it, and reading it strictly.
#include "image/mapfile.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "disk/geometry.h"

namespace image {

// Turns a SectorMapFile into the map's text and back, and tells whether a map goes with an image's
// bytes. FormatSectorMap writes the lines; ParseSectorMap hands each line after the version line
// to a MapReader, which fills the caller's map as it goes, then asks its Finish for what only the
// whole text can show. Writer and reader must change together: places, hex widths and word rules
// are written in exactly the form the strict parsers take. Run lines have to stand before the
// sector lines that name them. Checksums are computed over the image by sector index, so a map's
// records and its image share one order.
const char strMapVersionLine[] = "tolvex sector map 1";

namespace {

// A longer line is refused: no line of a sound map comes near it.
constexpr std::size_t MAX_MAP_LINE = 4096;

// Where the check starts looking for each of its sectors: spread over the
// tracks, on both sides and at several sector numbers.
constexpr int CHECK_STARTS[MAP_CHECK_SECTORS] = {0, 333, 666, 999, 1332};

// Padded with zeros because ParseHex wants exactly eight digits: 0x1f becomes "0000001f". Eight
// digits and the terminator fill the nine bytes.
std::string Hex8(uint32_t n) {
    char strHex[9];
    std::snprintf(strHex, sizeof strHex, "%08x", n);
    return strHex;
}

// The mask keeps the value to two digits, so "0x04" or "0xff" with its terminator fits five bytes
// and matches what ReadState takes.
std::string Hex2(unsigned n) {
    char strHex[5];
    std::snprintf(strHex, sizeof strHex, "0x%02x", n & 0xFFU);
    return strHex;
}

// Printable ASCII only: a name with a line end or a control character in it
// must not make another line of the map.
std::string Printable(const std::string& strText) {
    std::string strOut = strText;
    for (char& c : strOut) {
        if (c < 0x20 || c > 0x7E) {
            c = '?';
        }
    }
    return strOut;
}

// A tab or a carriage return fails, so a field line ending in CR LF is refused.
bool IsPrintable(std::string_view strText) {
    return std::all_of(strText.begin(), strText.end(),
                       [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// A word of the drive's for how it got a sector: letters, digits and "-".
bool IsHowWord(std::string_view strWord) {
    // The limit of 32 is the length HowWordOf cuts to; the two must stay equal, or a written word
    // could be refused on reading.
    return !strWord.empty() && strWord.size() <= 32 &&
           std::all_of(strWord.begin(), strWord.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
           });
}

// Makes any text pass IsHowWord unless it is empty: "a b" becomes "a-b". Null gives "", which
// DetailsOf takes as no word to write.
std::string HowWordOf(const char* strHow) {
    std::string strWord = strHow != nullptr ? strHow : "";
    if (strWord.size() > 32) {
        strWord.resize(32);
    }
    for (char& c : strWord) {
        if (!IsHowWord(std::string_view(&c, 1))) {
            c = '-';
        }
    }
    return strWord;
}

// The state and details of a sector as its line says them: two sectors of
// one line have the same.
std::string DetailsOf(const SectorRecord& record) {
    // FormatSectorMap compares these texts to join sectors into one line, so a difference that is
    // not written here, such as the tries of a good sector, neither splits a line nor survives a
    // write and a read.
    switch (record.fState) {
    case SectorState::Good: {
        std::string strHow = HowWordOf(record.strHow);
        return "good run=" + std::to_string(record.nRun) + (strHow.empty() ? "" : " how=" + strHow);
    }
    case SectorState::Failed:
        return "failed status=" + Hex2(static_cast<unsigned>(record.fLastStatus)) +
               " tries=" + std::to_string(record.nTries);
    case SectorState::Untried:
        break;
    }
    return "untried";
}

// The words of a line, split at single spaces: two spaces together, or one
// at either end, make an empty word, which no field takes.
std::vector<std::string_view> WordsOf(std::string_view strLine) {
    // The views point into strLine's text and are good only while it lives. There is at least one
    // word, even for an empty line, so words[0] can be used unchecked.
    std::vector<std::string_view> words;
    std::size_t nStart = 0;
    for (;;) {
        std::size_t nSpace = strLine.find(' ', nStart);
        // With no space left, nSpace is npos and the count is huge; substr cuts it to the line's
        // end. After a trailing space nStart equals the line's size, which substr still allows and
        // answers with an empty word.
        words.push_back(strLine.substr(nStart, nSpace - nStart));
        if (nSpace == std::string_view::npos) {
            return words;
        }
        nStart = nSpace + 1;
    }
}

// A whole decimal number from nLow to nHigh, without sign or leading zero.
bool ParseNumber(std::string_view strWord, long nLow, long nHigh, long* pnValue) {
    // Nine digits reach at most 999,999,999, which fits a 32-bit long, so the loop below needs no
    // overflow check. "0" passes, "07" does not.
    if (strWord.empty() || strWord.size() > 9 || (strWord.size() > 1 && strWord[0] == '0')) {
        return false;
    }
    long n = 0;
    for (char c : strWord) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + (c - '0');
    }
    // *pnValue is written only after this check, so a caller's value stays untouched on failure.
    if (n < nLow || n > nHigh) {
        return false;
    }
    *pnValue = n;
    return true;
}

// Exactly nDigits lower-case hexadecimal digits.
bool ParseHex(std::string_view strWord, std::size_t nDigits, uint32_t* pnValue) {
    // The callers ask for 2 or 8 digits; more than 8 would shift the first ones out of the 32-bit
    // result.
    if (strWord.size() != nDigits) {
        return false;
    }
    uint32_t n = 0;
    for (char c : strWord) {
        unsigned nDigit = 0;
        if (c >= '0' && c <= '9') {
            nDigit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            nDigit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return false;
        }
        // Each digit moves the earlier ones up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
        n = n << 4 | nDigit;
    }
    *pnValue = n;
    return true;
}

// A place "track/side/sector" as an index.
bool ParsePlace(std::string_view strWord, int* pnIndex) {
    long nTrack = 0, nHead = 0, nSector = 0;
    std::size_t nSlash1 = strWord.find('/');
    std::size_t nSlash2 =
        nSlash1 == std::string_view::npos ? nSlash1 : strWord.find('/', nSlash1 + 1);
    // nSlash2 is npos when either slash is missing. A third slash stays in the sector's part,
    // where ParseNumber refuses it. "3/0/6" gives (3 * 2 + 0) * 10 + 6 - 1 = 65.
    if (nSlash2 == std::string_view::npos ||
        !ParseNumber(strWord.substr(0, nSlash1), 0, disk::SAM_TRACKS - 1, &nTrack) ||
        !ParseNumber(strWord.substr(nSlash1 + 1, nSlash2 - nSlash1 - 1), 0, disk::SAM_HEADS - 1,
                     &nHead) ||
        !ParseNumber(strWord.substr(nSlash2 + 1), 1, disk::SAM_SECTORS, &nSector)) {
        return false;
    }
    *pnIndex =
        SectorIndex(static_cast<int>(nTrack), static_cast<int>(nHead), static_cast<int>(nSector));
    return true;
}

// "2027-01-03T05:40:12Z": the digits and separators in their places.
bool IsIsoDate(std::string_view strDate) {
    // Only the shape is checked, not the calendar: a month 13 passes. Each "d" stands for one
    // digit, and other characters stand for themselves.
    constexpr std::string_view DATE_FORM = "dddd-dd-ddTdd:dd:ddZ";
    if (strDate.size() != DATE_FORM.size()) {
        return false;
    }
    for (std::size_t i = 0; i < DATE_FORM.size(); ++i) {
        if (DATE_FORM[i] == 'd' ? (strDate[i] < '0' || strDate[i] > '9')
                                : strDate[i] != DATE_FORM[i]) {
            return false;
        }
    }
    return true;
}

// The statuses a failed line may carry. Ok is not among them, and a status missing here makes
// ReadState refuse the whole map, so a new one that FormatSectorMap may write has to be added.
const disk::Status KNOWN_STATUSES[] = {
    disk::Status::BadCommand,
    disk::Status::AddressMark,
    disk::Status::WriteProtected,
    disk::Status::SectorNotFound,
    disk::Status::BadSector,
    disk::Status::BadTrack,
    disk::Status::Crc,
    disk::Status::EccCorrected,
    disk::Status::SeekFailed,
    disk::Status::Timeout,
    disk::Status::Undefined,
    disk::Status::WriteFault,
};

// The reader's state: what it has seen so far.
class MapReader {
  public:
    // The reader fills *pMap in place and leaves it half filled when a line is refused;
    // ParseSectorMap then resets it.
    explicit MapReader(SectorMapFile* pMap) : pMap(pMap) {}
    // Like the private readers below, returns "" for a sound line, else the reason without a line
    // number, which ParseSectorMap adds.
    std::string ReadLine(std::string_view strLine);
    std::string Finish() const;

  private:
    std::string ReadRun(const std::vector<std::string_view>& words, std::string_view strLine);
    std::string ReadSectors(const std::vector<std::string_view>& words);
    std::string ReadState(const std::vector<std::string_view>& words, SectorRecord* pRecord);

    // Not owned; it must outlive the reader.
    SectorMapFile* pMap;
    // Fields that may stand once, for refusing a second one and for Finish to find a missing one.
    // ReadLine handles sectors, run and check lines before it gets to this set.
    std::set<std::string> seenFields;
    int nNextSector = 0; // the first sector no sector line has covered
};

std::string MapReader::ReadRun(const std::vector<std::string_view>& words,
                               std::string_view strLine) {
    long nRun = 0;
    // Low and high limits are the same, so only the next number passes: after two runs, only "3".
    // Run N is therefore at runs[N - 1], and ReadSectors can test a run number against the count
    // alone.
    if (words.size() < 6 || !ParseNumber(words[1], static_cast<long>(pMap->runs.size()) + 1,
                                         static_cast<long>(pMap->runs.size()) + 1, &nRun)) {
        return "a run line needs the next run's number, its date, drive, kind and name";
    }
    if (!IsIsoDate(words[2])) {
        return "the run's date is not of the form 2027-01-03T05:40:12Z";
    }
    if (words[3].size() != 2 || words[3][0] < 'A' || words[3][0] > 'Z' || words[3][1] != ':') {
        return "the run's drive is not a letter and a colon";
    }
    if (!IsHowWord(words[4])) {
        return "the run's kind of drive is not a word";
    }
    // The name is the rest of the line, spaces and all.
    std::size_t nNamed =
        words[0].size() + words[1].size() + words[2].size() + words[3].size() + words[4].size() + 5;
    // nNamed is the five words' lengths plus the five spaces after them. For "run 1
    // 2027-01-03T05:40:12Z A: floppy /dev/fd0" it is 3 + 1 + 20 + 2 + 6 + 5 = 37, where "/dev/fd0"
    // starts. Taking the rest of the line, not words[5], keeps spaces inside a name.
    MapRun run{.nRun = static_cast<int>(nRun),
               .strDate = std::string(words[2]),
               .cDrive = words[3][0],
               .strKind = std::string(words[4]),
               .strNamed = std::string(strLine.substr(nNamed))};
    // A space after the kind makes an empty sixth word, which passes the count above but leaves no
    // name.
    if (run.strNamed.empty()) {
        return "the run's drive names nothing";
    }
    pMap->runs.push_back(run);
    return "";
}

std::string MapReader::ReadState(const std::vector<std::string_view>& words,
                                 SectorRecord* pRecord) {
    // ReadSectors has checked that there are at least four words. The exact counts below refuse a
    // line with words left over.
    const std::string_view strState = words[3];
    if (strState == "untried" && words.size() == 4) {
        pRecord->fState = SectorState::Untried;
        return "";
    }
    if (strState == "good" && (words.size() == 5 || words.size() == 6)) {
        long nRun = 0;
        // The prefix is compared first, so substr(4) runs only on a word at least that long; on a
        // shorter one it would throw. The upper limit is what the record's 16-bit nRun holds.
        if (words[4].substr(0, 4) != "run=" ||
            !ParseNumber(words[4].substr(4), 1, UINT16_MAX, &nRun)) {
            return "a good sector's line needs run=N";
        }
        pRecord->fState = SectorState::Good;
        pRecord->nRun = static_cast<uint16_t>(nRun);
        if (words.size() == 6) {
            if (words[5].substr(0, 4) != "how=" || !IsHowWord(words[5].substr(4))) {
                return "a good sector's line may end only with how=WORD";
            }
            // strHow is a bare pointer, so the word needs a home that outlives the text being
            // parsed. A deque does not move its elements when one is added at the end; in a
            // vector, growth would leave the earlier pointers dangling. Copies of the map share
            // the deque, so their pointers hold too.
            pMap->pHows->emplace_back(words[5].substr(4));
            pRecord->strHow = pMap->pHows->back().c_str();
        }
        return "";
    }
    if (strState == "failed" && words.size() == 6) {
        uint32_t nStatus = 0;
        long nTries = 0;
        if (words[4].substr(0, 9) != "status=0x" || !ParseHex(words[4].substr(9), 2, &nStatus)) {
            return "a failed sector's line needs status=0xHH";
        }
        const disk::Status* pEnd = std::end(KNOWN_STATUSES);
        // The byte is looked up before it goes into the record, so that no value outside the list
        // becomes a status.
        const disk::Status* pStatus =
            std::find(std::begin(KNOWN_STATUSES), pEnd, static_cast<disk::Status>(nStatus));
        if (pStatus == pEnd) {
            return "a failed sector's status is no status a drive gives";
        }
        if (words[5].substr(0, 6) != "tries=" ||
            !ParseNumber(words[5].substr(6), 1, UINT8_MAX, &nTries)) {
            return "a failed sector's line needs tries=N (1 to 255)";
        }
        pRecord->fState = SectorState::Failed;
        pRecord->fLastStatus = *pStatus;
        pRecord->nTries = static_cast<uint8_t>(nTries);
        return "";
    }
    // Also reached when the state is a known word but the line has too few or too many words.
    return "a sector line's state is good run=N, failed status=0xHH tries=N or untried";
}

std::string MapReader::ReadSectors(const std::vector<std::string_view>& words) {
    int nFirst = 0, nLast = 0;
    if (words.size() < 4 || !ParsePlace(words[1], &nFirst) || !ParsePlace(words[2], &nLast)) {
        return "a sector line needs two places track/side/sector and a state";
    }
    // Each line must start where the last one ended, so gaps, overlaps and repeats are refused.
    // After "0/0/1 3/0/5" the last index is 64, and the next line must start at 65, which is
    // 3/0/6.
    if (nFirst != nNextSector || nLast < nFirst) {
        return "the sector lines do not cover the disk in order from 0/0/1";
    }
    SectorRecord record;
    std::string strWrong = ReadState(words, &record);
    if (!strWrong.empty()) {
        return strWrong;
    }
    // Counts only the runs read so far, which is why run lines must come first.
    if (record.fState == SectorState::Good && record.nRun > static_cast<int>(pMap->runs.size())) {
        return "a sector is good by a run that no run line names";
    }
    // The end is one past nLast; ParsePlace keeps both places inside the array.
    std::fill(pMap->records.begin() + nFirst, pMap->records.begin() + nLast + 1, record);
    nNextSector = nLast + 1;
    return "";
}

std::string MapReader::ReadLine(std::string_view strLine) {
    // Comments are skipped before the check for printable characters, so they may hold any bytes.
    // A "#" later in a line is ordinary text.
    if (strLine.empty() || strLine[0] == '#') {
        return "";
    }
    if (!IsPrintable(strLine)) {
        return "it holds a character that is not printable ASCII";
    }
    const std::vector<std::string_view> words = WordsOf(strLine);
    const std::string strField(words[0]);
    if (strField == "sectors") {
        return ReadSectors(words);
    }
    if (strField == "run") {
        return ReadRun(words, strLine);
    }
    if (strField == "check") {
        int nIndex = 0;
        uint32_t nCrc = 0;
        // Whether the place is a good sector is left to Finish, as its sector line may come later.
        if (words.size() != 3 || !ParsePlace(words[1], &nIndex) || !ParseHex(words[2], 8, &nCrc)) {
            return "a check line needs a place track/side/sector and 8 hex digits";
        }
        if (pMap->checks.size() == MAP_CHECK_SECTORS) {
            return "more check lines than the check reads";
        }
        pMap->checks.push_back({nIndex, nCrc});
        return "";
    }
    if (!seenFields.insert(strField).second) {
        return "a second " + strField + " line";
    }
    if (strField == "program") {
        // 8 is the length of "program " with its space. A bare "program" and one with nothing
        // behind the space both give an empty name, refused below.
        pMap->strProgram = strLine.size() > 8 ? std::string(strLine.substr(8)) : "";
        return pMap->strProgram.empty() ? "the program line names nothing" : "";
    }
    long nBytes = 0;
    if (strField == "image-bytes") {
        // The limit is the largest number nine digits can say; IsMapOfImage compares the size with
        // the disk's.
        if (words.size() != 2 || !ParseNumber(words[1], 0, 999999999, &nBytes)) {
            return "the image-bytes line needs a number";
        }
        pMap->nImageBytes = static_cast<std::size_t>(nBytes);
        return "";
    }
    if (strField == "good-crc32") {
        if (words.size() != 2 || !ParseHex(words[1], 8, &pMap->nGoodCrc)) {
            return "the good-crc32 line needs 8 hex digits";
        }
        return "";
    }
    return "no field of a sector map is " + Printable(strField.substr(0, 40));
}

// The checks that need the whole text. Check lines are optional: a map without them passes.
std::string MapReader::Finish() const {
    for (const char* strField : {"program", "image-bytes", "good-crc32"}) {
        if (seenFields.count(strField) == 0) {
            return std::string("it has no ") + strField + " line";
        }
    }
    if (pMap->runs.empty()) {
        return "it has no run line";
    }
    // nNextSector is the first sector not covered, so the message names where a line is missing:
    // 0/0/1 when there were no sector lines.
    if (nNextSector != disk::SAM_DISK_SECTORS) {
        return "its sector lines stop at " + PlaceOf(nNextSector);
    }
    for (const CheckSector& check : pMap->checks) {
        if (pMap->records[check.nIndex].fState != SectorState::Good) {
            return "its check sector " + PlaceOf(check.nIndex) + " is not good";
        }
    }
    return "";
}

} // namespace

std::string MapPathOf(const std::string& strImagePath) {
    return strImagePath + ".map";
}

std::string PlaceOf(int nIndex) {
    // Lets callers pass an index one past the last sector. ParsePlace does not read this text
    // back, so it belongs in messages only.
    if (nIndex < 0 || nIndex >= disk::SAM_DISK_SECTORS) {
        return "the end";
    }
    // Undoes SectorIndex: 65 is side 6 counted over the whole disk, so track 6 / 2 = 3, side 6 % 2
    // = 0 and sector 65 % 10 + 1 = 6.
    const int nSide = nIndex / disk::SAM_SECTORS;
    return std::to_string(nSide / disk::SAM_HEADS) + "/" + std::to_string(nSide % disk::SAM_HEADS) +
           "/" + std::to_string(nIndex % disk::SAM_SECTORS + 1);
}

// The index is not checked: it must be of a sector on the disk, and pImage must hold the whole
// image.
uint32_t SectorCrc(const unsigned char* pImage, int nIndex) {
    const uLong nCrc = crc32(0L, Z_NULL, 0);
    return static_cast<uint32_t>(
        crc32(nCrc, pImage + static_cast<std::size_t>(nIndex) * disk::SAM_SECTOR_BYTES,
              disk::SAM_SECTOR_BYTES));
}

uint32_t GoodSectorsCrc(const unsigned char* pImage, const SectorRecords& records) {
    uLong nCrc = crc32(0L, Z_NULL, 0);
    for (int i = 0; i < disk::SAM_DISK_SECTORS; ++i) {
        // Sectors that are not good add nothing, so an image in which some of them were filled
        // later still matches its older map, as long as the sectors that map calls good are
        // unchanged.
        if (records[i].fState == SectorState::Good) {
            nCrc = crc32(nCrc, pImage + static_cast<std::size_t>(i) * disk::SAM_SECTOR_BYTES,
                         disk::SAM_SECTOR_BYTES);
        }
    }
    return static_cast<uint32_t>(nCrc);
}

std::vector<CheckSector> ChooseCheckSectors(const unsigned char* pImage,
                                            const SectorRecords& records) {
    auto isBlank = [pImage](int nIndex) {
        const unsigned char* pSector =
            pImage + static_cast<std::size_t>(nIndex) * disk::SAM_SECTOR_BYTES;
        return std::all_of(pSector, pSector + disk::SAM_SECTOR_BYTES,
                           [pSector](unsigned char c) { return c == pSector[0]; });
    };
    std::vector<CheckSector> checks;
    // Keeps the sectors distinct: when few are good, the searches from several starts would end at
    // the same one.
    auto isChosen = [&checks](int nIndex) {
        return std::any_of(checks.begin(), checks.end(),
                           [nIndex](const CheckSector& check) { return check.nIndex == nIndex; });
    };
    for (int nStart : CHECK_STARTS) {
        int nFound = -1;
        // The first good sector from the start that is not blank, else the
        // first good one.
        for (int bTakeBlank = 0; bTakeBlank < 2 && nFound < 0; ++bTakeBlank) {
            for (int i = 0; i < disk::SAM_DISK_SECTORS && nFound < 0; ++i) {
                // Wraps around the end: from 1332, step 268 is index 0. Each search can thus reach
                // every sector.
                const int nIndex = (nStart + i) % disk::SAM_DISK_SECTORS;
                if (records[nIndex].fState == SectorState::Good && !isChosen(nIndex) &&
                    (bTakeBlank != 0 || !isBlank(nIndex))) {
                    nFound = nIndex;
                }
            }
        }
        // Nothing is found once all good sectors are taken, so a disk with three good ones gives
        // three checks and one with none gives an empty list.
        if (nFound >= 0) {
            checks.push_back({nFound, SectorCrc(pImage, nFound)});
        }
    }
    // A search that wrapped may have found a lower index than the ones before it; sorting puts the
    // check lines in the image's order.
    std::sort(checks.begin(), checks.end(),
              [](const CheckSector& a, const CheckSector& b) { return a.nIndex < b.nIndex; });
    return checks;
}

// Failed and untried sectors both count.
int MissingSectors(const SectorRecords& records) {
    return static_cast<int>(
        std::count_if(records.begin(), records.end(),
                      [](const SectorRecord& r) { return r.fState != SectorState::Good; }));
}

std::string FormatSectorMap(const SectorMapFile& map) {
    std::string strText = std::string(strMapVersionLine) + "\n";
    strText += "# What tolvex knows of each sector of the image file beside this one:\n"
               "# sectors FIRST LAST STATE, places track/side/sector in the image's order.\n"
               "# A later run of the same command reads only the sectors not good.\n";
    strText += "program " + Printable(map.strProgram) + "\n";
    // Written before the sector lines, since ReadSectors refuses a run number it has not met yet.
    // An empty name becomes "?" because ReadRun takes no empty one.
    for (const MapRun& run : map.runs) {
        strText += "run " + std::to_string(run.nRun) + " " + Printable(run.strDate) + " " +
                   std::string(1, run.cDrive) + ": " + HowWordOf(run.strKind.c_str()) + " " +
                   Printable(run.strNamed.empty() ? "?" : run.strNamed) + "\n";
    }
    strText += "image-bytes " + std::to_string(map.nImageBytes) + "\n";
    strText += "good-crc32 " + Hex8(map.nGoodCrc) + "\n";
    for (const CheckSector& check : map.checks) {
        strText += "check " + PlaceOf(check.nIndex) + " " + Hex8(check.nCrc) + "\n";
    }
    int nFirst = 0;
    // Goes one past the last sector so that the final group is written too; the bound is tested
    // first, so records is not read there. With 0 to 64 good and 65 failed, i = 65 writes "sectors
    // 0/0/1 3/0/5 ..." and starts the next group at 65.
    for (int i = 1; i <= disk::SAM_DISK_SECTORS; ++i) {
        const std::string strDetails = DetailsOf(map.records[nFirst]);
        if (i < disk::SAM_DISK_SECTORS && DetailsOf(map.records[i]) == strDetails) {
            continue;
        }
        strText += "sectors " + PlaceOf(nFirst) + " " + PlaceOf(i - 1) + " " + strDetails + "\n";
        nFirst = i;
    }
    return strText;
}

bool ParseSectorMap(std::string_view strText, SectorMapFile* pMap, std::string* pstrReason) {
    *pMap = SectorMapFile{};
    MapReader reader(pMap);
    std::size_t nStart = 0;
    int nLine = 0;
    // Empties the map again so that a caller never gets a half-read one. The line number is left
    // off while nLine is 0.
    auto fail = [&](const std::string& strWrong) {
        *pstrReason = (nLine > 0 ? "line " + std::to_string(nLine) + ": " : "") + strWrong;
        *pMap = SectorMapFile{};
        return false;
    };
    while (nStart < strText.size()) {
        ++nLine;
        const std::size_t nEnd = strText.find('\n', nStart);
        // Each line must end in a line feed, so a text cut off in the middle of a line is refused
        // even if the piece left would parse.
        if (nEnd == std::string_view::npos) {
            return fail("the last line has no line end");
        }
        const std::string_view strLine = strText.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        if (strLine.size() > MAX_MAP_LINE) {
            return fail("the line is too long");
        }
        // The version line must be the very first: no comment or empty line may stand before it.
        if (nLine == 1) {
            if (strLine != strMapVersionLine) {
                return fail(std::string("it does not start with \"") + strMapVersionLine + "\"");
            }
            continue;
        }
        std::string strWrong = reader.ReadLine(strLine);
        if (!strWrong.empty()) {
            return fail(strWrong);
        }
    }
    if (nLine == 0) {
        return fail("it is empty");
    }
    // What Finish finds belongs to no single line, so its reason goes out without a number.
    nLine = 0;
    std::string strWrong = reader.Finish();
    if (!strWrong.empty()) {
        return fail(strWrong);
    }
    return true;
}

bool IsMapOfImage(const SectorMapFile& map, const unsigned char* pImage, std::size_t nBytes,
                  std::string* pstrReason) {
    // Tested first because the checksums below read a whole disk's bytes from pImage, which a
    // shorter image does not have.
    if (nBytes != disk::SAM_IMAGE_BYTES || map.nImageBytes != nBytes) {
        *pstrReason = "it is of an image of " + std::to_string(map.nImageBytes) + " bytes, not " +
                      std::to_string(nBytes);
        return false;
    }
    if (GoodSectorsCrc(pImage, map.records) != map.nGoodCrc) {
        *pstrReason = "the image's good sectors do not have the checksum it records";
        return false;
    }
    // The check lines carry checksums of their own, which the one over all good sectors does not
    // cover; a wrong one would later make the right disk look like another.
    for (const CheckSector& check : map.checks) {
        if (SectorCrc(pImage, check.nIndex) != check.nCrc) {
            *pstrReason = "its check sector " + PlaceOf(check.nIndex) + " differs from the image's";
            return false;
        }
    }
    return true;
}

} // namespace image
