// The demo service's control protocol, apart from the emulated bases it drives:
// one command per line, "\n"-terminated, from a same-user peer on the control
// socket.
//
//   insert [SERIAL]   plugs in a new emulated base      -> "ok SERIAL" | "error bad serial number"
//   remove SERIAL     unplugs that base                  -> "ok" | "error no such base"
//   list              the plugged bases                  -> "ok SERIAL SERIAL ..."
//   anything else                                        -> "error unknown command"
//
// Serial numbers are 1 to 32 letters and digits. Lines are at most
// `ControlLineReader::kMaxLineLength` bytes; a longer one ends the connection.
// Used by one connection's thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gearbaseservice::demo {

// What the commands act on.
class ControlTarget {
public:
    virtual ~ControlTarget() = default;
    // Plugs in a base with `serial` (a fresh one when empty, none when it is
    // plugged already) and returns its serial number.
    virtual std::string insert(std::string serial) = 0;
    // False when no base has that serial number.
    virtual bool remove(const std::string& serial) = 0;
    // The plugged bases' serial numbers.
    virtual std::vector<std::string> list() = 0;
};

// Splits the bytes of one connection into lines.
class ControlLineReader {
public:
    static constexpr std::size_t kMaxLineLength = 256;

    // The complete lines in `bytes` (after what came before), without their "\n".
    // Once a line grows longer than the cap the reader is over: the lines before
    // it are given, nothing after it.
    std::vector<std::string> feed(std::string_view bytes);
    bool isOverlong() const { return overlong_; }
    // The start of a line still waiting for its "\n".
    const std::string& pending() const { return buffer_; }

private:
    std::string buffer_;
    bool overlong_ = false;
};

bool validSerial(std::string_view serial);

// The answer to one line, without its "\n".
std::string handleControlLine(ControlTarget& target, std::string_view line);

}  // namespace gearbaseservice::demo
