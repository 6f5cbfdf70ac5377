/*
 * Declares neighbour() and brings in std::string for the files that include it.
 */
#pragma once

#include <string>

namespace batched {
std::string neighbour();
}
