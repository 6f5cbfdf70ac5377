// A private runtime folder for tests: points XDG_RUNTIME_DIR at a fresh folder
// while it lives, and puts the previous value back when it ends.
//
// Not thread-safe (it changes the process environment): one test thread owns it.
#pragma once

#include <stdlib.h>

#include <string>

#include "Platform/TestSupport/ChildProcess.h"

namespace platform::testsupport {

struct PrivateRuntime {
    explicit PrivateRuntime(const std::string& prefix = "korvel-runtime") : dir(prefix) {
        if (const char* p = std::getenv("XDG_RUNTIME_DIR")) previous = p;
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    }
    ~PrivateRuntime() {
        if (previous.empty())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
    }
    PrivateRuntime(const PrivateRuntime&) = delete;
    PrivateRuntime& operator=(const PrivateRuntime&) = delete;

    TempDirectory dir;
    std::string previous;
};

} // namespace platform::testsupport
