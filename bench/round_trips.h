// Timing of repeated round trips for the plain-program benchmarks: a few warm-up
// rounds, then rounds for a fixed time, reported as median, mean and 90th
// percentile. The figures pass between processes as one text line.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct RoundTrips {
    std::size_t count = 0;
    double medianUs = 0;
    double meanUs = 0;
    double p90Us = 0;

    // "round-trips COUNT MEDIAN MEAN P90" (microseconds).
    std::string line() const {
        char text[128];
        std::snprintf(text, sizeof text, "round-trips %zu %.3f %.3f %.3f", count, medianUs, meanUs, p90Us);
        return text;
    }
    static std::optional<RoundTrips> fromLine(const std::string& line) {
        RoundTrips r;
        if (std::sscanf(line.c_str(), "round-trips %zu %lf %lf %lf", &r.count, &r.medianUs, &r.meanUs, &r.p90Us) != 4 ||
            r.count == 0)
            return std::nullopt;
        return r;
    }
};

// The figures of timed round trips (microseconds each, at least one).
inline RoundTrips summarize(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    RoundTrips r;
    r.count = us.size();
    r.medianUs = us[us.size() / 2];
    double sum = 0;
    for (double u : us) sum += u;
    r.meanUs = sum / static_cast<double>(us.size());
    r.p90Us = us[std::min(us.size() - 1, us.size() * 9 / 10)];
    return r;
}

// Runs `once` (true: the round trip succeeded) `warmUp` times, then as often as
// fits in `duration`. Nothing is counted when a round trip fails.
template <class Once>
std::optional<RoundTrips> timeRoundTrips(Once&& once, std::chrono::duration<double> duration, int warmUp = 20) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < warmUp; ++i)
        if (!once()) return std::nullopt;
    std::vector<double> us;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
    do {
        const auto start = Clock::now();
        if (!once()) return std::nullopt;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    } while (Clock::now() < end);
    return summarize(std::move(us));
}

// Runs `once` `warmUp` times, then `count` times timed: one short round of an
// interleaved measurement.
template <class Once>
std::optional<RoundTrips> timeCount(Once&& once, std::size_t count, int warmUp = 2) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < warmUp; ++i)
        if (!once()) return std::nullopt;
    std::vector<double> us;
    us.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!once()) return std::nullopt;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (us.empty()) return std::nullopt;
    return summarize(std::move(us));
}

// The median and the range of per-round values.
struct Spread {
    double median = 0, low = 0, high = 0;
    std::size_t rounds = 0;
    static Spread of(std::vector<double> values) {
        Spread s;
        if (values.empty()) return s;
        std::sort(values.begin(), values.end());
        s.rounds = values.size();
        s.low = values.front();
        s.high = values.back();
        const std::size_t n = values.size();
        s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
        return s;
    }
};

}  // namespace bench
