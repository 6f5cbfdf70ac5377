// The platform error object {domain, code, user info}, and the bridging of
// enumeration errors into it.
//
// An enumeration takes part in bridging by declaring, in its own namespace,
//
//     constexpr std::string_view errorDomain(MyError) { return "Module.MyError"; }
//
// `toErrorObject(MyError::x)` then gives domain "Module.MyError", code = the case's
// index (its underlying value) and empty user information. An `ErrorObject` bridges
// to itself unchanged; a `std::error_code` to its category's name and value, with
// its message as the user information's "description" (the reason a person reads).
//
// Where errors are thrown, they travel as `ErrorException`, which carries the
// bridged object.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "Platform/Archive/Archive.h"

namespace platform::archive {

using UserInfo = std::map<std::string, Value, std::less<>>;

class ErrorObject : public Object {
public:
    ErrorObject() = default;
    ErrorObject(std::string domain, int64_t code, UserInfo userInfo = {})
        : domain(std::move(domain)), code(code), userInfo(std::move(userInfo)) {}

    std::string domain;
    int64_t code = 0;
    UserInfo userInfo;

    // Equal when domain, code and user information are equal.
    bool isEqual(const Object* other) const override;
    std::size_t hash() const override;
    // "Error Domain=<domain> Code=<code> UserInfo=<user info as JSON>".
    std::string description() const override;
    bool operator==(const ErrorObject& other) const {
        return domain == other.domain && code == other.code && userInfo == other.userInfo;
    }

    // Archive form: "domain" (string), "code" (int64), "userInfo" (a dictionary
    // value). Registered as "ErrorObject".
    void encode(KeyedArchiver& archiver) const;
    static std::shared_ptr<ErrorObject> decode(KeyedUnarchiver& unarchiver);
};

template <class E>
concept BridgedErrorEnum = std::is_enum_v<E> && requires(E e) {
    { errorDomain(e) } -> std::convertible_to<std::string_view>;
};

template <BridgedErrorEnum E>
ErrorObject toErrorObject(E error, UserInfo userInfo = {}) {
    return ErrorObject(std::string(errorDomain(error)), static_cast<int64_t>(error), std::move(userInfo));
}
inline ErrorObject toErrorObject(const ErrorObject& error) { return error; }
inline ErrorObject toErrorObject(const std::error_code& error) {
    return ErrorObject(error.category().name(), error.value(), {{"description", Value(error.message())}});
}
// Any caught exception: an `ErrorException` gives its error unchanged, a
// `std::system_error` (a `std::filesystem::filesystem_error` too) its code as
// above with {"description": what()}, which says what failed and why; any other
// exception gives domain = its demangled type name, code 1 and user information
// {"description": what()}.
ErrorObject toErrorObject(const std::exception& error);

// True when `error` is the bridged form of `value` (same domain and code; the user
// information is not compared).
template <BridgedErrorEnum E>
bool errorIs(const ErrorObject& error, E value) {
    return error.domain == errorDomain(value) && error.code == static_cast<int64_t>(value);
}

// A platform error thrown as an exception.
class ErrorException : public std::exception {
public:
    explicit ErrorException(ErrorObject error);
    template <BridgedErrorEnum E>
    explicit ErrorException(E value, UserInfo userInfo = {})
        : ErrorException(toErrorObject(value, std::move(userInfo))) {}

    const ErrorObject& error() const noexcept { return error_; }
    template <BridgedErrorEnum E>
    bool is(E value) const {
        return errorIs(error_, value);
    }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    ErrorObject error_;
    std::string what_;
};

}  // namespace platform::archive
