#include "Korvel_Gearbase_Service/demo/DemoControl.h"

#include <algorithm>
#include <cctype>

namespace gearbaseservice::demo {

std::vector<std::string> ControlLineReader::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    if (overlong_) return lines;
    for (char c : bytes) {
        if (c == '\n') {
            lines.push_back(std::move(buffer_));
            buffer_.clear();
            continue;
        }
        if (buffer_.size() == kMaxLineLength) {
            // A line this long is no command: nothing of it, nor after it, counts.
            overlong_ = true;
            buffer_.clear();
            return lines;
        }
        buffer_.push_back(c);
    }
    return lines;
}

bool validSerial(std::string_view serial) {
    if (serial.empty() || serial.size() > 32) return false;
    for (char c : serial)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

namespace {

// "SERIAL NAME [N]" of the fault command.
std::string handleFault(ControlTarget& target, std::string_view argument) {
    const auto blank = argument.find(' ');
    const std::string_view serial = argument.substr(0, blank);
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : argument.substr(blank + 1);
    const auto next = rest.find(' ');
    const std::string_view name = rest.substr(0, next);
    const std::string_view number = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    using Kind = FaultCommand::Kind;
    FaultCommand fault{Kind::silent};
    if (name == "silent") {
        fault.kind = Kind::silent;
    } else if (name == "talk") {
        fault.kind = Kind::talk;
    } else if (name == "stay-away-after-restart") {
        fault.kind = Kind::stayAwayAfterRestart;
    } else if (name == "quiet-after-restart") {
        fault.kind = Kind::quietAfterRestart;
    } else if (name == "firmware-silent-from") {
        fault.kind = Kind::firmwareSilentFrom;
        if (number.empty() || number.size() > 9 ||
            !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            return "error bad offset";
        for (char c : number) fault.offset = fault.offset * 10 + static_cast<std::uint32_t>(c - '0');
    } else {
        return "error unknown fault";
    }
    if (fault.kind != Kind::firmwareSilentFrom && !number.empty()) return "error unknown fault";
    if (!validSerial(serial)) return "error no such base";
    return target.setFault(std::string(serial), fault) ? "ok" : "error no such base";
}

}  // namespace

std::string handleControlLine(ControlTarget& target, std::string_view line) {
    const auto space = line.find(' ');
    const std::string_view command = line.substr(0, space);
    const std::string_view argument = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (command == "insert") {
        if (!argument.empty() && !validSerial(argument)) return "error bad serial number";
        return "ok " + target.insert(std::string(argument));
    }
    if (command == "remove") {
        if (!validSerial(argument)) return "error no such base";
        return target.remove(std::string(argument)) ? "ok" : "error no such base";
    }
    if (command == "list") {
        std::string answer = "ok";
        for (const auto& serial : target.list()) answer += " " + serial;
        return answer;
    }
    if (command == "button") {
        const auto blank = argument.find(' ');
        const std::string_view serial = argument.substr(0, blank);
        const std::string_view number = blank == std::string_view::npos ? std::string_view() : argument.substr(blank + 1);
        if (number.empty() || number.size() > 2 ||
            !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            return "error bad request";
        int request = 0;
        for (char c : number) request = request * 10 + (c - '0');
        if (request > 11) return "error bad request";
        if (!validSerial(serial)) return "error no such base";
        auto sent = target.pressButton(std::string(serial), request);
        if (!sent) return "error no such base";
        return *sent ? "ok" : "error not sent";
    }
    if (command == "commands") {
        if (!validSerial(argument)) return "error no such base";
        auto sent = target.commands(std::string(argument));
        if (!sent) return "error no such base";
        std::string answer = "ok";
        for (int c : *sent) answer += " " + std::to_string(c);
        return answer;
    }
    if (command == "fault") return handleFault(target, argument);
    if (command == "allocations" && argument.empty()) return "ok " + std::to_string(target.allocations());
    return "error unknown command";
}

}  // namespace gearbaseservice::demo
