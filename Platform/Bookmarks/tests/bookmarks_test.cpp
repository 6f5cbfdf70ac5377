/*
 * Tests bookmarks against real files in a temporary folder that lives for one test, and the token
 * encoding on bytes alone. The file tests create a bookmark from a path, then rename, replace or
 * remove the file, and look at what resolving and starting access make of it. Failures are
 * compared by the error code carried in the thrown exception, while malformed token bytes are
 * expected to decode to nothing.
 */
#include "Platform/Bookmarks/Bookmarks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/Archive/Error.h"

namespace platform::bookmarks {
namespace {

namespace fs = std::filesystem;

class BookmarksTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "bookmarks-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the string holds the folder's real name only after
        // this call and is copied into dir_ afterwards.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        auto path = dir_ / name;
        // The stream is a temporary that closes at the end of this statement, so the content is in
        // the file before the path is returned.
        std::ofstream(path) << content;
        return path.string();
    }

    // Runs f and turns the archive exception it throws into the enum the tests compare. An
    // exception of another type is not caught here and fails the test by itself.
    template <class F>
    BookmarkError thrownError(F f) {
        try {
            f();
        } catch (const archive::ErrorException& e) {
            EXPECT_EQ(e.error().domain, "Platform.BookmarkError");
            return static_cast<BookmarkError>(e.error().code);
        }
        // Reached only when f returned normally. The failure is recorded here, so the value
        // returned below merely satisfies the signature and cannot make the test pass.
        ADD_FAILURE() << "nothing thrown";
        return BookmarkError::invalidPath;
    }

    fs::path dir_;
};

TEST_F(BookmarksTest, ResolvesToTheSameFile) {
    auto path = write("fw.bin", "firmware");
    auto data = createBookmark(path);
    auto resolved = resolveBookmark(data);
    EXPECT_EQ(resolved.path, path);
    EXPECT_FALSE(resolved.isStale);
    EXPECT_TRUE(startAccessing(resolved));
    EXPECT_TRUE(startAccessing(resolved));
    // Accesses are counted by path: two starts give 2, the two stops that match them give 0, and
    // the third stop must leave 0 rather than -1.
    EXPECT_EQ(accessCount(path), 2);
    stopAccessing(path);
    stopAccessing(path);
    stopAccessing(path);  // one too many is harmless
    EXPECT_EQ(accessCount(path), 0);
}

TEST_F(BookmarksTest, RelativePathsAreMadeAbsolute) {
    auto path = write("rel.bin", "x");
    auto cwd = fs::current_path();
    fs::current_path(dir_);
    auto data = createBookmark("rel.bin");
    // The old working directory is back before resolving, so the path can only match if it was
    // made absolute when the bookmark was created.
    fs::current_path(cwd);
    EXPECT_EQ(resolveBookmark(data).path, path);
}

TEST_F(BookmarksTest, ReplacedFileIsStale) {
    auto path = write("fw.bin", "old");
    auto data = createBookmark(path);
    auto other = write("new.bin", "new");
    // Both files exist at once before the rename, which guarantees different inodes; removing the
    // old file first could let the new one reuse its number.
    fs::rename(other, path);  // same path, another inode
    auto resolved = resolveBookmark(data);
    EXPECT_EQ(resolved.path, path);
    EXPECT_TRUE(resolved.isStale);
    EXPECT_FALSE(startAccessing(resolved));
}

TEST_F(BookmarksTest, StartingAccessChecksTheFileAgain) {
    auto path = write("fw.bin", "old");
    auto resolved = resolveBookmark(createBookmark(path));
    ASSERT_FALSE(resolved.isStale);
    // The resolution still says the file is not stale, so only a fresh look at the file in
    // startAccessing can refuse it.
    fs::rename(write("new.bin", "new"), path);  // replaced after resolution
    EXPECT_FALSE(startAccessing(resolved));
    fs::remove(path);
    EXPECT_FALSE(startAccessing(resolved));
    // Neither refused start may leave a count behind.
    EXPECT_EQ(accessCount(path), 0);
}

TEST_F(BookmarksTest, Failures) {
    EXPECT_EQ(thrownError([&] { createBookmark(""); }), BookmarkError::invalidPath);
    EXPECT_EQ(thrownError([&] { createBookmark((dir_ / "missing").string()); }), BookmarkError::fileNotFound);
    auto path = write("fw.bin", "x");
    auto data = createBookmark(path);
    fs::remove(path);
    EXPECT_EQ(thrownError([&] { resolveBookmark(data); }), BookmarkError::fileNotFound);
    EXPECT_EQ(thrownError([&] { resolveBookmark(std::vector<uint8_t>{1, 2, 3}); }), BookmarkError::malformedData);
}

// A file gone since it was chosen is said as such, with the system's reason, in
// the words a client shows.
TEST_F(BookmarksTest, AFileGoneSinceItWasChosenIsDescribed) {
    auto path = write("fw.bin", "x");
    auto data = createBookmark(path);
    fs::remove(path);
    try {
        resolveBookmark(data);
        FAIL() << "a bookmark of a removed file resolved";
    } catch (const platform::archive::ErrorException& e) {
        const auto& info = e.error().userInfo;
        ASSERT_TRUE(info.count("description"));
        EXPECT_EQ(info.at("description"),
                  platform::archive::Value("The file " + path + " cannot be found (No such file or directory)"));
    }
}

TEST(BookmarkToken, RoundTripAndMalformedBytes) {
    // The path has a space and a non-ASCII letter, and the first number has eight different bytes,
    // so a lost or swapped byte would show.
    BookmarkToken token{"/tmp/a b/ü.bin", 0x0102030405060708ull, 42};
    auto bytes = encodeBookmark(token);
    EXPECT_EQ(decodeBookmark(bytes), token);

    // Edits a copy, so each case below starts from the valid encoding and differs from it in one
    // respect.
    auto changed = [&](auto edit) {
        auto b = bytes;
        edit(b);
        return decodeBookmark(b);
    };
    EXPECT_EQ(changed([](auto& b) { b[0] = 'X'; }), std::nullopt);        // magic
    EXPECT_EQ(changed([](auto& b) { b.pop_back(); }), std::nullopt);      // shorter than declared
    EXPECT_EQ(changed([](auto& b) { b.push_back('x'); }), std::nullopt);  // longer than declared
    // The path starts at byte 24, so this overwrites its leading slash; byte 26 below is the 'm'
    // of "/tmp".
    EXPECT_EQ(changed([](auto& b) { b[24] = 'r'; }), std::nullopt);       // relative path
    EXPECT_EQ(changed([](auto& b) { b[26] = '\0'; }), std::nullopt);      // NUL inside
    EXPECT_EQ(changed([](auto& b) { b[23] = 0xFF; }), std::nullopt);      // huge length
    EXPECT_EQ(decodeBookmark({}), std::nullopt);
    // An empty path can be encoded, but decoding refuses it.
    EXPECT_EQ(decodeBookmark(encodeBookmark(BookmarkToken{"", 1, 1})), std::nullopt);
}

}  // namespace
}  // namespace platform::bookmarks
