// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// TMPDIR for as long as the object lives, for the image file's tests: where
// the copy of an image that is written in place goes.
#pragma once

#include <cstdlib>
#include <string>

namespace harness {

class ScopedTemporaryDirectory {
  public:
    explicit ScopedTemporaryDirectory(const std::string& strPath) {
        const char* strOld = getenv("TMPDIR");
        bHad = strOld != nullptr;
        strSaved = bHad ? strOld : "";
        setenv("TMPDIR", strPath.c_str(), 1);
    }
    ~ScopedTemporaryDirectory() {
        if (bHad) {
            setenv("TMPDIR", strSaved.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

  private:
    bool bHad = false;
    std::string strSaved;
};

} // namespace harness
