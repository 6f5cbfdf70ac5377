/*
 * Checks the file helpers against real files, links, a FIFO and a socket in a temporary folder,
 * and the bounded JSON parser against generated nesting and malformed text. The fixture makes a
 * new folder for each test and removes it afterwards, so tests share nothing on disk. Tables of
 * cases run through one loop, with SCOPED_TRACE naming the case that failed. The nesting helpers
 * build text of a known depth, and depthOf measures the parsed value so the two can be compared.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Files/BoundedJson.h"
#include "Platform/Files/RegularFile.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Short: a socket's path must fit sockaddr_un.
        std::string templ = "/tmp/files-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& content) {
        auto path = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is used.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path fifo() {
        auto path = dir_ / "fifo";
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }
    fs::path boundSocket() {
        auto path = dir_ / "socket";
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed address and the length less one keep the path NUL-terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(socket_, 1), 0);
        return path;
    }
    // Runs after TearDown, so the folder goes first and the listening socket is closed last; -1
    // means none was made.
    ~FilesTest() override {
        if (socket_ >= 0) ::close(socket_);
    }

    fs::path dir_;
    int socket_ = -1;
};

TEST_F(FilesTest, OnlyARegularFileIsOpenedAndNothingElseHoldsTheCaller) {
    const auto regular = write("file", "contents");
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(regular, dir_ / "link");
    struct Case {
        const char* name;
        fs::path path;
        OpenOptions options;
        std::error_code expected;  // none: opened
    };
    // "contents" is 8 bytes long, so a bound of 8 just admits it and 7 just refuses it.
    const Case cases[] = {
        {"regular file", regular, {}, {}},
        {"within its bound", regular, {8, Links::follow}, {}},
        {"over its bound", regular, {7, Links::follow}, FileError::tooLarge},
        {"link followed", dir_ / "link", {}, {}},
        {"link refused", dir_ / "link", {std::nullopt, Links::refuse}, FileError::symbolicLink},
        {"FIFO without a writer", fifo(), {}, FileError::notRegularFile},
        {"socket", boundSocket(), {}, FileError::notRegularFile},
        {"folder", dir_ / "folder", {}, FileError::notRegularFile},
        {"/dev/null", "/dev/null", {}, FileError::notRegularFile},
        {"missing", dir_ / "missing", {}, std::error_code(ENOENT, std::generic_category())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as an unrelated error, so the cases that succeed also prove that the call clears
        // it.
        std::error_code error = std::make_error_code(std::errc::interrupted);
        struct stat info {};
        FileDescriptor fd = openRegularFile(c.path, error, c.options, &info);
        EXPECT_EQ(error, c.expected) << error.message();
        EXPECT_EQ(static_cast<bool>(fd), !c.expected);
        if (fd) {
            // Handed back for ordinary (blocking) reads.
            EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_size, 8);
        }
    }
    EXPECT_EQ(std::error_code(FileError::notRegularFile).message(), "not a regular file");
}

TEST_F(FilesTest, ReadsAWholeFileWithinItsBound) {
    // Larger than the 16384-byte read buffer, so the contents have to be put together from more
    // than one read.
    const auto file = write("file", std::string(20000, 'x'));
    std::string text;
    std::error_code error;
    ASSERT_TRUE(readRegularFile(file, 20000, text, error)) << error.message();
    EXPECT_EQ(text, std::string(20000, 'x'));
    std::vector<std::uint8_t> bytes;
    // One byte over the bound: the size check at opening refuses it, and the output stays empty.
    EXPECT_FALSE(readRegularFile(file, 19999, bytes, error));
    EXPECT_EQ(error, FileError::tooLarge);
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(readRegularFile(fifo(), 100, text, error));
    EXPECT_EQ(error, FileError::notRegularFile);
}

// `[[...]]` nested `depth` deep around a number (0: the bare number).
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }
// `{"a":{"a":...}}` nested `depth` deep.
std::string nestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "null";
    return text + std::string(depth, '}');
}

std::size_t depthOf(const nlohmann::json& value) {
    std::size_t depth = 0;
    // Follows the first element down; an empty array or object ends the walk uncounted, so `[[1]]`
    // gives 2 and `[]` gives 0.
    for (const nlohmann::json* v = &value; v->is_structured() && !v->empty(); v = &*v->begin()) ++depth;
    return depth;
}

TEST(BoundedJsonTest, DocumentsDeeperThanTheLimitAreRefusedWhileParsed) {
    struct Case {
        std::size_t depth;
        bool accepted;
    };
    // The default limit lies between 64, accepted, and 65, refused; depth 0 is a bare `1` or
    // `null`.
    for (const auto& c :
         {Case{0, true}, Case{1, true}, Case{63, true}, Case{64, true}, Case{65, false}, Case{100000, false}}) {
        SCOPED_TRACE(c.depth);
        for (const auto& text : {nestedArrays(c.depth), nestedObjects(c.depth)}) {
            const auto value = parseJsonWithin(text);
            EXPECT_EQ(!value.is_discarded(), c.accepted);
            if (c.accepted) {
                EXPECT_EQ(depthOf(value), c.depth);
                // A value accepted can be copied and dumped as it was read.
                const nlohmann::json copy = value;
                // Parsing again without a limit gives the reference text; only accepted depths, at
                // most 64, get here.
                EXPECT_EQ(copy.dump(), nlohmann::json::parse(text).dump());
            }
        }
    }
    // The limit is the caller's; the ordered flavour parses the same way.
    EXPECT_TRUE(parseJsonWithin(nestedArrays(3), 3).is_array());
    EXPECT_TRUE(parseJsonWithin(nestedArrays(4), 3).is_discarded());
    // Here `b` stays before `a`; plain nlohmann::json would sort the keys.
    const auto ordered = parseJsonWithin<nlohmann::ordered_json>(R"({"b":1,"a":[2]})");
    EXPECT_EQ(ordered.dump(), R"({"b":1,"a":[2]})");
}

TEST(BoundedJsonTest, TextThatIsNotOneJsonDocumentIsDiscarded) {
    // Besides broken syntax, the list has empty text, a comment, and a complete document followed
    // by more text.
    for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "// c\n{}", "[1]]", "nul"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parseJsonWithin(text).is_discarded());
    }
    EXPECT_EQ(parseJsonWithin(R"( {"a": [1, 2.5, "x", true, null]} )"),
              nlohmann::json::parse(R"({"a": [1, 2.5, "x", true, null]})"));
}

}  // namespace
}  // namespace platform::files
