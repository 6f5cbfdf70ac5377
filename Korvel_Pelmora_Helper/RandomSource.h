// Uniform random values at 53-bit resolution, as the timers' random delays and
// spreads draw them.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace pelmorahelper {

inline constexpr std::uint64_t kRandomResolution = std::uint64_t{1} << 53;

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // An integer uniform over 0 ... 2^53, both ends included.
    virtual std::uint64_t draw() = 0;

    // The process's source, seeded from the system's entropy. Thread-safe.
    static RandomSource& shared();
};

// A pseudo-random source from a seed: the same seed gives the same draws.
// Thread-safe.
class SeededRandomSource final : public RandomSource {
public:
    explicit SeededRandomSource(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t draw() override;

private:
    std::mutex mutex_;
    std::mt19937_64 engine_;
    std::uniform_int_distribution<std::uint64_t> distribution_{0, kRandomResolution};
};

// A value uniform over [a, b] from one draw r: b when r is 2^53, otherwise
// a + (b - a) * r / 2^53.
double randomIn(RandomSource& source, double a, double b);

}  // namespace pelmorahelper
