// The demo's firmware tool (korvel_demo_firmware) writes the firmware file and its
// signature whole, or says in one line on standard error what it could not
// write, exits non-zero and leaves no file of its own half written: onto a full
// device, into a folder that does not exist, under a name too long, beside a
// signature it cannot write, and with an empty name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/TestSupport/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ts = platform::testsupport;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Written {
    std::optional<int> exit;
    std::vector<std::string> output;
    std::string error;
};

// The tool run with `output` as its OUTPUT, in `folder`.
Written runTool(const std::string& output, const fs::path& folder) {
    ts::ChildProcess::Options options;
    options.executable = KORVEL_DEMO_FIRMWARE_TOOL;
    options.arguments = {output};
    options.workingDirectory = folder;
    options.captureStdout = true;
    options.stderrFile = folder.parent_path() / "stderr";
    Written written;
    {
        ts::ChildProcess tool(options);
        while (auto line = tool.readLine(60s)) written.output.push_back(*line);
        written.exit = tool.wait(60s);
    }
    written.error = readFile(options.stderrFile);
    fs::remove(options.stderrFile);
    return written;
}

struct Case {
    const char* name;
    // OUTPUT, from the case's empty folder; it may prepare the folder.
    std::function<std::string(const fs::path& folder)> output;
    int exit;
    std::string error;  // the one line on standard error
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"OntoAFullDevice", [](const fs::path&) { return std::string("/dev/full"); }, 1,
     "korvel_demo_firmware: cannot write /dev/full: No space left on device\n"},
    {"IntoAMissingFolder", [](const fs::path&) { return std::string("missing/emulated_base.fwu"); }, 1,
     "korvel_demo_firmware: cannot write missing/emulated_base.fwu: No such file or directory\n"},
    {"UnderANameTooLong", [](const fs::path&) { return std::string(300, 'f'); }, 1,
     "korvel_demo_firmware: cannot write " + std::string(300, 'f') + ": File name too long\n"},
    {"BesideASignatureItCannotWrite",
     [](const fs::path& folder) {
         fs::create_directory(folder / "emulated_base.fwu.sig");
         return std::string("emulated_base.fwu");
     },
     1, "korvel_demo_firmware: cannot write emulated_base.fwu.sig: Is a directory\n"},
    {"WithAnEmptyName", [](const fs::path&) { return std::string(); }, 2,
     "korvel_demo_firmware: OUTPUT is empty: name the firmware file to write\n"},
};

class DemoFirmwareFailureTest : public testing::TestWithParam<Case> {};

TEST_P(DemoFirmwareFailureTest, SaysWhatItCouldNotWriteAndLeavesNothingHalfWritten) {
    const Case& c = GetParam();
    ts::TempDirectory root("korvel-demo-firmware");
    const fs::path folder = root.path() / "work";
    fs::create_directory(folder);
    const std::string output = c.output(folder);
    std::set<fs::path> before;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) before.insert(entry.path());

    const Written written = runTool(output, folder);

    EXPECT_EQ(written.exit, c.exit) << written.error;
    EXPECT_TRUE(written.output.empty()) << written.output.front();
    // The usage line follows a refused command line; the first line says what is wrong.
    EXPECT_EQ(written.error.substr(0, written.error.find('\n') + 1), c.error) << written.error;
    if (c.exit == 1) EXPECT_EQ(written.error, c.error);
    // Nothing new in its folder: no file half written, no signature without its file.
    std::set<fs::path> after;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) after.insert(entry.path());
    EXPECT_EQ(after, before);
    // A device stays as it is, and no signature is put beside it.
    struct stat info {};
    EXPECT_EQ(::stat("/dev/full", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    if (output == "/dev/full") {
        const bool signatureWritten = fs::exists("/dev/full.sig");
        if (signatureWritten) fs::remove("/dev/full.sig");
        EXPECT_FALSE(signatureWritten);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DemoFirmwareFailureTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(DemoFirmwareTest, WritesTheFileAndItsSignatureAndPrintsThePath) {
    ts::TempDirectory root("korvel-demo-firmware");
    const fs::path folder = root.path() / "work";
    fs::create_directory(folder);
    const fs::path output = folder / "emulated_base.fwu";

    const Written written = runTool(output.string(), folder);

    EXPECT_EQ(written.exit, 0) << written.error;
    EXPECT_EQ(written.output, std::vector<std::string>{output.string()});
    EXPECT_EQ(written.error, "");
    EXPECT_GT(fs::file_size(output), 64u * 1024u);
    EXPECT_GT(fs::file_size(folder / "emulated_base.fwu.sig"), 0u);
}

}  // namespace
