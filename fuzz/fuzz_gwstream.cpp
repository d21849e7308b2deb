// Fuzz target: the Greaseweazle flux-stream decoder on any bytes, as a
// device might send them. Checked: the decoder reads nothing outside the
// input (the sanitizers); a stream it takes whole has index pulses in order,
// and its intervals, encoded again, decode to the same intervals.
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
    mfm::Flux flux;
    if (!gw::DecodeStream(std::span<const uint8_t>(pData, nSize), &flux)) {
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
