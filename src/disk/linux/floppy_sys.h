// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The system calls the Linux floppy layer makes, gathered in one table so
// that its tests can put a fake drive in place of the kernel's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace floppy {

struct SystemCalls {
    int (*open)(const char* strPath, int nFlags);
    int (*close)(int fdDevice);
    int (*fstat)(int fdDevice, struct stat* pStat);
    int (*ioctl)(int fdDevice, unsigned long nRequest, void* pArgument);
    ssize_t (*pread)(int fdDevice, void* pBuffer, size_t nBytes, off_t nOffset);
    ssize_t (*pwrite)(int fdDevice, const void* pBuffer, size_t nBytes, off_t nOffset);
    int (*clock_gettime)(clockid_t nClock, struct timespec* pTime);
    int (*stat)(const char* strPath, struct stat* pStat);
};

// The calls in use; the real ones unless a test replaced them.
extern const SystemCalls* pSystem;

} // namespace floppy
