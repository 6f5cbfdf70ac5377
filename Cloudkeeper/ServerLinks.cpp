/*
 * Turns link text from the update server into text that can be fetched, going byte by byte, and
 * refuses the result if the platform's URL check does not allow it.
 */
#include "Cloudkeeper/ServerLinks.h"

#include "Platform/Http/Http.h"

namespace cloudkeeper {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool mayStandInURL(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}': return false;
        default: return true;
    }
}

}  // namespace

std::string escapedLink(std::string_view link) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(link.size());
    for (std::size_t i = 0; i < link.size(); ++i) {
        auto c = static_cast<unsigned char>(link[i]);
        // The bound on i + 2 keeps both look-ahead reads inside the link. In "a%4" it fails, so
        // the result is "a%254"; a second pass finds the escape "%25" and changes nothing.
        bool keep =
            c == '%' ? (i + 2 < link.size() && isHexDigit(link[i + 1]) && isHexDigit(link[i + 2])) : mayStandInURL(c);
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> fetchableLink(std::string_view link) {
    std::string escaped = escapedLink(link);
    if (!platform::http::isAllowedURL(escaped)) return std::nullopt;
    return escaped;
}

}  // namespace cloudkeeper
