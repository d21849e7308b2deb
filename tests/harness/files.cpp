// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "harness/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace harness {

// Gives tests directories that are removed again, and the files and environment entries to run a
// program on. ChildrenTempDir builds on TempDir: its member directory is made under the old TMPDIR
// before the constructor body points TMPDIR at it, and is removed after the destructor body has
// put the old value back.
TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvex-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    }
    strPath = tmpl;
}

TempDir::~TempDir() {
    // The error code keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(strPath, ec);
}

ChildrenTempDir::ChildrenTempDir() {
    const char* strOld = getenv("TMPDIR");
    // An unset TMPDIR and an empty one are told apart, so either comes back as it was.
    bHadTmpdir = strOld != nullptr;
    strSavedTmpdir = bHadTmpdir ? strOld : "";
    setenv("TMPDIR", dir.Path().c_str(), 1);
}

ChildrenTempDir::~ChildrenTempDir() {
    if (bHadTmpdir) {
        setenv("TMPDIR", strSavedTmpdir.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

std::vector<std::string> TempDir::Names() const {
    std::vector<std::string> names;
    std::error_code e;
    for (const auto& entry : std::filesystem::directory_iterator(strPath, e)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so a late write error shows in the test of f.
    f.close();
    if (!f) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::vector<std::string> SimulatedDrives(const std::string& setUpPath) {
    return {"TOLVEX_DRIVE_A=sim:" + setUpPath, "TOLVEX_DRIVE_B=sim:" + setUpPath};
}

} // namespace harness
