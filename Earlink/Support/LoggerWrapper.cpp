/*
 * Turns log text into notifications and feeds the lines of the USB libraries into the same path. A
 * library line enters through libraryLogCallback, is formatted by the shared handler's log, and
 * then goes through that handler's own LoggerWrapper to post. Since post runs on the caller's
 * thread, observers run inside the logging call.
 */
#include "Earlink/Support/LoggerWrapper.h"

#include "Platform/Notifications/NotificationCenter.h"

#include <string_view>

namespace earlink {

void LoggerWrapper::post(std::int64_t level, const std::string& text) const {
    using platform::notifications::NotificationCenter;
    NotificationCenter::defaultCenter().post(
        kLogNotification, nullptr,
        {{kLogMessageKey, std::string("[" + moduleName_ + "] " + text)}, {kLogLevelKey, level}});
}

LoggingCallbackHandler& LoggingCallbackHandler::shared() {
    static LoggingCallbackHandler* handler = new LoggingCallbackHandler;  // lives until the process ends
    return *handler;
}

void LoggingCallbackHandler::log(std::uint8_t level, const char* file, const char* function, const char* text) const {
    std::string fileName = "<unknown file>";
    // Stays in place when file is null, empty or only slashes. For example, "src/usb/io.c/" loses
    // its final slash and yields "io.c".
    if (file) {
        std::string_view path(file);
        // Last non-empty piece between slashes.
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        auto slash = path.rfind('/');
        auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!last.empty()) fileName = std::string(last);
    }
    std::string_view fn = function ? function : "<unknown function>";
    std::string_view msg = text ? text : "<no log text>";
    std::string line = fmt::format("{} | {} | {}", fileName, fn, msg);
    // The library counts upwards with severity while the notification counts downwards: 1 goes out
    // as 4, and 4 as 1. Zero and values above 4 become trace, 5.
    switch (level) {
        case 1: libraryLogger_.debug("{}", line); break;
        case 2: libraryLogger_.info("{}", line); break;
        case 3: libraryLogger_.warning("{}", line); break;
        case 4: libraryLogger_.error("{}", line); break;
        default: libraryLogger_.trace("{}", line); break;
    }
}

extern "C" std::int32_t libraryLogCallback(std::uint8_t level, const char* file, const char* function,
                                           const char* text) {
    LoggingCallbackHandler::shared().log(level, file, function, text);
    return 0;
}

}  // namespace earlink
