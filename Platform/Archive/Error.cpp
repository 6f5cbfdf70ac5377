/*
 * Turns errors into values that can be compared, printed and archived. A caught exception enters
 * through toErrorObject, which chooses domain, code and user information by its dynamic type. The
 * resulting object can then be written by encode and rebuilt by decode under the same three keys,
 * while ErrorException carries one through a throw.
 */
#include "Platform/Archive/Error.h"

#include <cxxabi.h>

#include <cstdlib>

#include <fmt/format.h>

namespace platform::archive {

PLATFORM_ARCHIVE_REGISTER_CLASS(ErrorObject, "ErrorObject");

bool ErrorObject::isEqual(const Object* other) const {
    auto* e = dynamic_cast<const ErrorObject*>(other);
    return e != nullptr && *this == *e;
}

// User information is left out, which keeps the contract with isEqual: equal errors hash alike,
// and errors differing only there merely collide.
std::size_t ErrorObject::hash() const { return std::hash<std::string>{}(domain) ^ (std::hash<int64_t>{}(code) << 1); }

std::string ErrorObject::description() const {
    nlohmann::json info = nlohmann::json::object();
    for (auto& [k, v] : userInfo) info[k] = v;
    // The replace handler substitutes invalid UTF-8 in the user information; the default strict
    // handler would make dump throw.
    return fmt::format("Error Domain={} Code={} UserInfo={}", domain, code,
                       info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ErrorObject::encode(KeyedArchiver& archiver) const {
    archiver.encodeString("domain", domain);
    archiver.encodeInt64("code", code);
    // Starting from an explicit object makes an empty map encode as {} and not as null, which
    // decode would reject.
    nlohmann::json info = nlohmann::json::object();
    for (auto& [k, v] : userInfo) info[k] = v;
    archiver.encodeValue("userInfo", info);
}

std::shared_ptr<ErrorObject> ErrorObject::decode(KeyedUnarchiver& unarchiver) {
    auto domain = unarchiver.decodeString("domain");
    auto code = unarchiver.decodeInt64("code");
    auto info = unarchiver.decodeValue("userInfo");
    if (!domain || !code || !info) return nullptr;
    if (!info->is_object()) {
        unarchiver.fail("entry \"userInfo\" is not a dictionary");
        return nullptr;
    }
    UserInfo userInfo;
    for (auto& [k, v] : info->items()) userInfo.emplace(k, v);
    return std::make_shared<ErrorObject>(std::move(*domain), *code, std::move(userInfo));
}

ErrorObject toErrorObject(const std::exception& error) {
    if (auto* e = dynamic_cast<const ErrorException*>(&error)) return e->error();
    if (auto* e = dynamic_cast<const std::system_error*>(&error))
        return ErrorObject(e->code().category().name(), e->code().value(), {{"description", std::string(e->what())}});
    const char* mangled = typeid(error).name();
    int status = 0;
    char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string domain = (status == 0 && name) ? name : mangled;
    // The demangler allocates its result with malloc; on failure name is null, which free accepts.
    std::free(name);
    return ErrorObject(std::move(domain), 1, {{"description", std::string(error.what())}});
}

// what_ is built from error_, so error_ must stay declared before it in the class.
ErrorException::ErrorException(ErrorObject error) : error_(std::move(error)), what_(error_.description()) {}

}  // namespace platform::archive
