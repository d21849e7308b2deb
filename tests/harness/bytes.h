// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The bytes that the tests and the benchmarks check a run by: a file's, and
// the disk of a simulated drive with no image. Free of GoogleTest, so that
// the benchmarks link it too (files.h includes this header for the tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

// A file's bytes (empty when it cannot be read).
std::string ReadFile(const std::string& path);

// The disk of a simulated drive (or of the Greaseweazle emulator) with no
// image: every sector holds its name, "T07 H1 S03 " repeated, so that a
// sector in the wrong place shows.
const std::string& NamedDisk();
// One sector of that disk (its sectors count from 1), as a decoder gives it.
std::vector<uint8_t> NamedSector(int cylinder, int head, int sector);

} // namespace harness
