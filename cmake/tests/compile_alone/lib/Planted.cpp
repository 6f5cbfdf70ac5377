// Declares nothing of its own and includes nothing: neighbour() and std::string
// come from Neighbour.cpp, the file before it in its batch.
namespace batched {
std::string planted() { return neighbour() + " and planted"; }
}  // namespace batched
