// The web interface's settings dictionary and its validated save.
#include <cctype>
#include <charconv>

#include "SharedModel/GroupDefaults.h"

namespace sharedmodel {

namespace {

// An unset value becomes JSON null, so its key is still present in the dictionary.
DefaultsValue orNull(const std::optional<std::string>& value) {
    return value ? DefaultsValue(*value) : DefaultsValue(nullptr);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for a negative char, which a byte above 0x7F can
        // be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Expects an IPv6 host with its brackets. "[::1]" is the one IPv6 spelling taken; others, and
// names besides localhost, fail the dotted decimal check.
bool isLoopbackHost(std::string_view host) {
    if (equalsIgnoringCase(host, "localhost") || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted decimal.
    int parts = 0;
    std::size_t start = 0;
    int first = -1;
    // The bound includes the size so that a trailing dot yields an empty last part, which is
    // refused. With "<", "127.0.0.1." would end with four parts and pass.
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        std::string_view part = host.substr(start, end - start);
        int value = -1;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The number must use up its whole part: "1a" parses as 1 but stops before the "a" and is
        // refused.
        if (part.empty() || part.size() > 3 || ec != std::errc() || ptr != part.data() + part.size() || value > 255) {
            return false;
        }
        if (parts == 0) first = value;
        ++parts;
        start = end + 1;
        if (end == host.size()) break;
    }
    // Four parts are required, so the short form "127.1" is no loopback host here.
    return parts == 4 && first == 127;
}

}  // namespace

bool isAcceptableServerAddress(std::string_view address) {
    for (char c : address) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    const std::size_t colon = address.find("://");
    if (colon == std::string_view::npos) return false;
    const std::string_view scheme = address.substr(0, colon);
    const bool https = equalsIgnoringCase(scheme, "https");
    if (!https && !equalsIgnoringCase(scheme, "http")) return false;

    std::string_view rest = address.substr(colon + 3);
    // Cutting at the first of these characters keeps an "@" or ":" in the path or query out of the
    // checks below.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;  // no user information
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address holds colons of its own, so it is split at its bracket before a port is
    // looked for.
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
    } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
        if (port.empty()) return false;
    }
    if (host.empty()) return false;
    if (!port.empty()) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return false;
    }
    return https || isLoopbackHost(host);
}

DefaultsValue GroupDefaults::webUIDefaultsDictionaryRepresentation() const {
    std::function<std::optional<std::string>()> provider;
    {
        // The provider is copied under the lock and called after it is released, so a slow
        // provider does not hold up the setter, and one that calls the setter does not meet its
        // own lock.
        std::lock_guard lock(providerMutex_);
        provider = appVersionProvider_;
    }
    return DefaultsValue{
        {"updateTimeInterval", rawValue(updateTimeInterval())},
        {"showsInMenuBar", showsInMenuBar()},
        {"serverBaseURI", orNull(serverBaseURI())},
        {"toolUpdatesURI", orNull(toolUpdatesURI())},
        {"isAvayaEquinoxEnabled", isAvayaEquinoxEnabled()},
        {"isAvayaEquinoxConnected", isAvayaEquinoxConnected()},
        {"isMSTeamsConnected", isMSTeamsConnected()},
        {"newApplicationVersion", orNull(newApplicationVersion())},
        {"selectedDeviceSerial", orNull(selectedDeviceSerial())},
        {"appVersion", orNull(provider ? provider() : std::nullopt)},
    };
}

// An empty function is allowed; "appVersion" is then null.
void GroupDefaults::setAppVersionProvider(std::function<std::optional<std::string>()> provider) {
    std::lock_guard lock(providerMutex_);
    appVersionProvider_ = std::move(provider);
}

// Returns false, with nothing written, when a known setting has a bad value. Unknown keys are
// ignored and missing ones keep their stored value; null is valid for the two addresses alone.
bool GroupDefaults::saveWebUIDefaults(const DefaultsValue& webUIDefaults) {
    if (!webUIDefaults.is_object()) return false;
    // Checked in full before anything is written.
    DefaultsValue accepted = DefaultsValue::object();
    if (auto it = webUIDefaults.find(GroupDefaultsKey::updateTimeInterval); it != webUIDefaults.end()) {
        // The type is tested first because get would also convert a fraction, turning 1.5 into 1.
        if (!it->is_number_integer() || !notificationTimeIntervalFromRaw(it->get<std::int64_t>())) return false;
        accepted[std::string(GroupDefaultsKey::updateTimeInterval)] = it->get<std::int64_t>();
    }
    if (auto it = webUIDefaults.find(GroupDefaultsKey::showsInMenuBar); it != webUIDefaults.end()) {
        if (!it->is_boolean()) return false;
        accepted[std::string(GroupDefaultsKey::showsInMenuBar)] = *it;
    }
    for (std::string_view key : {GroupDefaultsKey::serverBaseURI, GroupDefaultsKey::toolUpdatesURI}) {
        auto it = webUIDefaults.find(key);
        if (it == webUIDefaults.end()) continue;
        if (it->is_null()) {
            accepted[std::string(key)] = nullptr;  // cleared below
        } else if (it->is_string() && isAcceptableServerAddress(it->get_ref<const std::string&>())) {
            accepted[std::string(key)] = *it;
        } else {
            return false;
        }
    }
    // All accepted settings go through one update of the store. An exception from it reaches the
    // caller.
    store_->updateOrThrow([&](DefaultsValue& root) {
        for (auto& [key, value] : accepted.items()) {
            if (value.is_null()) {
                root.erase(key);
            } else {
                root[key] = value;
            }
        }
    });
    return true;
}

}  // namespace sharedmodel
