// A private runtime folder for tests: points XDG_RUNTIME_DIR at a fresh folder
// while it lives, and puts the previous value back when it ends. PrivateFolders
// does the same for every folder a process keeps things in (HOME and the XDG
// folders), for test programs (the GUI ones above all: Qt and the web engine keep
// caches, profiles and locks there) that run side by side with others.
//
// Not thread-safe (they change the process environment): one test thread owns
// them, made before any other thread starts.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "Platform/TestSupport/ChildProcess.h"

namespace platform::testsupport {

struct PrivateRuntime {
    explicit PrivateRuntime(const std::string& prefix = "korvel-runtime") : dir(prefix) {
        if (const char* p = std::getenv("XDG_RUNTIME_DIR")) previous = p;
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    }
    ~PrivateRuntime() {
        if (previous.empty()) ::unsetenv("XDG_RUNTIME_DIR");
        else ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
    }
    PrivateRuntime(const PrivateRuntime&) = delete;
    PrivateRuntime& operator=(const PrivateRuntime&) = delete;

    TempDirectory dir;
    std::string previous;
};

struct PrivateFolders {
    // The variables pointed into the private folder, each at a subfolder of its name.
    static constexpr const char* kVariables[] = {"HOME",           "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                                 "XDG_STATE_HOME", "XDG_DATA_HOME",   "XDG_CACHE_HOME"};

    explicit PrivateFolders(const std::string& prefix = "korvel-folders") : dir(prefix) {
        for (const char* name : kVariables) {
            if (const char* p = std::getenv(name)) previous[name] = p;
            const auto folder = dir.path() / name;
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
            ::setenv(name, folder.c_str(), 1);
        }
    }
    ~PrivateFolders() {
        for (const char* name : kVariables) {
            auto it = previous.find(name);
            if (it == previous.end()) ::unsetenv(name);
            else ::setenv(name, it->second.c_str(), 1);
        }
    }
    PrivateFolders(const PrivateFolders&) = delete;
    PrivateFolders& operator=(const PrivateFolders&) = delete;

    TempDirectory dir;
    std::map<std::string, std::string> previous;
};

}  // namespace platform::testsupport
