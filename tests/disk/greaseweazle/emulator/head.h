// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The drive's head over a turning track side: the flux stream of a read,
// made a revolution at a time, and a write's stream put onto the medium.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "disk/greaseweazle/emulator/medium.h"
#include "disk/greaseweazle/emulator/protocol.h"

namespace gwemu {

// Where the head is and how the disk turns under it.
struct HeadPlace {
    Medium* pMedium = nullptr; // null: nothing turns (no disk, no motor, no drive)
    int nCylinder = 0, nHead = 0;
    const Rotation* pRotation = nullptr;
    double dClock = 0;      // the device's busy time at the start, for the drift
    double dStartAngle = 0; // where the disk is at the start
    double dSampleHz = 72e6;
};

// A read under way.
class FluxRead {
  public:
    struct Limits {
        double dSeconds;       // sampling stops after this long (may be infinite)
        unsigned nMaxIndex;    // or this many index pulses (0: no limit) ..
        double dLingerSeconds; // .. and this long after the last
    };
    FluxRead(const HeadPlace& placeIn, const Limits& limits, double dJitterSeconds,
             std::mt19937_64* pRandomIn);

    // Appends the stream up to the next index pulse, or CHUNK_SECONDS of
    // it, or to the end of the read; returns false at the end (the Space
    // after the last transition appended, not the end byte).
    bool Next(FluxStreamWriter* pWriter);

    // A stream goes to the host in pieces of this much of the disk's time
    // at most: a read that the host ends with a comms reset has turned the
    // disk no further than the piece it was sending.
    static constexpr double CHUNK_SECONDS = REVOLUTION_SECONDS / 128;

    double Seconds() const { return dTime; }
    // Where the disk is, around the track, as far as the read has come.
    double Position() const { return dPosition; }
    double Revolutions() const { return dRevolutions; }
    unsigned Indexes() const { return nIndexes; }

  private:
    void Finish(FluxStreamWriter* pWriter);

    HeadPlace place;
    double dEnd;
    unsigned nMaxIndex;
    double dLinger;
    std::normal_distribution<double> jitter;
    bool bJitter;
    std::mt19937_64* pRandom;

    double dTime = 0;   // seconds since the read began
    double dPosition;   // around the track
    double dPassedFrom; // where this revolution's read began
    double dRate = 1;   // the rotation speed, taken afresh every step
    double dRateUntil = 0;
    uint64_t nLastTick = 0;         // the last transition or Space in the stream
    std::vector<double> revolution; // the transitions of the revolution under the head
    std::size_t nNext = 0;
    unsigned nIndexes = 0;
    double dRevolutions = 0;
};

// What a write did.
struct WriteOutcome {
    double dSeconds = 0;     // from the start of the write to its end
    double dRevolutions = 0; // of the track written
    double dEndPosition = 0; // where the disk is, around the track, as it ends
};

// Writes transitions (ticks from the stream's start) onto the medium: from
// the index (bCue, after the wait for it) or from where the disk is, to the
// next index (bTerminate) or to the last transition written. The write stops
// as the last interval is loaded: its transition is never made.
WriteOutcome WriteFluxOnto(const HeadPlace& place, const std::vector<uint64_t>& transitions,
                           bool bCue, bool bTerminate);

} // namespace gwemu
