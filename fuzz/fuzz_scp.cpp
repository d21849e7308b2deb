// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Fuzz target: the SCP parser on any bytes. Checked: a file is either
// refused with a reason or parsed into an image whose bytes, written and
// parsed again, give the same image (the same flags, revolutions and flux)
// and the same bytes once more; a parsed track's flux goes through the
// decoder. Nothing is read outside the input (the sanitizers).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "disk/mfm/mfm.h"
#include "disk/scp/scp.h"

namespace {

void Check(bool bHolds) {
    if (!bHolds) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    std::span<const uint8_t> bytes(pData, nSize);
    scp::Image image;
    std::string strReason;
    if (!scp::Parse(bytes, &image, &strReason)) {
        Check(!strReason.empty());
        return 0;
    }
    std::vector<uint8_t> written = scp::Serialise(image);
    scp::Image back;
    Check(scp::Parse(written, &back, &strReason));
    Check(back.fFlags == (image.fFlags & ~scp::FLAG_FOOTER));
    Check(back.nResolution == image.nResolution && back.nHeads == image.nHeads);
    for (int nTrack = 0; nTrack < scp::MAX_TRACKS; ++nTrack) {
        const auto& a = image.tracks[nTrack].revolutions;
        const auto& b = back.tracks[nTrack].revolutions;
        Check(a.size() == b.size());
        for (std::size_t n = 0; n < a.size(); ++n) {
            Check(a[n].nIndexTicks == b[n].nIndexTicks && a[n].flux == b[n].flux);
        }
    }
    Check(scp::Serialise(back) == written);
    // The first track present, through the decoder.
    for (int nTrack = 0; nTrack < scp::MAX_TRACKS; ++nTrack) {
        if (!image.tracks[nTrack].revolutions.empty()) {
            mfm::Decode(scp::TrackFlux(image, nTrack));
            break;
        }
    }
    return 0;
}
