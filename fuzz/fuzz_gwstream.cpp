// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Fuzz target: the Greaseweazle flux-stream decoder on any bytes, as a
// device might send them. Checked: the decoder reads nothing outside the
// input (the sanitizers); the bytes decoded in pieces, as they come off the
// line, give the flux and the verdict of the bytes decoded whole; a stream
// it takes whole has index pulses in order, and its intervals, encoded
// again, decode to the same intervals.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "disk/greaseweazle/device.h"

namespace {

void Check(bool bHolds) {
    if (!bHolds) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::span<const uint8_t> stream(pData, nSize);
    mfm::Flux flux;
    const bool bWhole = gw::DecodeStream(stream, &flux);
    // In pieces of 1 to 8 bytes, each length taken from the byte before it.
    mfm::Flux pieces;
    gw::StreamDecoder decoder(&pieces);
    for (std::size_t nAt = 0; nAt < nSize;) {
        const std::size_t nPiece =
            std::min<std::size_t>(nSize - nAt, 1 + (nAt > 0 ? stream[nAt - 1] % 8 : 0));
        decoder.Add(stream.subspan(nAt, nPiece));
        nAt += nPiece;
    }
    Check(decoder.IsWhole() == bWhole);
    Check(pieces.intervals == flux.intervals);
    Check(pieces.indexes == flux.indexes);
    if (!bWhole) {
        return 0;
    }
    Check(std::is_sorted(flux.indexes.begin(), flux.indexes.end()));
    Check(std::none_of(flux.intervals.begin(), flux.intervals.end(),
                       [](uint32_t n) { return n == 0; }));
    std::vector<uint8_t> again = gw::EncodeStream(flux.intervals, 0, 0);
    mfm::Flux back;
    Check(gw::DecodeStream(again, &back));
    Check(back.intervals == flux.intervals);
    Check(back.indexes.empty());
    return 0;
}
