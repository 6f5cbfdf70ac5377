/*
 * Returns the fixed text that planted() and standalone() build on.
 */
#include "Neighbour.h"

namespace batched {
std::string neighbour() { return "neighbour"; }
}  // namespace batched
