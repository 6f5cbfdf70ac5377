// The names of the calls that cross the script bridge between the web page and
// the application: the requests the page sends and the application answers, and
// the calls the application makes into the page, as the rows of
// Korvel_Pelmora/Web/WebViewHandlers.def list them.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace pelmoraweb {

enum class WebViewHandler : int {
#define KORVEL_WEB_CALL(name, direction) name,
#include "Korvel_Pelmora/Web/WebViewHandlers.def"
#undef KORVEL_WEB_CALL
};
inline constexpr std::size_t kWebViewHandlerCount =
    std::initializer_list<WebViewHandler>{
#define KORVEL_WEB_CALL(name, direction) WebViewHandler::name,
#include "Korvel_Pelmora/Web/WebViewHandlers.def"
#undef KORVEL_WEB_CALL
    }
        .size();

enum class WebViewHandlerDirection { webToNative, nativeToWeb };

// The name text the bridge carries ("addDevice" ...).
std::string_view rawValue(WebViewHandler handler);
WebViewHandlerDirection direction(WebViewHandler handler);
std::optional<WebViewHandler> webViewHandlerFromRaw(std::string_view name);
// Every case in declaration order.
const std::array<WebViewHandler, kWebViewHandlerCount>& allWebViewHandlers();

}  // namespace pelmoraweb
