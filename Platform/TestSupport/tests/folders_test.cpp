// The private folders of a test program: HOME and every XDG folder in one fresh
// private folder while the object lives, the previous values back after it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Platform/TestSupport/PrivateRuntime.h"

namespace {

using platform::testsupport::PrivateFolders;

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(PrivateFolders, PointsEveryFolderIntoItsOwnPrivateFolderAndPutsThePreviousValuesBack) {
    ::setenv("XDG_CACHE_HOME", "/before/cache", 1);
    ::unsetenv("XDG_STATE_HOME");
    std::map<std::string, std::optional<std::string>> before;
    for (const char* name : PrivateFolders::kVariables) before[name] = variable(name);

    std::filesystem::path root;
    {
        PrivateFolders one("folders-one");
        root = one.dir.path();
        struct stat rootInfo {};
        ASSERT_EQ(::stat(root.c_str(), &rootInfo), 0);
        EXPECT_EQ(rootInfo.st_mode & 0777, 0700u);
        for (const char* name : PrivateFolders::kVariables) {
            SCOPED_TRACE(name);
            auto value = variable(name);
            ASSERT_TRUE(value);
            EXPECT_EQ(std::filesystem::path(*value), root / name);
            struct stat info {};
            ASSERT_EQ(::stat(value->c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        }
        // A second program's folders (another object here) are others.
        PrivateFolders two("folders-two");
        EXPECT_NE(two.dir.path(), root);
        EXPECT_EQ(variable("HOME"), (two.dir.path() / "HOME").string());
    }
    for (const char* name : PrivateFolders::kVariables) EXPECT_EQ(variable(name), before[name]) << name;
    EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
