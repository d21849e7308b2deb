// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "harness/bytes.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace harness {

// Supplies the expected bytes that a run is compared with: a file read whole, or a disk built in
// memory on first use and shared by reference afterwards, from which one sector at a time is
// copied out by cylinder, head and number.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

const std::string& NamedDisk() {
    static const std::string strDisk = [] {
        constexpr std::size_t SECTOR_BYTES = 512;
        std::string d(1600 * SECTOR_BYTES, '\0');
        for (std::size_t n = 0; n < 1600; ++n) {
            char strName[16];
            snprintf(strName, sizeof strName, "T%02zu H%zu S%02zu ", n / 20, n / 10 % 2,
                     n % 10 + 1);
            for (std::size_t i = 0; i < SECTOR_BYTES; ++i) {
                d[n * SECTOR_BYTES + i] = strName[i % 11];
            }
        }
        return d;
    }();
    return strDisk;
}

std::vector<uint8_t> NamedSector(int cylinder, int head, int sector) {
    constexpr std::size_t SECTOR_BYTES = 512;
    // The same order as in NamedDisk: cylinder 7, head 1, sector 3 is 15 * 10 + 3 - 1 = 152, so
    // byte 77824.
    std::size_t nAt =
        (static_cast<std::size_t>(cylinder * 2 + head) * 10 + sector - 1) * SECTOR_BYTES;
    const std::string& disk = NamedDisk();
    return std::vector<uint8_t>(disk.begin() + nAt, disk.begin() + nAt + SECTOR_BYTES);
}

} // namespace harness
