// The demo service's control protocol: lines out of read chunks, the cap, and the
// answers to each command.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Korvel_Gearbase_Service/demo/DemoControl.h"

namespace {

using namespace gearbaseservice::demo;

class RecordingBases : public ControlTarget {
public:
    std::string insert(std::string serial) override {
        calls.push_back("insert " + serial);
        if (serial.empty()) serial = "D1";
        bases.insert(serial);
        return serial;
    }
    bool remove(const std::string& serial) override {
        calls.push_back("remove " + serial);
        return bases.erase(serial) > 0;
    }
    std::vector<std::string> list() override { return {bases.begin(), bases.end()}; }
    std::optional<bool> pressButton(const std::string& serial, int request) override {
        calls.push_back("button " + serial + " " + std::to_string(request));
        if (!bases.count(serial)) return std::nullopt;
        return serial != "D1";
    }
    std::optional<std::vector<int>> commands(const std::string& serial) override {
        if (!bases.count(serial)) return std::nullopt;
        return std::vector<int>{1, 2, 4};
    }
    std::uint64_t allocations() override { return 1234; }
    bool setFault(const std::string& serial, const FaultCommand& fault) override {
        calls.push_back("fault " + serial + " " + std::to_string(static_cast<int>(fault.kind)) + " " +
                        std::to_string(fault.offset));
        return bases.count(serial) > 0;
    }

    std::set<std::string> bases;
    std::vector<std::string> calls;
};

TEST(DemoControlTest, LinesComeWholeFromAnyChunkingAndAnOverlongLineEndsTheReader) {
    ControlLineReader reader;
    EXPECT_TRUE(reader.feed("ins").empty());
    EXPECT_EQ(reader.feed("ert\nlist\nrem"), (std::vector<std::string>{"insert", "list"}));
    EXPECT_EQ(reader.pending(), "rem");
    EXPECT_EQ(reader.feed("ove A\n\n"), (std::vector<std::string>{"remove A", ""}));

    const std::string atCap(ControlLineReader::kMaxLineLength, 'x');
    EXPECT_EQ(reader.feed(atCap + "\n"), std::vector<std::string>{atCap});
    EXPECT_FALSE(reader.isOverlong());

    // The lines before the overlong one count; nothing after it does.
    EXPECT_EQ(reader.feed("list\n" + atCap + "y\nlist\n"), std::vector<std::string>{"list"});
    EXPECT_TRUE(reader.isOverlong());
    EXPECT_TRUE(reader.feed("list\n").empty());
}

TEST(DemoControlTest, EachCommandsAnswer) {
    RecordingBases bases;
    struct Case {
        std::string line;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"insert", "ok D1"},
        {"insert A123", "ok A123"},
        {"list", "ok A123 D1"},
        {"insert bad-serial", "error bad serial number"},
        {"insert " + std::string(33, 'A'), "error bad serial number"},
        {"button A123 11", "ok"},
        {"button D1 0", "error not sent"},
        {"button A123 12", "error bad request"},
        {"button A123 -1", "error bad request"},
        {"button A123", "error bad request"},
        {"button NONE 3", "error no such base"},
        {"commands A123", "ok 1 2 4"},
        {"commands NONE", "error no such base"},
        {"commands", "error no such base"},
        {"fault A123 silent", "ok"},
        {"fault A123 talk", "ok"},
        {"fault A123 firmware-silent-from 1984", "ok"},
        {"fault A123 stay-away-after-restart", "ok"},
        {"fault A123 quiet-after-restart", "ok"},
        {"fault NONE silent", "error no such base"},
        {"fault A123 firmware-silent-from", "error bad offset"},
        {"fault A123 firmware-silent-from 12x", "error bad offset"},
        {"fault A123 firmware-silent-from 1234567890", "error bad offset"},
        {"fault A123 silent 3", "error unknown fault"},
        {"fault A123 loud", "error unknown fault"},
        {"fault ../x silent", "error no such base"},
        {"remove A123", "ok"},
        {"remove A123", "error no such base"},
        {"remove", "error no such base"},
        {"remove ../x", "error no such base"},
        {"list", "ok D1"},
        {"", "error unknown command"},
        {"LIST", "error unknown command"},
        {"allocations", "ok 1234"},
        {"allocations A123", "error unknown command"},
        {"insert\r", "error unknown command"},
    };
    for (const auto& c : cases) EXPECT_EQ(handleControlLine(bases, c.line), c.answer) << c.line;
    // Only valid serial numbers (or none) reach the bases.
    EXPECT_EQ(bases.calls,
              (std::vector<std::string>{"insert ", "insert A123", "button A123 11", "button D1 0", "button NONE 3",
                                        "fault A123 0 0", "fault A123 1 0", "fault A123 2 1984", "fault A123 3 0",
                                        "fault A123 4 0", "fault NONE 0 0", "remove A123", "remove A123"}));
}

}  // namespace
