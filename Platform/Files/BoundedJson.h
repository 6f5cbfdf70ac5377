// JSON from outside (a settings file, a peer's message, a page's text, a
// server's answer) parsed within a nesting limit.
//
// The parser itself keeps its nesting on the heap, but copying, comparing,
// dumping or walking a parsed value recurses as deep as the document: a file
// nested 100000 deep parses, and then overflows the stack of whoever copies it.
// A document nested deeper than the limit is therefore refused while it is
// parsed, before any value of it is kept.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::files {

// Containers nested in one another: `[]` and `{}` are 1 deep, `[[]]` 2.
inline constexpr std::size_t kMaxJsonDepth = 64;

namespace detail {

// Builds the value as nlohmann::json::parse does, and stops at the first
// container nested deeper than `maxDepth`.
template <class BasicJson>
class DepthLimitedBuilder {
public:
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using string_t = typename BasicJson::string_t;
    using binary_t = typename BasicJson::binary_t;

    DepthLimitedBuilder(BasicJson& result, std::size_t maxDepth) : dom_(result, false), maxDepth_(maxDepth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) { return dom_.number_float(value, text); }
    bool string(string_t& value) { return dom_.string(value); }
    bool binary(binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) { return ++depth_ <= maxDepth_ && dom_.start_object(size); }
    bool key(string_t& value) { return dom_.key(value); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) { return ++depth_ <= maxDepth_ && dom_.start_array(size); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }
    bool failed() const { return dom_.is_errored(); }

private:
    nlohmann::detail::json_sax_dom_parser<BasicJson> dom_;
    std::size_t depth_ = 0;
    const std::size_t maxDepth_;
};

}  // namespace detail

// `text` parsed as JSON (a whole document, no comments); discarded (never an
// exception) when it is not JSON or nests deeper than `maxDepth`.
template <class BasicJson = nlohmann::json>
BasicJson parseJsonWithin(std::string_view text, std::size_t maxDepth = kMaxJsonDepth) {
    BasicJson result;
    detail::DepthLimitedBuilder<BasicJson> builder(result, maxDepth);
    const bool parsed = BasicJson::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
    if (!parsed || builder.failed()) return BasicJson(BasicJson::value_t::discarded);
    return result;
}

}  // namespace platform::files
