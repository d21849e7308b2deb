// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Fuzz target: the sector map's reader on any text. Checked: a text is
// either refused with a reason, or read into a map that, written and read
// again, gives the same text once more; every record the reader makes is a
// state a pass makes. Nothing is read outside the input (the sanitizers).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image/mapfile.h"

namespace {

void Check(bool bHolds) {
    if (!bHolds) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string_view strText(reinterpret_cast<const char*>(pData), nSize);
    image::SectorMapFile map;
    std::string strReason;
    if (!image::ParseSectorMap(strText, &map, &strReason)) {
        Check(!strReason.empty());
        return 0;
    }
    for (const image::SectorRecord& record : map.records) {
        Check(record.fState != image::SectorState::Good ||
              (record.nRun >= 1 && record.nRun <= map.runs.size()));
        Check(record.fState != image::SectorState::Failed || record.nTries >= 1);
    }
    const std::string strWritten = image::FormatSectorMap(map);
    image::SectorMapFile back;
    Check(image::ParseSectorMap(strWritten, &back, &strReason));
    Check(image::FormatSectorMap(back) == strWritten);
    return 0;
}
