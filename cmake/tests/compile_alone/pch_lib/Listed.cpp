/*
 * Returns the vector {1, 2}, with <vector> included here directly.
 */
#include <vector>

namespace pch_batched {
std::vector<int> listed() { return {1, 2}; }
}  // namespace pch_batched
