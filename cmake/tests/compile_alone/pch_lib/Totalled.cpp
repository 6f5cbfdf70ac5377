/*
 * Sums the values as int; an empty vector gives 0.
 */
#include <numeric>
#include <vector>

namespace pch_batched {
int totalled(const std::vector<int>& values) { return std::accumulate(values.begin(), values.end(), 0); }
}  // namespace pch_batched
