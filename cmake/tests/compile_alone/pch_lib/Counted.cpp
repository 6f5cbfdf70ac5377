// Uses std::vector and includes nothing: the precompiled headers, which the
// compiler includes before each file of the library, lend it <vector>.
namespace pch_batched {
int counted() { return static_cast<int>(std::vector<int>{1, 2, 3}.size()); }
}  // namespace pch_batched
