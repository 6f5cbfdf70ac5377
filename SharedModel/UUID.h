// Fresh random identifiers in the usual text form, for reasons and request keys.
#pragma once

#include <string>

namespace sharedmodel {

// A random (version 4) UUID as 36 upper-case characters,
// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX". Any thread.
std::string makeUUIDString();

}  // namespace sharedmodel
