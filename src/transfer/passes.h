// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The two transfer passes: the whole disk between the drive opened for the
// run and the image buffer, one sector per request, in the visiting order,
// with retries, status-line messages and prompts. Each returns the map's top row; a pass
// that cannot go on raises a Failure with its stop message two rows below the
// map.
#pragma once

#include "disk/disk.h"
#include "transfer/order.h"

int ReadSAMDisk(const SkipSettings& settings, disk::Drive& drive, unsigned char* pImage);
int WriteSAMDisk(const SkipSettings& settings, disk::Drive& drive, unsigned char* pImage);
