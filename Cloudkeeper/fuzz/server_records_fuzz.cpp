// Fuzz target: the update server's answers decoded into the client's records, as
// the server client decodes them (the body as a JSON object or list, then the
// record). The first byte picks the record: the server version (`Version`), a
// device part's firmware (`FirmwareUpdateInfo`) or its configuration
// (`ConfigurationInfo`); the rest is the body. A body decodes, or fails with a
// decoding error, and nothing else; a decoded record holds the body's texts, and
// firmware information decodes again from its own JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Cloudkeeper/Cloudkeeper.h"
#include "Cloudkeeper/ConfigurationCheck.h"
#include "Cloudkeeper/ServerClient.h"
#include "Gearbase/Coding.h"
#include "SharedModel/JSON.h"

namespace {

using cloudkeeper::Json;

// The record decoded from `json`, or null when the decoding failed as decoding
// fails; any other failure is a finding.
template <class T>
std::shared_ptr<T> decode(const Json& json) {
    try {
        auto record = sharedmodel::object<T>(json);
        if (!record) std::abort();
        return record;
    } catch (const gearbase::coding::DecodingError&) {
        return nullptr;
    }
}

// The text under `key` of the answer that decoded.
const std::string& text(const Json& json, const char* key) {
    if (!json.is_object() || !json.contains(key) || !json[key].is_string()) std::abort();
    return json[key].get_ref<const std::string&>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    auto json = sharedmodel::jsonObjectOrArray(body);
    if (!json) return 0;
    switch (data[0] % 3) {
        case 0:
            if (auto version = decode<cloudkeeper::Version>(*json)) {
                if (version->version != text(*json, "version")) std::abort();
            }
            break;
        case 1:
            if (auto info = decode<cloudkeeper::FirmwareUpdateInfo>(*json)) {
                if (info->link != text(*json, "link") || info->version != text(*json, "version")) std::abort();
                auto again = decode<cloudkeeper::FirmwareUpdateInfo>(info->toJSON());
                if (!again || !(*again == *info)) std::abort();
            }
            break;
        case 2:
            if (auto info = decode<cloudkeeper::ConfigurationInfo>(*json)) {
                if (info->link != text(*json, "link") || info->checkSum != text(*json, "checkSum")) std::abort();
            }
            break;
    }
    return 0;
}
