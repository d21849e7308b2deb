// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A limit on the size of the files the process writes, as a full disk
// would set it, for the image file's tests.
#pragma once

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

// The file size limit for as long as the object lives; a write beyond it
// fails with EFBIG instead of raising SIGXFSZ.
namespace harness {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t nBytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        pfnSavedHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit{std::min(nBytes, saved.rlim_max), saved.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, pfnSavedHandler);
    }

  private:
    rlimit saved{};
    sighandler_t pfnSavedHandler = SIG_DFL;
};

} // namespace harness
