/*
 * Draws integers under a lock, because each draw changes the engine's state, and scales them into
 * a caller's range; the shared source is built on first use and kept from then on.
 */
#include "Korvel_Pelmora_Helper/RandomSource.h"

namespace pelmorahelper {

std::uint64_t SeededRandomSource::draw() {
    std::lock_guard lock(mutex_);
    return distribution_(engine_);
}

RandomSource& RandomSource::shared() {
    static SeededRandomSource* source = [] {
        std::random_device device;
        std::uint64_t seed = (std::uint64_t{device()} << 32) ^ device();
        return new SeededRandomSource(seed);
    }();
    return *source;
}

double randomIn(RandomSource& source, double a, double b) {
    const std::uint64_t r = source.draw();
    // Returns b itself, so rounding in the formula cannot miss the upper end.
    if (r >= kRandomResolution) return b;
    return a + (b - a) * static_cast<double>(r) / static_cast<double>(kRandomResolution);
}

}  // namespace pelmorahelper
