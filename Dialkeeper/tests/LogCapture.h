// Captures the lines of the shared logger (the text after "[scope 0] " or
// "[scope 1] ").
#pragma once

#include "Platform/TestSupport/LogTap.h"

namespace dialkeeper::testing {

using LogCapture = platform::testsupport::ScopeLines;

}  // namespace dialkeeper::testing
