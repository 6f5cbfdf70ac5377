// JSON helpers of the shared model (library SharedModel):
//
//   jsonFrom(value, removeNils)   any encodable value (a record, a record pointer, an
//                                 optional, a list of records, texts or integers)
//                                 to its JSON; a record gives a dictionary, a list
//                                 of records a list of dictionaries in list order,
//                                 an absent value null. With removeNils, null
//                                 entries of every dictionary are dropped.
//   object<T>(json)               decodes a record (or any type with a keyed
//                                 decoder) from a JSON value.
//   jsonDictionary(text)          parses text that holds a JSON object.
//   deepMerge(base, other)        every key of `other` with other's value, nested
//                                 dictionaries merged key by key.
//
// Encodable: the Gearbase records with keyed coding (`toJSON()`), `Device`,
// `FirmwareInfo` and `DeviceSettings` (SharedModel/ModelJSON.h), integer
// enumerations, texts, integers, Booleans, JSON values, and pointers, optionals
// and lists of those.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Gearbase/Coding.h"
#include "Gearbase/FieldCoding.h"
#include "SharedModel/ModelJSON.h"

namespace sharedmodel {

using Json = gearbase::coding::Json;

// A value that cannot be encoded (a null element in a list of records, a record
// without a required field).
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <class T>
Json encode(const T& value);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept HasMemberToJSON = requires(const T& t) {
    { t.toJSON() } -> std::convertible_to<Json>;
};
template <class T>
concept HasModelToJSON = requires(const T& t) {
    { sharedmodel::toJSON(t) } -> std::convertible_to<Json>;
};

}  // namespace detail

template <class T>
Json encode(const T& value) {
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (detail::HasModelToJSON<T>) {
        return sharedmodel::toJSON(value);
    } else if constexpr (detail::HasMemberToJSON<T>) {
        return value.toJSON();
    } else if constexpr (gearbase::IntegerEnumeration<T>) {
        return gearbase::enumToJSON(value);
    } else if constexpr (gearbase::fields::IsSharedPtr<T>::value) {
        if (!value) return Json(nullptr);
        return encode(*value);
    } else if constexpr (gearbase::fields::IsOptional<T>::value) {
        if (!value) return Json(nullptr);
        return encode(*value);
    } else if constexpr (detail::IsVector<T>::value) {
        Json list = Json::array();
        for (const auto& element : value) {
            if constexpr (gearbase::fields::IsSharedPtr<typename T::value_type>::value) {
                if (!element)
                    throw EncodingError("a list of records holds no record at index " + std::to_string(list.size()));
            }
            list.push_back(encode(element));
        }
        return list;
    } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                         std::is_convertible_v<const T&, std::string_view>) {
        return Json(value);
    } else {
        static_assert(sizeof(T) == 0, "this type has no JSON form");
    }
}

// Drops the null entries of every dictionary in `json`, at every depth. Null list
// elements stay, so that positions keep their meaning.
void removeNulls(Json& json);

template <class T>
Json jsonFrom(const T& value, bool removeNils) {
    Json json = encode(value);
    if (removeNils) removeNulls(json);
    return json;
}

// Decodes T from `json`: `sharedmodel::deviceSettingsFromJSON` for DeviceSettings,
// `T::fromJSON` otherwise. Throws gearbase::coding::DecodingError.
template <class T>
auto object(const Json& json, const gearbase::coding::DecodingOptions* options = nullptr) {
    if constexpr (std::is_same_v<T, gearbase::DeviceSettings>) {
        return gearbase::coding::decode(json, &deviceSettingsFromJSON, options);
    } else {
        return gearbase::coding::decode(
            json, [](const gearbase::coding::Decoder& d) { return T::fromJSON(d); }, options);
    }
}

// The deepest nesting of objects and lists that jsonDictionary accepts.
inline constexpr std::size_t kMaxJSONDepth = 256;

// The JSON object in `text`; nothing when the text is not JSON, holds anything but
// an object, or nests deeper than kMaxJSONDepth.
std::optional<Json> jsonDictionary(std::string_view text);
// The JSON object or list in `text` (a server's answer); nothing when the text is
// not JSON, holds anything else at the top, or nests deeper than kMaxJSONDepth.
std::optional<Json> jsonObjectOrArray(std::string_view text);

// `base` with every key of `other` set to other's value, except that where both
// hold a dictionary under a key the two are merged the same way. When either is
// not a dictionary the result is `other`. The walk needs no deep stack; the
// copies it makes recurse as deep as the values, which is why outside text comes
// in through jsonDictionary.
Json deepMerge(const Json& base, const Json& other);

}  // namespace sharedmodel
