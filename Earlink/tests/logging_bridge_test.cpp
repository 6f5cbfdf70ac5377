/*
 * Checks the "Log" notifications that the logger wrapper and the library callback post: their
 * text, their numeric level, and the cases where nothing is formatted at all. A capture object
 * observes the default notification center, and the tests compare what it gathered with the
 * expected lines. The enabled level and the observers are process-wide state, so tests change them
 * through scoped objects that undo the change on exit. Lower numbers are more severe, from 1 for
 * error and fault up to 5 for trace.
 */
#include "Earlink/Support/LoggerWrapper.h"

#include "Platform/Notifications/NotificationCenter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace earlink;
using platform::notifications::NotificationCenter;
using platform::notifications::ScopedObserver;

namespace {

struct LogLine {
    std::string message;
    std::int64_t level;
    // Lets EXPECT_EQ compare whole vectors, so a missing, extra or reordered line fails the test
    // too.
    bool operator==(const LogLine&) const = default;
};

// Captures the "Log" lines posted on the calling thread while it lives.
class LogCapture {
public:
    LogCapture()
        : thread_(std::this_thread::get_id()),
          observer_(NotificationCenter::defaultCenter(), "Log", [this](const auto& n) {
              // With this filter only the owning thread touches `lines`, which is why no mutex is
              // needed. It also means a line is seen only if it is posted on the thread that logs
              // it.
              if (std::this_thread::get_id() != thread_) return;  // other tests' threads
              lines.push_back({n.template value<std::string>("message").value_or("<none>"),
                               n.template value<std::int64_t>("level").value_or(-1)});
          }) {}
    std::vector<LogLine> lines;

private:
    std::thread::id thread_;
    // Declared last, so it is destroyed first and stops observing while `lines` still exists.
    ScopedObserver observer_;
};

}  // namespace

TEST(LoggerWrapper, PrefixesTheModuleAndPostsTheLevel) {
    LogCapture capture;
    LoggerWrapper log("NorqEap");
    log.debug("Setting DLE to {:X}", 0x45);
    log.trace("t");
    log.info("i {}", 3);
    log.warning("w");
    log.error("e");
    log.fault("f");
    // The hex format turns 0x45 into "45" with no "0x". Error and fault both arrive as level 1, so
    // the level alone cannot tell them apart.
    EXPECT_EQ(capture.lines, (std::vector<LogLine>{{"[NorqEap] Setting DLE to 45", 4},
                                                   {"[NorqEap] t", 5},
                                                   {"[NorqEap] i 3", 3},
                                                   {"[NorqEap] w", 2},
                                                   {"[NorqEap] e", 1},
                                                   {"[NorqEap] f", 1}}));
}

TEST(LoggerWrapper, OutsideTextIsLoggedAsItStands) {
    LogCapture capture;
    LoggerWrapper log("M");
    // The text goes in as an argument, not as the format string, so its own braces and percent
    // signs must come through unchanged.
    std::string outside = "100%s done %@ {} %d";
    log.info("{}", outside);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].message, "[M] 100%s done %@ {} %d");
}

// The inner braces end the trace object's life, which posts the leaving line before the comparison
// runs.
TEST(LoggerWrapper, FunctionTraceLogsEntryAndExit) {
    LogCapture capture;
    LoggerWrapper log("Hs");
    { FunctionTrace trace(log, "select"); }
    EXPECT_EQ(capture.lines,
              (std::vector<LogLine>{{"[Hs] Entering function: select", 5}, {"[Hs] Leaving function: select", 5}}));
}

TEST(LibraryLogCallback, FormatsFileFunctionAndTextAtTheMappedLevel) {
    // Reads the module name from the shared handler, so the expected prefix follows the name in
    // use there.
    const std::string prefix = "[" + LoggingCallbackHandler::shared().libraryLogger().moduleName() + "] ";
    struct Case {
        std::uint8_t level;
        const char* file;
        const char* function;
        const char* text;
        std::string message;
        std::int64_t postedLevel;
    };
    // Library levels 1 to 4 map to posted levels 4, 3, 2 and 1; 0 and 9 fall back to 5. Only the
    // last path component is kept, so "a/b/" gives "b", while "///" has none and counts as
    // unknown, like a null pointer.
    const std::vector<Case> cases = {
        {3, "/a/b/usb.c", "Send", "done", "usb.c | Send | done", 2},
        {1, "usb.c", "F", "x", "usb.c | F | x", 4},
        {2, "a/b/", "F", "x", "b | F | x", 3},
        {4, "///", "F", "x", "<unknown file> | F | x", 1},
        {0, nullptr, nullptr, nullptr, "<unknown file> | <unknown function> | <no log text>", 5},
        {9, nullptr, nullptr, nullptr, "<unknown file> | <unknown function> | <no log text>", 5},
        {2, "f.c", "g", "50%s of %@ {}", "f.c | g | 50%s of %@ {}", 3},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the line count at one; the size is asserted before the
        // first element is read.
        LogCapture capture;
        EXPECT_EQ(libraryLogCallback(c.level, c.file, c.function, c.text), 0);
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0], (LogLine{prefix + c.message, c.postedLevel})) << int(c.level);
    }
}

namespace {

// Sets the process-wide level for one test and puts the default back.
class EnabledLevel {
public:
    explicit EnabledLevel(std::int64_t level) { LoggerWrapper::setEnabledLevel(level); }
    // Writes 5 rather than the level found at construction, so two of these must not be nested:
    // the end of the inner one would also lift the outer limit.
    ~EnabledLevel() { LoggerWrapper::setEnabledLevel(5); }
};

// An argument that counts how often it is rendered.
struct Costly {
    // A pointer, so the count lands in the test's own variable even if the argument is copied on
    // its way to the formatter.
    int* renders;
};

}  // namespace

// Specialised outside the unnamed namespace, because a specialisation must sit in a scope that
// encloses fmt. The base class supplies the parsing of the format spec.
template <>
struct fmt::formatter<Costly> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const Costly& c, FormatContext& ctx) const {
        ++*c.renders;
        return fmt::formatter<std::string_view>::format("costly", ctx);
    }
};

// With the limit at 3, trace (5) and debug (4) are dropped before their argument is rendered, so
// only the info line raises the count to 1.
TEST(LoggerWrapper, LinesAboveTheEnabledLevelAreNeitherFormattedNorPosted) {
    LogCapture capture;
    EnabledLevel infoAndBelow(3);
    LoggerWrapper log("M");
    int renders = 0;
    log.trace("t {}", Costly{&renders});
    log.debug("d {}", Costly{&renders});
    log.info("i {}", Costly{&renders});
    log.error("e");
    EXPECT_EQ(renders, 1);
    EXPECT_EQ(capture.lines, (std::vector<LogLine>{{"[M] i costly", 3}, {"[M] e", 1}}));
    EXPECT_FALSE(LoggerWrapper::isEnabled(4));
    EXPECT_TRUE(LoggerWrapper::isEnabled(3));
}

// Level 1 would pass the default limit of 5, so what turns it off here is the lack of an observer.
// The test needs "Log" to have no other observer in the process at that moment; once the capture
// exists, the same call renders once.
TEST(LoggerWrapper, NothingIsFormattedWhenNobodyObservesLog) {
    LoggerWrapper log("M");
    int renders = 0;
    log.error("e {}", Costly{&renders});
    EXPECT_EQ(renders, 0);
    EXPECT_FALSE(LoggerWrapper::isEnabled(1));
    LogCapture capture;
    log.error("e {}", Costly{&renders});
    EXPECT_EQ(renders, 1);
    EXPECT_EQ(capture.lines, (std::vector<LogLine>{{"[M] e costly", 1}}));
}

TEST(LoggerWrapper, HexDumpShowsBytesAsTheHexDescription) {
    LogCapture capture;
    LoggerWrapper log("NorqEap");
    const std::vector<std::uint8_t> frame{0x10, 0x00, 0x05, 0xAB};
    log.debug("Frame data = {}", HexDump{frame});
    // An empty dump adds no characters, but the line is still posted with its trailing space.
    log.debug("Frame data = {}", HexDump{});
    EXPECT_EQ(capture.lines,
              (std::vector<LogLine>{{"[NorqEap] Frame data = 10 00 05 AB", 4}, {"[NorqEap] Frame data = ", 4}}));
}

// The limit applies to the mapped level: library level 1 becomes 4, above 2, and is dropped, while
// library level 3 becomes 2 and passes.
TEST(LibraryLogCallback, BuildsNoLineForALevelThatIsOff) {
    LogCapture capture;
    EnabledLevel warningsAndBelow(2);
    libraryLogCallback(1, "usb.c", "F", "debug line");  // library debug: off
    libraryLogCallback(3, "usb.c", "F", "warning line");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].level, 2);
}
