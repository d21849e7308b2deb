// The two transfer passes: the whole disk between the floppy drive and the
// image buffer, one sector per request, in the visiting order, with retries,
// status-line messages and prompts. Each returns the map's top row; a pass
// that cannot go on raises a Failure with its stop message two rows below the
// map.
#pragma once

#include <cstdint>

#include "transfer/order.h"

int ReadSAMDisk(const SkipSettings& settings, uint32_t nSAMDrive, unsigned char* pImage);
int WriteSAMDisk(const SkipSettings& settings, uint32_t nSAMDrive, unsigned char* pImage);
