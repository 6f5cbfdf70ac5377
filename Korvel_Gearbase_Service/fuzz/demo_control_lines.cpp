// Feeds arbitrary bytes to the demo service's control-socket reader, in chunks as
// reads would give them (the first byte picks the chunk size), and answers every
// line against bases kept in memory. Checks that lines never pass the cap or hold
// a line end, that nothing follows an overlong line, that every answer is one
// "ok"/"error" line, and that only valid serial numbers reach the bases.
#include "Korvel_Gearbase_Service/demo/DemoControl.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace gearbaseservice::demo;

class MemoryBases : public ControlTarget {
public:
    std::string insert(std::string serial, const std::optional<FaultCommand>&) override {
        if (!serial.empty() && !validSerial(serial)) std::abort();
        if (serial.empty()) serial = "D" + std::to_string(++next_);
        bases_.insert(serial);
        return serial;
    }
    bool remove(const std::string& serial) override {
        if (!validSerial(serial)) std::abort();
        return bases_.erase(serial) > 0;
    }
    std::vector<std::string> list() override { return {bases_.begin(), bases_.end()}; }
    std::optional<bool> pressButton(const std::string& serial, int request) override {
        if (!validSerial(serial) || request < 0 || request > 11) std::abort();
        if (!bases_.count(serial)) return std::nullopt;
        return true;
    }
    std::optional<std::vector<int>> commands(const std::string& serial) override {
        if (!validSerial(serial)) std::abort();
        if (!bases_.count(serial)) return std::nullopt;
        return std::vector<int>{};
    }
    std::uint64_t allocations() override { return 0; }
    bool setFault(const std::string& serial, const FaultCommand&) override {
        if (!validSerial(serial)) std::abort();
        return bases_.count(serial) > 0;
    }
    std::optional<std::string> updating() override {
        if (bases_.empty()) return std::nullopt;
        return *bases_.begin();
    }

private:
    std::set<std::string> bases_;
    int next_ = 0;
};

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    ControlLineReader reader;
    MemoryBases bases;
    std::size_t consumed = 0;  // bytes of the input the returned lines and their ends account for
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        const bool overlongBefore = reader.isOverlong();
        const auto lines = reader.feed(input.substr(at, chunk));
        check(!overlongBefore || lines.empty());
        for (const auto& line : lines) {
            check(line.size() <= ControlLineReader::kMaxLineLength);
            check(line.find('\n') == std::string::npos);
            // Lines come back in order, each exactly as sent.
            check(input.substr(consumed, line.size()) == line && input[consumed + line.size()] == '\n');
            consumed += line.size() + 1;
            const auto answer = handleControlLine(bases, line);
            check(answer.rfind("ok", 0) == 0 || answer.rfind("error ", 0) == 0);
            check(answer.find('\n') == std::string::npos);
        }
        check(reader.pending().size() <= ControlLineReader::kMaxLineLength);
    }
    // Without an overlong line, every byte is in a line or still pending.
    if (!reader.isOverlong()) check(input.substr(consumed) == reader.pending());
    return 0;
}
