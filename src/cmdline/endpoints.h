// Deciding from the two names which one is the floppy drive and which the
// image file, and so the direction of the copy.
#pragma once

#include <cstdint>

constexpr int32_t DIRECTION_UNKNOWN = 0;
constexpr int32_t DIRECTION_DISK_TO_FILE = 1;
constexpr int32_t DIRECTION_FILE_TO_DISK = 2;

extern int32_t fTransferDirection;
extern int32_t nSAMDrive;
extern int32_t nWorkingDrive;

// Returns only when the direction, the drive and the open image file are
// settled; otherwise ends the program with status 1.
void ValidateParameters();
