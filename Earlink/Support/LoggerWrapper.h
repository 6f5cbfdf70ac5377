// The headset layer's logger. Every line becomes the in-process notification
// "Log" with "message" ("[" + module + "] " + text) and "level" (5 trace, 4 debug,
// 3 info, 2 warning, 1 error and fault), posted synchronously on the caller's
// thread. The host process observes "Log" and writes the lines to its own log.
//
// Formats are compile-time checked fmt strings; text from outside goes in as an
// argument and reaches the log as it stands.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

namespace earlink {

inline constexpr const char* kLogNotification = "Log";
inline constexpr const char* kLogMessageKey = "message";
inline constexpr const char* kLogLevelKey = "level";

class LoggerWrapper {
public:
    explicit LoggerWrapper(std::string moduleName) : moduleName_(std::move(moduleName)) {}
    virtual ~LoggerWrapper() = default;

    const std::string& moduleName() const { return moduleName_; }
    void setModuleName(std::string name) { moduleName_ = std::move(name); }

    template <class... Args>
    void trace(fmt::format_string<Args...> f, Args&&... args) const {
        post(5, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) const {
        post(4, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) const {
        post(3, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) const {
        post(2, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) const {
        post(1, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void fault(fmt::format_string<Args...> f, Args&&... args) const {
        post(1, fmt::format(f, std::forward<Args>(args)...));
    }

    // "Entering function: " / "Leaving function: " lines of public operations.
    void entering(const char* function) const { trace("Entering function: {}", function); }
    void leaving(const char* function) const { trace("Leaving function: {}", function); }

protected:
    virtual void post(std::int64_t level, const std::string& text) const;

private:
    std::string moduleName_;
};

// Logs "Entering function: " on construction and "Leaving function: " when the
// scope ends.
class FunctionTrace {
public:
    FunctionTrace(const LoggerWrapper& log, const char* function) : log_(log), function_(function) {
        log_.entering(function_);
    }
    ~FunctionTrace() { log_.leaving(function_); }
    FunctionTrace(const FunctionTrace&) = delete;
    FunctionTrace& operator=(const FunctionTrace&) = delete;

private:
    const LoggerWrapper& log_;
    const char* function_;
};

// Formats and logs the lines of the USB protocol libraries.
class LoggingCallbackHandler {
public:
    static LoggingCallbackHandler& shared();
    // "<file> | <function> | <text>" at the level the library gave.
    void log(std::uint8_t level, const char* file, const char* function, const char* text) const;
    const LoggerWrapper& libraryLogger() const { return libraryLogger_; }

private:
    LoggingCallbackHandler() : libraryLogger_("UsbLib") {}
    LoggerWrapper libraryLogger_;
};

// The log function handed to the USB protocol libraries. Always returns 0.
extern "C" std::int32_t libraryLogCallback(std::uint8_t level, const char* file, const char* function,
                                           const char* text);

}  // namespace earlink
