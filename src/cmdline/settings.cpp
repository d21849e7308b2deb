#include <cstdint>

#include "cmdline/commands.h"

// The sector-skip settings, at their start values until the command line
// changes them.
int32_t nSectorSkip = 2;
int32_t nTrackInSectorSkip = 2;
int32_t nHeadChangeSectorSkip = 1;
