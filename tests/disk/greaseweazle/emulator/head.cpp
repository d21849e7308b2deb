// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "disk/greaseweazle/emulator/head.h"

#include <algorithm>
#include <cmath>

namespace gwemu {

namespace {

constexpr double RATE_STEP_SECONDS = 100e-6; // the drift is taken as steady for this long

} // namespace

// Fetches the first revolution's transitions and puts nNext at the first one at or after the start
// angle, so flux the head has already passed is left out. With no medium the position stays 0 and
// pRotation is not used here or in Next.
FluxRead::FluxRead(const HeadPlace& placeIn, const Limits& limits, double dJitterSeconds,
                   std::mt19937_64* pRandomIn)
    : place(placeIn), dEnd(limits.dSeconds), nMaxIndex(limits.nMaxIndex),
      dLinger(limits.dLingerSeconds), jitter(0, dJitterSeconds), bJitter(dJitterSeconds > 0),
      pRandom(pRandomIn), dPosition(place.pMedium ? place.dStartAngle : 0), dPassedFrom(dPosition) {
    if (place.pMedium != nullptr) {
        place.pMedium->Revolution(place.nCylinder, place.nHead, &revolution);
        nNext = static_cast<std::size_t>(
            std::lower_bound(revolution.begin(), revolution.end(), dPosition) - revolution.begin());
    }
}

// Runs the read on to dEnd. Next calls it only when no transition or index comes before dEnd, so
// none is skipped. The turn is worked out from the old dTime, which therefore has to be
// overwritten last.
void FluxRead::Finish(FluxStreamWriter* pWriter) {
    if (place.pMedium != nullptr) {
        double dLast = dPosition + (dEnd - dTime) * dRate;
        place.pMedium->Passed(place.nCylinder, place.nHead, dPassedFrom, dLast);
        dRevolutions += (dLast - dPosition) / REVOLUTION_SECONDS;
        dPosition = dLast;
    }
    dTime = dEnd;
    uint64_t nEndTick = static_cast<uint64_t>(dTime * place.dSampleHz);
    // Jitter can put the last transition's tick past the end; the unsigned difference would then
    // wrap to a huge Space.
    if (nEndTick > nLastTick) {
        pWriter->Space(nEndTick - nLastTick);
    }
}

bool FluxRead::Next(FluxStreamWriter* pWriter) {
    if (place.pMedium == nullptr) {
        // Nothing turns: time passes in stretches of a revolution, as Space.
        if (dTime + REVOLUTION_SECONDS >= dEnd) {
            Finish(pWriter);
            return false;
        }
        dTime += REVOLUTION_SECONDS;
        uint64_t nTick = static_cast<uint64_t>(dTime * place.dSampleHz);
        pWriter->Space(nTick - nLastTick);
        nLastTick = nTick;
        return true;
    }
    const double dChunkEnd = dTime + CHUNK_SECONDS;
    for (;;) {
        // The rate is looked at only between events, so a long gap without flux keeps one rate
        // throughout, even beyond RATE_STEP_SECONDS.
        if (dTime >= dRateUntil) {
            dRate = place.pRotation->Rate(place.dClock + dTime);
            dRateUntil = dTime + RATE_STEP_SECONDS;
        }
        bool bIndex = nNext == revolution.size();
        double dTarget = bIndex ? REVOLUTION_SECONDS : revolution[nNext];
        // Positions are seconds at nominal speed, so distance divided by rate gives real time: 5
        // us of track at rate 1.25 passes in 4 us.
        double dAt = dTime + (dTarget - dPosition) / dRate;
        if (dAt >= dEnd) {
            Finish(pWriter);
            return false;
        }
        // nNext and nLastTick stay as they are, so an interval that spans two pieces is still sent
        // whole by the next call.
        if (dAt >= dChunkEnd) {
            // The piece ends here, between transitions.
            const double dTurned = (dChunkEnd - dTime) * dRate;
            dRevolutions += dTurned / REVOLUTION_SECONDS;
            dPosition += dTurned;
            dTime = dChunkEnd;
            return true;
        }
        dRevolutions += (dTarget - dPosition) / REVOLUTION_SECONDS;
        dTime = dAt;
        dPosition = dTarget;
        if (!bIndex) {
            // Jitter shifts only the tick that is sent, not dTime, so the errors do not add up
            // along the track.
            double dJittered = std::max(0.0, dTime + (bJitter ? jitter(*pRandom) : 0));
            uint64_t nTick = static_cast<uint64_t>(std::llround(dJittered * place.dSampleHz));
            // Ticks must keep rising: if the last was 500 and jitter gives 498, 501 is used and
            // the interval is 1.
            nTick = std::max(nTick, nLastTick + 1);
            pWriter->Interval(nTick - nLastTick);
            nLastTick = nTick;
            ++nNext;
            continue;
        }
        uint64_t nTick = static_cast<uint64_t>(dTime * place.dSampleHz);
        // nLastTick is not moved, since an index is no transition: the next interval still counts
        // from the last transition.
        pWriter->Index(nTick > nLastTick ? nTick - nLastTick : 0);
        // Must come before Revolution below, which compares the pass counts to choose bad sectors:
        // with N = 1 the first full pass is bad, is counted here, and the next is good.
        place.pMedium->Passed(place.nCylinder, place.nHead, dPassedFrom, REVOLUTION_SECONDS);
        // With nMaxIndex 0 the count, already at least 1, does not match, so no index ends the
        // read.
        if (++nIndexes == nMaxIndex) {
            dEnd = std::min(dEnd, dTime + dLinger);
        }
        place.pMedium->Revolution(place.nCylinder, place.nHead, &revolution);
        nNext = 0;
        dPosition = dPassedFrom = 0;
        return true;
    }
}

// Unlike FluxRead, this needs a medium: place.pMedium is dereferenced unchecked. Transitions are
// running totals of ticks in rising order, and dTime is on the device's clock, not relative to the
// start.
WriteOutcome WriteFluxOnto(const HeadPlace& place, const std::vector<uint64_t>& transitions,
                           bool bCue, bool bTerminate) {
    const Rotation& rotation = *place.pRotation;
    double dStart = place.dStartAngle;
    double dTime = place.dClock;
    if (bCue) {
        dTime += (REVOLUTION_SECONDS - dStart) / rotation.Rate(dTime);
        dStart = 0;
    }
    std::vector<double> positions;
    double dPosition = dStart;
    uint64_t nLastTick = 0;
    // Ticks {100, 200, 300} write transitions at 100 and 200 only. Comparing i + 1 keeps an empty
    // list from wrapping size() - 1.
    for (std::size_t i = 0; i + 1 < transitions.size(); ++i) {
        double dDelta = static_cast<double>(transitions[i] - nLastTick) / place.dSampleHz;
        double dNext = dPosition + dDelta * rotation.Rate(dTime);
        // The transition that would reach the index is dropped and the write ends exactly there.
        // Without bTerminate, positions run on past one revolution and Medium::Write wraps them.
        if (bTerminate && dNext >= REVOLUTION_SECONDS) {
            dTime += (REVOLUTION_SECONDS - dPosition) / rotation.Rate(dTime);
            dPosition = REVOLUTION_SECONDS;
            break;
        }
        dTime += dDelta;
        dPosition = dNext;
        nLastTick = transitions[i];
        positions.push_back(dPosition);
    }
    place.pMedium->Write(place.nCylinder, place.nHead, dStart, dPosition, positions);
    // The seconds include the wait for the index, the revolutions only what was written.
    return {.dSeconds = dTime - place.dClock,
            .dRevolutions = (dPosition - dStart) / REVOLUTION_SECONDS,
            .dEndPosition = dPosition};
}

} // namespace gwemu
