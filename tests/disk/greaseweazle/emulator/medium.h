// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The disk in an emulated drive: each track side as the flux on the medium,
// and how the drive turns it into a flux stream for a read or takes a
// stream onto it in a write.
//
// Positions around a track are seconds of one revolution at the nominal
// speed (300 rpm: 0 to 0.2), from the index. The rotation speed at a time of
// the virtual clock turns them into time.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "disk/greaseweazle/emulator/emulator.h"

namespace gwemu {

constexpr double REVOLUTION_SECONDS = 0.2; // 300 rpm
constexpr double CELL_SECONDS = 2e-6;      // 250 kbit/s MFM

// The rotation speed over the virtual clock: the set-up's error and drift.
struct Rotation {
    double dError = 0;       // 0.02: 2 % fast
    double dDrift = 0;       // the sine's amplitude, as a fraction
    double dDriftPeriod = 2; // seconds
    double dDriftPhase = 0;  // radians
    // Revolutions per nominal revolution at time dSeconds (1: 300 rpm).
    double Rate(double dSeconds) const;
};

class Medium {
  public:
    // image: the 1,600 sectors in image order.
    Medium(const Config& config, const std::vector<uint8_t>& image, uint32_t nSeed);

    // The transitions of one revolution of a track side, ascending, in
    // [0, REVOLUTION_SECONDS): the faults that differ from pass to pass
    // decided for this pass.
    void Revolution(int nCylinder, int nHead, std::vector<double>* pPositions);
    // Says that a read took positions [dFrom, dTo) of the latest revolution:
    // faults counted per pass count the sectors (ID and data fields) that
    // lay wholly there.
    void Passed(int nCylinder, int nHead, double dFrom, double dTo);
    // A write from dStart to dEnd (dStart in the first revolution, dEnd up
    // to any later one): the transitions at the positions given (ascending,
    // from dStart to dEnd) replace what was there. A write longer than one
    // revolution leaves its last revolution. With no positions, an erase.
    void Write(int nCylinder, int nHead, double dStart, double dEnd,
               const std::vector<double>& positions);

  private:
    // A fault that differs per pass, over a data field's cells.
    struct PassFault {
        const SectorFault* pFault = nullptr;
        std::size_t nFirstCell = 0, nEndCell = 0; // the cells it changes
        std::vector<uint8_t> badCells;            // BadData: the field with a wrong CRC
        double dFieldsStart = 0, dFieldsEnd = 0;  // the ID and data fields, as positions
        long nPasses = 0;                         // passes read so far
        bool bBadThisPass = false;
    };
    struct Side {
        bool bWritten = false;         // the positions hold the flux
        bool bNoise = false;           // unformatted, with noise
        std::vector<uint8_t> cells;    // as formatted, when not written
        std::vector<PassFault> faults; // as formatted, when not written
        std::vector<double> positions; // once written
    };

    Side& SideAt(int nCylinder, int nHead);
    void Format(int nCylinder, int nHead, Side* pSide);
    void MakeWeak(const PassFault& fault, std::vector<uint8_t>* pCells);

    const Config& config;
    const std::vector<uint8_t>& image;
    std::map<int, Side> sides; // by cylinder x 2 + head, made when first used
    std::mt19937 random;
    std::vector<uint8_t> passCells; // the cells of the pass being made
};

} // namespace gwemu
