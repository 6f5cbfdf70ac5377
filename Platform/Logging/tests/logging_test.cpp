// The log file as a reader sees it while the process runs.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Platform/Logging/Logging.h"
#include "Platform/TestSupport/ChildProcess.h"

namespace platform::logging {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every line of the configured level or above is in the file as soon as it was
// written, so a process ended by a signal loses none of them.
TEST(LoggingTest, EachLineIsInTheFileOnceWritten) {
    platform::testsupport::TempDirectory state("korvel-logging");
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    Options options;
    options.console = false;
    configure("logging_test", options);
    const auto file = logDirectory() / "logging_test.log";
    EXPECT_EQ(file, state.path() / "korvel" / "logging_test.log");

    write(Level::info, "scope 0", "first line");
    EXPECT_NE(readFile(file).find(" info [scope 0] first line\n"), std::string::npos) << readFile(file);
    log(Level::debug, "", "below the level {}", 1);
    log(Level::warning, "", "second line {}", 2);
    const std::string text = readFile(file);
    EXPECT_NE(text.find(" warning second line 2\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("below the level"), std::string::npos) << text;

    configure("logging_test", Options{.console = true, .file = false});
    ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace platform::logging
