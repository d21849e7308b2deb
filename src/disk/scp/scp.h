// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// SCP flux image files (SuperCard Pro's format, kept by many flux tools): an
// image in memory, parsed from a file's bytes and serialised back to them.
// Pure code: reading and writing the file itself is the caller's job.
//
// The file: a 16-byte header ("SCP", version, disk type, revolutions, start
// track, end track, flags, bit-cell width, heads, resolution, checksum), at
// 0x10 a table of 168 track-header offsets (0: no track), and per track a
// header ("TRK", track number, then per revolution its duration, its number
// of flux values and their offset from the track header) and the flux values
// (big-endian 16-bit ticks; 0 adds 65,536 to the next). Track number is
// cylinder x 2 + head. Little-endian throughout, except the flux values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disk/mfm/mfm.h"

namespace scp {

constexpr int MAX_TRACKS = 168;
constexpr double BASE_SAMPLE_HZ = 40e6; // resolution 0: 25 ns ticks

// The header's flag bits.
constexpr uint8_t FLAG_INDEX_CUED = 0x01; // every revolution starts at the index
constexpr uint8_t FLAG_96TPI = 0x02;
constexpr uint8_t FLAG_360RPM = 0x04;
constexpr uint8_t FLAG_NORMALISED = 0x08;
constexpr uint8_t FLAG_READ_WRITE = 0x10;
constexpr uint8_t FLAG_FOOTER = 0x20;
constexpr uint8_t FLAG_EXTENDED = 0x40;
constexpr uint8_t FLAG_OTHER_DEVICE = 0x80; // made by another device than SuperCard Pro

// One revolution of a track: its duration and its flux, in sample ticks.
struct Revolution {
    uint32_t nIndexTicks = 0;   // the revolution's duration, index to index
    std::vector<uint32_t> flux; // ticks between transitions (the 0 words folded in)
};

// A track: no revolutions means the file has no such track.
struct Track {
    std::vector<Revolution> revolutions;
};

// What the file's header says of the whole file.
struct Header {
    uint8_t nVersion = 0x19;  // version << 4 | revision of the software that made it
    uint8_t nDiskType = 0x80; // manufacturer | type: "other", as a third party sets it
    uint8_t fFlags = FLAG_INDEX_CUED | FLAG_OTHER_DEVICE;
    uint8_t nHeads = 0;      // 0 both, 1 side 0 only, 2 side 1 only
    uint8_t nResolution = 0; // the tick is 25 ns x (resolution + 1)

    double SampleHz() const { return BASE_SAMPLE_HZ / (nResolution + 1); }
    bool IsIndexCued() const { return (fFlags & FLAG_INDEX_CUED) != 0; }
};

struct Image : Header {
    std::vector<Track> tracks = std::vector<Track>(MAX_TRACKS); // by track number
};

// Where a revolution of a track lies in a file that has been checked.
struct RevolutionPlace {
    uint32_t nIndexTicks = 0; // the revolution's duration, index to index
    uint32_t nValues = 0;     // its 16-bit flux values (0 words included)
    uint64_t nAt = 0;         // the file's byte of its first value
};

// A file checked and indexed, its flux values left in the file.
struct Index : Header {
    std::vector<std::vector<RevolutionPlace>> tracks =
        std::vector<std::vector<RevolutionPlace>>(MAX_TRACKS); // by track number
};

inline int TrackNumber(int nCylinder, int nHead) {
    return nCylinder * 2 + nHead;
}

// What a file may make the program hold: a revolution is refused when it
// lasts or claims more than LONGEST_REVOLUTION revolutions at 300 rpm, or
// holds more than MOST_REVOLUTION_VALUES flux values (a transition in every
// cell of a revolution; MFM has one in two at most).
constexpr double LONGEST_REVOLUTION = 2;
constexpr std::size_t MOST_REVOLUTION_VALUES = mfm::TRACK_CELLS;

// The bytes of a file as the parser reads them: a piece at a time, the
// header first and then what it indexes, never the whole file at once.
class FileBytes {
  public:
    virtual ~FileBytes() = default;
    virtual uint64_t Size() const = 0;
    // Reads out.size() bytes from nAt (which lie inside the file). False
    // with the reason in *pstrReason when they cannot be read.
    virtual bool Read(uint64_t nAt, std::span<uint8_t> out, std::string* pstrReason) = 0;
};

// Checks and indexes a file. Refuses (false, with a reason for the user in
// *pstrReason) what is not an SCP file or is malformed: the header first
// (the signature, the bit-cell width (16 bits only), the extended mode), the
// checksum (a file whose checksum field is 0 is not checked), a file that
// ends inside its table of tracks or holds no track, every offset and count
// against the file's size, each track header's signature and number, flux
// values that two revolutions would share, and revolutions beyond the
// bounds above (every revolution's values are read for that, a piece at a
// time, and not kept). Never reads outside the file.
bool IndexFile(FileBytes& file, Index* pIndex, std::string* pstrReason);

// Reads a revolution of an indexed file: its flux (the 0 words folded in),
// up to the first value that reaches nUpToTicks from its start. False with
// the reason when the file cannot be read.
bool ReadRevolution(FileBytes& file, const RevolutionPlace& place, Revolution* pRevolution,
                    std::string* pstrReason, uint64_t nUpToTicks = UINT64_MAX);

// Parses a file whole: IndexFile, then every revolution read.
bool Parse(FileBytes& file, Image* pImage, std::string* pstrReason);
// The same for a whole file's bytes in memory.
bool Parse(std::span<const uint8_t> bytes, Image* pImage, std::string* pstrReason);

// The file's bytes: the header (revolutions: the most any track has; start
// and end track: the first and last track present), the offset table, the
// tracks in order, and the checksum. Ticks of 65,536 and more are written
// with their 0 words.
std::vector<uint8_t> Serialise(const Image& image);

// The pieces of a file as Serialise writes them, for a writer that writes
// them one at a time: a track (its header for nRevolutions revolutions, a
// track with fewer repeating its last, and their values, its offsets from
// its own start), and the file's header and offset table (offsets: each
// track's header's place in the file, 0 for none, by track number) with
// the checksum field 0.
constexpr std::size_t HEADER_AND_TABLE_BYTES = 0x10 + MAX_TRACKS * 4;
constexpr std::size_t OFFSET_CHECKSUM = 0x0C;
void AppendTrack(std::vector<uint8_t>& bytes, int nTrack, const Track& track,
                 std::size_t nRevolutions);
std::vector<uint8_t> HeaderBytes(const Header& header, std::size_t nRevolutions,
                                 std::span<const uint32_t> offsets);

// The checksum the header holds: the sum of every byte from 0x10 on.
uint32_t Checksum(std::span<const uint8_t> bytes);
// The sum of the bytes, to add up a file's checksum a piece at a time.
uint32_t ByteSum(std::span<const uint8_t> bytes);

// A track's revolutions as one stream of flux for the decoder, with its
// index pulses: in an index-cued file each revolution starts at an index
// pulse and the last one ends at one; otherwise each revolution ends at one
// (the capture started anywhere). An absent track gives no flux.
mfm::Flux TrackFlux(const Image& image, int nTrack);

// One revolution of a track as flux for the decoder, as TrackFlux gives it
// from the revolution's start: the revolution, its index pulses, and the
// flux that follows it in *pNext (the next revolution, or a part of it:
// nullptr for none).
mfm::Flux RevolutionFlux(const Header& header, const Revolution& revolution,
                         const Revolution* pNext);

// The track's revolution made from flux as the writer of an index-cued file
// keeps it: nIndexTicks is the model's revolution time (200 ms at 300 rpm in
// the image's ticks), the flux as given.
Revolution RevolutionAt300Rpm(const Header& header, std::vector<uint32_t> flux);

} // namespace scp
