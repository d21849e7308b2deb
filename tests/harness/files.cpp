// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "harness/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace harness {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvex-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::Names() const {
    std::vector<std::string> names;
    std::error_code e;
    for (const auto& entry : std::filesystem::directory_iterator(path_, e)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::vector<std::string> SimulatedDrives(const std::string& setUpPath) {
    return {"TOLVEX_DRIVE_A=sim:" + setUpPath, "TOLVEX_DRIVE_B=sim:" + setUpPath};
}

const std::string& NamedDisk() {
    static const std::string strDisk = [] {
        constexpr std::size_t nSectorBytes = 512;
        std::string d(1600 * nSectorBytes, '\0');
        for (std::size_t n = 0; n < 1600; ++n) {
            char strName[16];
            snprintf(strName, sizeof strName, "T%02zu H%zu S%02zu ", n / 20, n / 10 % 2,
                     n % 10 + 1);
            for (std::size_t i = 0; i < nSectorBytes; ++i) {
                d[n * nSectorBytes + i] = strName[i % 11];
            }
        }
        return d;
    }();
    return strDisk;
}

std::vector<uint8_t> NamedSector(int cylinder, int head, int sector) {
    constexpr std::size_t nSectorBytes = 512;
    std::size_t nAt =
        (static_cast<std::size_t>(cylinder * 2 + head) * 10 + sector - 1) * nSectorBytes;
    const std::string& disk = NamedDisk();
    return std::vector<uint8_t>(disk.begin() + nAt, disk.begin() + nAt + nSectorBytes);
}

} // namespace harness
