// Text from outside the process, as a log line may hold it.
//
// A server's answer, an error text a peer sent, a file's contents or a device's
// strings may hold anything: line breaks that forge further log lines, terminal
// escape codes, NUL bytes, megabytes. Every such text goes into a line through
// `outsideText`: escaped, so that it cannot leave its place in the line, and cut
// to a few hundred bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::logging {

// What a line shows of one text from outside.
inline constexpr std::size_t kOutsideTextBytes = 300;

// `text` escaped (see `escapedText`) and cut to at most `maxBytes` bytes; a cut
// text is followed by " [cut: N bytes in all]".
std::string outsideText(std::string_view text, std::size_t maxBytes = kOutsideTextBytes);

// `text` with every control character as an escape ("\n", "\r", "\t", "\\" for a
// backslash, "\xNN" for the other bytes below 0x20, 0x7F and bytes that are not
// UTF-8, "\u{NNNN}" for the C1 controls and the characters that turn or break a
// line: U+2028, U+2029 and the direction marks and overrides), cut to at most
// `maxBytes` bytes without splitting an escape or a character. Nothing is added
// where it was cut.
std::string escapedText(std::string_view text, std::size_t maxBytes);

}  // namespace platform::logging
