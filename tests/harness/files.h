// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The tests' files: a scratch directory, a file's bytes (read in bytes.h,
// which this header includes), and the environment that puts a simulated
// drive behind the drive letters. The unit tests and the end-to-end tests
// share these (pty.h includes this header).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/bytes.h"

namespace harness {

// A fresh empty directory under the test temporary directory, removed with
// its files when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return strPath; }
    std::string operator/(std::string_view name) const { return strPath + "/" + std::string(name); }
    // The names in the directory, sorted.
    std::vector<std::string> Names() const;

  private:
    std::string strPath;
};

// For a death test: its child ends without running its destructors, so the
// scratch directories it makes go under this one (TMPDIR names it for as long
// as the object lives), which this process removes whatever the outcome.
class ChildrenTempDir {
  public:
    ChildrenTempDir();
    ~ChildrenTempDir();
    ChildrenTempDir(const ChildrenTempDir&) = delete;
    ChildrenTempDir& operator=(const ChildrenTempDir&) = delete;

  private:
    TempDir dir;
    bool bHadTmpdir = false;
    std::string strSavedTmpdir;
};

// Creates or replaces a file with the bytes; fails the test when it cannot.
void WriteFile(const std::string& path, std::string_view bytes);

// The environment entries that make drives A: and B: simulated drives set
// up by the file at setUpPath: {"TOLVEX_DRIVE_A=sim:PATH", "TOLVEX_DRIVE_B=..."}.
std::vector<std::string> SimulatedDrives(const std::string& setUpPath);

} // namespace harness
