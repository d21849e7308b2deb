// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/scp/scp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace scp {

namespace {

// These sizes fix the layout that reading and writing share: the header, then a table of 4-byte
// track offsets, then for each track a 4-byte header, one 12-byte entry per revolution and the
// flux words. Writers leave room for these parts first and fill them in once the data's length and
// place are known, so a changed size moves every offset worked out below.
constexpr std::size_t HEADER_BYTES = 0x10;
constexpr std::size_t TABLE_BYTES = MAX_TRACKS * 4;
constexpr std::size_t TRACK_HEADER_BYTES = 4;
constexpr std::size_t REVOLUTION_ENTRY_BYTES = 12;

// Does no bounds check: the caller must have nAt + 4 bytes in the span. The casts come before the
// shifts so that a top byte of 0x80 or more is not shifted into the sign of an int.
uint32_t Le32(std::span<const uint8_t> bytes, std::size_t nAt) {
    return static_cast<uint32_t>(bytes[nAt]) | static_cast<uint32_t>(bytes[nAt + 1]) << 8 |
           static_cast<uint32_t>(bytes[nAt + 2]) << 16 |
           static_cast<uint32_t>(bytes[nAt + 3]) << 24;
}

// Overwrites four bytes that must already be there; it never grows the vector.
void PutLe32(std::vector<uint8_t>& bytes, std::size_t nAt, uint32_t n) {
    for (int i = 0; i < 4; ++i) {
        bytes[nAt + i] = static_cast<uint8_t>(n >> (8 * i));
    }
}

// Always returns false, so a check can set its message and leave in one statement. A caller that
// wants no message may pass nullptr.
bool Refuse(std::string* pstrReason, std::string strReason) {
    if (pstrReason != nullptr) {
        *pstrReason = std::move(strReason);
    }
    return false;
}

// True when nCount bytes from nAt lie inside a buffer of nSize bytes.
bool Inside(std::size_t nSize, uint64_t nAt, uint64_t nCount) {
    // The count is compared with what is left after nAt, as nAt + nCount could wrap. With 100
    // bytes, 20 from 90 fail because 20 > 10, and 0 from 100 pass.
    return nAt <= nSize && nCount <= nSize - nAt;
}

} // namespace

// Sums from the first byte and wraps modulo 2^32, so the sums of separate pieces can be added up,
// or one taken out again, in any order. MakingSource keeps its running body sum that way.
uint32_t ByteSum(std::span<const uint8_t> bytes) {
    uint32_t nSum = 0;
    for (uint8_t n : bytes) {
        nSum += n;
    }
    return nSum;
}

// Starts after the header, so the checksum field, which lies in the header, is not part of its own
// sum. Fewer than 16 bytes sum to 0.
uint32_t Checksum(std::span<const uint8_t> bytes) {
    uint32_t nSum = 0;
    for (std::size_t n = HEADER_BYTES; n < bytes.size(); ++n) {
        nSum += bytes[n];
    }
    return nSum;
}

namespace {

// A whole file's bytes in memory.
class SpanBytes : public FileBytes {
  public:
    // Only a view is kept: the caller's bytes must outlive this object.
    explicit SpanBytes(std::span<const uint8_t> bytesIn) : bytes(bytesIn) {}
    uint64_t Size() const override { return bytes.size(); }
    bool Read(uint64_t nAt, std::span<uint8_t> out, std::string*) override {
        // The range is not checked here and a read never fails, so callers keep nAt and the length
        // within Size(), as IndexFile does before each of its reads.
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(nAt), out.size(), out.begin());
        return true;
    }

  private:
    std::span<const uint8_t> bytes;
};

std::string Seconds(double dSeconds) {
    char strText[32];
    std::snprintf(strText, sizeof strText, "%.1f s", dSeconds);
    return strText;
}

// The checksum of the file, read a piece at a time.
bool FileChecksum(FileBytes& file, uint32_t* pnSum, std::string* pstrReason) {
    // Gives the same sum as Checksum() while holding at most 64 KiB of the file. *pnSum is set
    // only when every read succeeded.
    std::vector<uint8_t> chunk(std::size_t{1} << 16);
    uint32_t nSum = 0;
    for (uint64_t nAt = HEADER_BYTES; nAt < file.Size();) {
        std::size_t nCount =
            static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), file.Size() - nAt));
        if (!file.Read(nAt, std::span(chunk.data(), nCount), pstrReason)) {
            return false;
        }
        for (std::size_t n = 0; n < nCount; ++n) {
            nSum += chunk[n];
        }
        nAt += nCount;
    }
    *pnSum = nSum;
    return true;
}

// Reads nValues flux values from nAt a piece at a time, handing each to
// onValue until it returns false.
template <typename OnValue>
bool ForEachValue(FileBytes& file, uint64_t nAt, uint64_t nValues, std::string* pstrReason,
                  OnValue onValue) {
    // A piece is 8,192 values, so the buffer takes 16 KiB of stack however long the revolution is.
    constexpr std::size_t CHUNK_VALUES = std::size_t{1} << 13;
    uint8_t chunk[CHUNK_VALUES * 2];
    for (uint64_t nDone = 0; nDone < nValues;) {
        std::size_t nCount =
            static_cast<std::size_t>(std::min<uint64_t>(CHUNK_VALUES, nValues - nDone));
        if (!file.Read(nAt + nDone * 2, std::span(chunk, nCount * 2), pstrReason)) {
            return false;
        }
        for (std::size_t n = 0; n < nCount; ++n) {
            // Flux words are stored high byte first, unlike the header's and the tables' numbers:
            // bytes 01 02 give 258. A stop asked for by onValue is still a success; only a failed
            // read returns false.
            if (!onValue(static_cast<uint32_t>(chunk[2 * n]) << 8 | chunk[2 * n + 1])) {
                return true;
            }
        }
        nDone += nCount;
    }
    return true;
}

} // namespace

bool Parse(std::span<const uint8_t> bytes, Image* pImage, std::string* pstrReason) {
    SpanBytes file(bytes);
    return Parse(file, pImage, pstrReason);
}

// IndexFile checks the whole file before any flux is kept, and *pImage is assigned only at the
// end, so a refused file leaves the caller's image as it was.
bool Parse(FileBytes& file, Image* pImage, std::string* pstrReason) {
    Index index;
    if (!IndexFile(file, &index, pstrReason)) {
        return false;
    }
    Image image;
    // Index carries the header fields as its Header part, which is copied alone; the places are
    // turned into revolutions below.
    static_cast<Header&>(image) = index;
    std::string strCannot;
    for (std::size_t nTrack = 0; nTrack < index.tracks.size(); ++nTrack) {
        for (const RevolutionPlace& place : index.tracks[nTrack]) {
            Revolution revolution;
            if (!ReadRevolution(file, place, &revolution, &strCannot)) {
                return Refuse(pstrReason, "reading it failed (" + strCannot + ")");
            }
            image.tracks[nTrack].revolutions.push_back(std::move(revolution));
        }
    }
    *pImage = std::move(image);
    return true;
}

// The place must come from IndexFile, or be known to lie in the file, since its range is not
// checked again. After a failed read *pRevolution may hold part of the flux.
bool ReadRevolution(FileBytes& file, const RevolutionPlace& place, Revolution* pRevolution,
                    std::string* pstrReason, uint64_t nUpToTicks) {
    pRevolution->nIndexTicks = place.nIndexTicks;
    pRevolution->flux.clear();
    // One slot per stored word is enough, since a 0 word adds no interval of its own.
    pRevolution->flux.reserve(place.nValues);
    uint64_t nCarry = 0;
    uint64_t nTicks = 0;
    return ForEachValue(file, place.nAt, place.nValues, pstrReason, [&](uint32_t nValue) {
        // A 0 word means 65,536 ticks with no transition, added to the next value: words 0, 0, 5
        // make one interval of 131,077 ticks. Zero words at the very end have no transition to
        // close them and give no interval.
        nTicks += nValue == 0 ? 0x10000 : nValue;
        if (nValue == 0) {
            nCarry += 0x10000;
            return true;
        }
        // The sum is kept in 64 bits and capped, so a long run of 0 words cannot wrap into a short
        // interval.
        pRevolution->flux.push_back(
            static_cast<uint32_t>(std::min<uint64_t>(nCarry + nValue, UINT32_MAX)));
        nCarry = 0;
        // Reading stops only after a whole interval, so the flux reaches or passes nUpToTicks and
        // never ends in the middle of a run of 0 words.
        return nTicks < nUpToTicks;
    });
}

// Checks go from cheap to costly: header, checksum, then each track's header and values, and last
// whether any values overlap. Everything is gathered in a local Index, so *pIndex changes only
// when the whole file is sound.
bool IndexFile(FileBytes& file, Index* pIndex, std::string* pstrReason) {
    const uint64_t nSize = file.Size();
    std::string strCannot;
    auto unreadable = [&] { return Refuse(pstrReason, "reading it failed (" + strCannot + ")"); };
    // The header first: nothing more is read of a file that is not one.
    uint8_t header[HEADER_BYTES];
    if (nSize < HEADER_BYTES) {
        return Refuse(pstrReason, "not an SCP flux file (no \"SCP\" signature)");
    }
    if (!file.Read(0, header, &strCannot)) {
        return unreadable();
    }
    if (header[0] != 'S' || header[1] != 'C' || header[2] != 'P') {
        return Refuse(pstrReason, "not an SCP flux file (no \"SCP\" signature)");
    }
    Index index;
    index.nVersion = header[3];
    index.nDiskType = header[4];
    std::size_t nRevolutions = header[5];
    // Bytes 6 and 7, which HeaderBytes fills with the first and last track, are passed over: the
    // table alone decides which tracks there are.
    index.fFlags = header[8];
    uint8_t nCellWidth = header[9];
    index.nHeads = header[10];
    index.nResolution = header[11];
    if (nRevolutions == 0) {
        return Refuse(pstrReason, "the SCP file's header gives no revolutions");
    }
    if (nCellWidth != 0 && nCellWidth != 16) {
        return Refuse(pstrReason, "the SCP file's flux values are " + std::to_string(nCellWidth) +
                                      " bits wide; only 16-bit values are read");
    }
    if (index.fFlags & FLAG_EXTENDED) {
        return Refuse(pstrReason, "the SCP file is in extended mode, which is not read");
    }
    if (index.nHeads > 2) {
        return Refuse(pstrReason, "the SCP file's heads field is " + std::to_string(index.nHeads) +
                                      " (0, 1 or 2 expected)");
    }
    uint32_t nStored = Le32(header, OFFSET_CHECKSUM);
    // A stored checksum of 0 counts as none given, and the sum is then not worked out.
    if (nStored != 0) {
        uint32_t nSum = 0;
        if (!FileChecksum(file, &nSum, &strCannot)) {
            return unreadable();
        }
        if (nSum != nStored) {
            return Refuse(pstrReason, "the SCP file's checksum is wrong: the file is damaged");
        }
    }
    // A revolution at 300 rpm in the file's ticks, and the longest one read.
    const double dRevolutionTicks = mfm::REVOLUTION_SECONDS * index.SampleHz();
    const double dLongestTicks = LONGEST_REVOLUTION * dRevolutionTicks;
    auto tooLong = [&](int nTrack, const std::string& strClaim) {
        return Refuse(pstrReason, "the SCP file's track " + std::to_string(nTrack) + " " +
                                      strClaim + ", far more than a revolution takes (" +
                                      Seconds(mfm::REVOLUTION_SECONDS) + " at 300 rpm)");
    };
    // The table has an entry per track; older files have fewer, and their
    // first track header follows the table at once, so the table ends where
    // the first track header begins.
    std::vector<uint8_t> table(
        static_cast<std::size_t>(std::min<uint64_t>(TABLE_BYTES, nSize - HEADER_BYTES)));
    // A short file gives a short table here. The loop refuses it only if it needs an entry that is
    // not there, so a file whose tracks start early still reads.
    if (!file.Read(HEADER_BYTES, table, &strCannot)) {
        return unreadable();
    }
    std::size_t nTableEnd = HEADER_BYTES + TABLE_BYTES;
    bool bAnyTrack = false;
    // Each flux value has its own two bytes of the file: revolutions that
    // share their values would let a small file claim gigabytes.
    uint64_t nAllValues = 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges; // each revolution's values, in bytes
    std::vector<uint8_t> trackHeader;
    for (int nTrack = 0; nTrack < MAX_TRACKS; ++nTrack) {
        std::size_t nEntry = HEADER_BYTES + static_cast<std::size_t>(nTrack) * 4;
        // The table's end moves down as offsets are found. With a track header at 176, only
        // entries 0 to 39 are table (16 + 40 x 4 = 176); bytes from there on are track data and
        // must not be taken for offsets.
        if (nEntry + 4 > nTableEnd) {
            break;
        }
        if (nEntry + 4 > nSize) {
            return Refuse(pstrReason, "the SCP file ends inside its table of tracks");
        }
        uint32_t nOffset = Le32(table, nEntry - HEADER_BYTES);
        // An offset of 0 marks a track that the file does not hold; its list of places stays
        // empty.
        if (nOffset == 0) {
            continue;
        }
        // A track header must start after its own table entry. This also keeps the lowered table
        // end from cutting off entries already read.
        if (nOffset < nEntry + 4) {
            return Refuse(pstrReason, "the SCP file's track " + std::to_string(nTrack) +
                                          " lies inside its header");
        }
        nTableEnd = std::min<std::size_t>(nTableEnd, nOffset);
        trackHeader.resize(TRACK_HEADER_BYTES + REVOLUTION_ENTRY_BYTES * nRevolutions);
        // The header's size grows with the revolution count, 4 + 12 x 5 = 64 bytes for five, so
        // all of it must fit before it is read.
        if (!Inside(nSize, nOffset, trackHeader.size())) {
            return Refuse(pstrReason,
                          "the SCP file ends inside the header of track " + std::to_string(nTrack));
        }
        if (!file.Read(nOffset, trackHeader, &strCannot)) {
            return unreadable();
        }
        if (trackHeader[0] != 'T' || trackHeader[1] != 'R' || trackHeader[2] != 'K' ||
            trackHeader[3] != nTrack) {
            return Refuse(pstrReason, "the SCP file's header of track " + std::to_string(nTrack) +
                                          " is not a track header of that track");
        }
        bAnyTrack = true;
        std::vector<RevolutionPlace>& places = index.tracks[static_cast<std::size_t>(nTrack)];
        for (std::size_t nRev = 0; nRev < nRevolutions; ++nRev) {
            std::size_t nAt = TRACK_HEADER_BYTES + nRev * REVOLUTION_ENTRY_BYTES;
            RevolutionPlace place;
            place.nIndexTicks = Le32(trackHeader, nAt);
            uint64_t nValues = Le32(trackHeader, nAt + 4);
            // The entry's data offset counts from the track header, not from the start of the
            // file. The sum is made in 64 bits so that it cannot wrap before the bounds check.
            place.nAt = uint64_t{nOffset} + Le32(trackHeader, nAt + 8);
            if (!Inside(nSize, place.nAt, nValues * 2)) {
                return Refuse(pstrReason, "the SCP file ends inside the flux of track " +
                                              std::to_string(nTrack));
            }
            nAllValues += nValues;
            // This comes before the values are read, so all the reading below adds up to no more
            // than the file's size, whatever the entries claim.
            if (nAllValues > nSize / 2) {
                return Refuse(pstrReason, "the SCP file's revolutions share their flux values");
            }
            ranges.emplace_back(place.nAt, place.nAt + nValues * 2);
            if (place.nIndexTicks > dLongestTicks) {
                return tooLong(nTrack, "gives a revolution " +
                                           Seconds(place.nIndexTicks / index.SampleHz()));
            }
            // The limit also makes the cast to 32 bits below lossless.
            if (nValues > MOST_REVOLUTION_VALUES) {
                return Refuse(pstrReason, "the SCP file's track " + std::to_string(nTrack) +
                                              " has " + std::to_string(nValues) +
                                              " flux values in one revolution: far more than a "
                                              "revolution holds (at most " +
                                              std::to_string(MOST_REVOLUTION_VALUES) + ")");
            }
            place.nValues = static_cast<uint32_t>(nValues);
            // The values are added up only to check their total time, with 0 words counted as in
            // ReadRevolution. The index time was checked above, but it is a separate field and
            // says nothing about how long the flux itself runs.
            uint64_t nTicks = 0;
            if (!ForEachValue(file, place.nAt, nValues, &strCannot, [&](uint32_t nValue) {
                    nTicks += nValue == 0 ? 0x10000 : nValue;
                    return true;
                })) {
                return unreadable();
            }
            if (static_cast<double>(nTicks) > dLongestTicks) {
                return tooLong(nTrack, "claims " +
                                           Seconds(static_cast<double>(nTicks) / index.SampleHz()) +
                                           " of flux in one revolution");
            }
            places.push_back(place);
        }
    }
    if (!bAnyTrack) {
        return Refuse(pstrReason, "the SCP file holds no track");
    }
    // The total checked above still lets two revolutions overlap if the file has bytes to spare.
    // Once sorted by start, comparing neighbours is enough: ranges 100-200 and 200-300 pass,
    // 100-200 and 198-300 are refused.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t n = 1; n < ranges.size(); ++n) {
        if (ranges[n].first < ranges[n - 1].second) {
            return Refuse(pstrReason, "the SCP file's revolutions share their flux values");
        }
    }
    *pIndex = std::move(index);
    return true;
}

// Appends one track to whatever bytes holds. The places it stores are relative to the track's own
// header, so the result can go anywhere in a file; the caller records that position in the table.
// The track must have at least one revolution, as the last one's index is size() - 1.
void AppendTrack(std::vector<uint8_t>& bytes, int nTrack, const Track& track,
                 std::size_t nRevolutions) {
    std::size_t nHeader = bytes.size();
    bytes.push_back('T');
    bytes.push_back('R');
    bytes.push_back('K');
    bytes.push_back(static_cast<uint8_t>(nTrack));
    // The entries are left as zeros for now, since a revolution's word count and place are known
    // only after its flux has been appended.
    bytes.resize(nHeader + TRACK_HEADER_BYTES + REVOLUTION_ENTRY_BYTES * nRevolutions, 0);
    for (std::size_t nRev = 0; nRev < nRevolutions; ++nRev) {
        // A track with fewer revolutions than the file repeats its last.
        const Revolution& revolution =
            track.revolutions[std::min(nRev, track.revolutions.size() - 1)];
        std::size_t nEntry = nHeader + TRACK_HEADER_BYTES + nRev * REVOLUTION_ENTRY_BYTES;
        std::size_t nData = bytes.size();
        // Values of 65,536 ticks and more take a 0 word per 65,536; an
        // exact multiple, which 16 bits cannot end, gives its last tick
        // to the next value.
        uint32_t nCarry = 0;
        for (uint32_t nTicks : revolution.flux) {
            // A stored 0 would read as 65,536 ticks, so an interval of 0 is written as 1. An
            // interval of 70,000 becomes the words 0 and 4,464; one of 65,536 becomes 65,535, and
            // a following 100 is then written as 101.
            uint64_t nValue = std::max<uint64_t>(1, uint64_t{nTicks} + nCarry);
            nCarry = 0;
            while (nValue > 0xFFFF) {
                if (nValue == 0x10000) {
                    nValue = 0xFFFF;
                    nCarry = 1;
                    break;
                }
                bytes.push_back(0);
                bytes.push_back(0);
                nValue -= 0x10000;
            }
            bytes.push_back(static_cast<uint8_t>(nValue >> 8));
            bytes.push_back(static_cast<uint8_t>(nValue));
        }
        PutLe32(bytes, nEntry, revolution.nIndexTicks);
        // The count is of 16-bit words, 0 words included, so it can be larger than the number of
        // intervals.
        PutLe32(bytes, nEntry + 4, static_cast<uint32_t>((bytes.size() - nData) / 2));
        PutLe32(bytes, nEntry + 8, static_cast<uint32_t>(nData - nHeader));
    }
}

// Gives the header and the full table with the checksum field still 0. The caller fills it in
// last, because it also covers the track bytes that follow.
std::vector<uint8_t> HeaderBytes(const Header& header, std::size_t nRevolutions,
                                 std::span<const uint32_t> offsets) {
    int nFirst = -1;
    int nLast = -1;
    std::vector<uint8_t> bytes(HEADER_BYTES + TABLE_BYTES, 0);
    for (int nTrack = 0; nTrack < MAX_TRACKS && nTrack < static_cast<int>(offsets.size());
         ++nTrack) {
        uint32_t nOffset = offsets[static_cast<std::size_t>(nTrack)];
        if (nOffset != 0) {
            // The first and last track come from the offsets that are set: with only tracks 2 and
            // 5 present, bytes 6 and 7 become 2 and 5. With none, both are 0.
            nFirst = nFirst < 0 ? nTrack : nFirst;
            nLast = nTrack;
            PutLe32(bytes, HEADER_BYTES + static_cast<std::size_t>(nTrack) * 4, nOffset);
        }
    }
    bytes[0] = 'S';
    bytes[1] = 'C';
    bytes[2] = 'P';
    bytes[3] = header.nVersion;
    bytes[4] = header.nDiskType;
    bytes[5] = static_cast<uint8_t>(std::clamp<std::size_t>(nRevolutions, 1, 255));
    bytes[6] = static_cast<uint8_t>(std::max(nFirst, 0));
    bytes[7] = static_cast<uint8_t>(std::max(nLast, 0));
    // What is written has no footer and is not in extended mode, so those flags are cleared even
    // when the header came from a file that set them.
    bytes[8] = header.fFlags & ~(FLAG_FOOTER | FLAG_EXTENDED);
    bytes[9] = 0; // 16-bit flux values
    bytes[10] = header.nHeads;
    bytes[11] = header.nResolution;
    return bytes;
}

std::vector<uint8_t> Serialise(const Image& image) {
    // The file has one revolution count for all its tracks, so the longest track sets it, and
    // AppendTrack repeats the last revolution of shorter ones. It is capped at 255 because the
    // header keeps it in one byte.
    std::size_t nRevolutions = 1;
    for (const Track& track : image.tracks) {
        nRevolutions = std::max(nRevolutions, track.revolutions.size());
    }
    nRevolutions = std::min<std::size_t>(nRevolutions, 255);
    std::vector<uint32_t> offsets(MAX_TRACKS, 0);
    std::vector<uint8_t> tracks;
    for (int nTrack = 0; nTrack < MAX_TRACKS && nTrack < static_cast<int>(image.tracks.size());
         ++nTrack) {
        const Track& track = image.tracks[static_cast<std::size_t>(nTrack)];
        if (!track.revolutions.empty()) {
            // The tracks are built in a buffer of their own, so the size of the header and table
            // is added to get each one's place in the finished file.
            offsets[static_cast<std::size_t>(nTrack)] =
                static_cast<uint32_t>(HEADER_BYTES + TABLE_BYTES + tracks.size());
            AppendTrack(tracks, nTrack, track, nRevolutions);
        }
    }
    std::vector<uint8_t> bytes = HeaderBytes(image, nRevolutions, offsets);
    bytes.insert(bytes.end(), tracks.begin(), tracks.end());
    // This must come last: the sum takes in the table and every track.
    PutLe32(bytes, OFFSET_CHECKSUM, Checksum(bytes));
    return bytes;
}

// Joins all of a track's revolutions into one run of intervals, with index times counted from the
// start of the first. A track that is out of range or empty gives flux with only its sample rate,
// and an index at 0 is added only for index-cued files.
mfm::Flux TrackFlux(const Image& image, int nTrack) {
    mfm::Flux flux;
    flux.dSampleHz = image.SampleHz();
    if (nTrack < 0 || nTrack >= static_cast<int>(image.tracks.size())) {
        return flux;
    }
    const Track& track = image.tracks[static_cast<std::size_t>(nTrack)];
    uint64_t nStart = 0; // the tick where the current revolution starts
    uint64_t nTail = 0;  // the previous revolution's time after its last transition
    if (image.IsIndexCued() && !track.revolutions.empty()) {
        flux.indexes.push_back(0);
    }
    for (const Revolution& revolution : track.revolutions) {
        uint64_t nSum = 0;
        for (std::size_t n = 0; n < revolution.flux.size(); ++n) {
            // The first transition is timed from the last one of the revolution before. If that
            // one lasts 1,000 ticks and its flux adds up to 700, the 300 left over turn a first
            // interval of 200 into 500.
            uint64_t nTicks = revolution.flux[n] + (n == 0 ? nTail : 0);
            flux.intervals.push_back(static_cast<uint32_t>(std::min<uint64_t>(nTicks, UINT32_MAX)));
            // The carried time is left out of the sum, which measures this revolution from its own
            // start.
            nSum += revolution.flux[n];
        }
        if (revolution.flux.empty()) {
            nSum = 0;
            // With no transition at all, the whole duration is added to the time already waiting,
            // so the next interval spans the empty revolution as well.
            nTail += revolution.nIndexTicks;
        } else {
            nTail = revolution.nIndexTicks > nSum ? revolution.nIndexTicks - nSum : 0;
        }
        // A revolution whose duration is short of its flux ends at its flux.
        nStart += std::max<uint64_t>(revolution.nIndexTicks, nSum);
        flux.indexes.push_back(nStart);
    }
    return flux;
}

// Does for one revolution what TrackFlux does for a track. The flux of pNext, when given, runs on
// past the closing index so that data crossing it can be decoded, but no index is added for that
// revolution's end.
mfm::Flux RevolutionFlux(const Header& header, const Revolution& revolution,
                         const Revolution* pNext) {
    mfm::Flux flux;
    flux.dSampleHz = header.SampleHz();
    if (header.IsIndexCued()) {
        flux.indexes.push_back(0);
    }
    flux.intervals.reserve(revolution.flux.size() + (pNext ? pNext->flux.size() : 0));
    uint64_t nSum = 0;
    for (uint32_t nTicks : revolution.flux) {
        flux.intervals.push_back(nTicks);
        nSum += nTicks;
    }
    // Flux that adds up to more than the stored duration moves the index to the end of the flux,
    // so the index never falls before this revolution's last transition.
    flux.indexes.push_back(std::max<uint64_t>(revolution.nIndexTicks, nSum));
    if (pNext != nullptr) {
        // The time after the last transition goes to the next one.
        uint64_t nTail = revolution.nIndexTicks > nSum ? revolution.nIndexTicks - nSum : 0;
        for (std::size_t n = 0; n < pNext->flux.size(); ++n) {
            uint64_t nTicks = pNext->flux[n] + (n == 0 ? nTail : 0);
            flux.intervals.push_back(static_cast<uint32_t>(std::min<uint64_t>(nTicks, UINT32_MAX)));
        }
    }
    return flux;
}

Revolution RevolutionAt300Rpm(const Header& header, std::vector<uint32_t> flux) {
    Revolution revolution;
    // At a 40 MHz sample clock, 0.2 s comes to 8,000,000 ticks. The duration is nominal: it is not
    // worked out from the flux, whose sum may differ.
    revolution.nIndexTicks =
        static_cast<uint32_t>(std::llround(mfm::REVOLUTION_SECONDS * header.SampleHz()));
    revolution.flux = std::move(flux);
    return revolution;
}

} // namespace scp
