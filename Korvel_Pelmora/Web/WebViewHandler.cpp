/*
 * Translates between the bridge's call names and the enum through one constant table, built from
 * the same list as the enum itself. A case's number is therefore its row index, which the lookups
 * in both directions rely on.
 */
#include "Korvel_Pelmora/Web/WebViewHandler.h"

namespace pelmoraweb {

namespace {

struct Row {
    std::string_view name;
    WebViewHandlerDirection direction;
};

constexpr auto event = WebViewHandlerDirection::nativeToWeb;
constexpr auto request = WebViewHandlerDirection::webToNative;

// In declaration order.
constexpr std::array<Row, kWebViewHandlerCount> kRows{{
#define KORVEL_WEB_CALL(name, direction) {#name, direction},
#include "Korvel_Pelmora/Web/WebViewHandlers.def"
#undef KORVEL_WEB_CALL
}};

constexpr std::array<WebViewHandler, kWebViewHandlerCount> makeAll() {
    std::array<WebViewHandler, kWebViewHandlerCount> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<WebViewHandler>(i);
    return all;
}
constexpr auto kAll = makeAll();

}  // namespace

// `at` throws `std::out_of_range` for a number cast to the enum that has no row.
std::string_view rawValue(WebViewHandler handler) { return kRows.at(static_cast<std::size_t>(handler)).name; }

WebViewHandlerDirection direction(WebViewHandler handler) {
    return kRows.at(static_cast<std::size_t>(handler)).direction;
}

// Compares the exact text, case included; an unknown or empty name simply gives `nullopt`.
std::optional<WebViewHandler> webViewHandlerFromRaw(std::string_view name) {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (kRows[i].name == name) return static_cast<WebViewHandler>(i);
    }
    return std::nullopt;
}

const std::array<WebViewHandler, kWebViewHandlerCount>& allWebViewHandlers() { return kAll; }

}  // namespace pelmoraweb
