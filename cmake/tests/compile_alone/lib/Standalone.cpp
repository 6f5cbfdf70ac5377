/*
 * Extends neighbour()'s text, with its own includes for everything it uses.
 */
#include <string>

#include "Neighbour.h"

namespace batched {
std::string standalone() { return neighbour() + " alone"; }
}  // namespace batched
