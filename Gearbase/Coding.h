// Keyed (JSON) coding of the device model.
//
// The records' JSON forms follow the platform's keyed coding: every read carries
// its coding path (the keys from the document's root down to the value), and a
// failed read throws `DecodingError` with one of four kinds and the texts below.
// Integers, floats and Booleans are kept apart: 1031.5 and true are not integers,
// a number is not a Boolean, and nothing but a text is a text.
//
// Conventions for the records (all of Gearbase uses them):
//
//     Json toJSON() const;                              // ordered: keys in field order
//     static std::shared_ptr<T> fromJSON(const coding::Decoder&);
//
// and, for values (enumerations, `Language`), `static T fromJSON(const Decoder&)`.
// A record's decoder opens `decoder.container()` and reads its fields in
// declaration order with the typed getters; nested values go through
// `decode(key, &Nested::fromJSON)`. Optional fields use the `...IfPresent` getters,
// which treat a missing key and a null value alike as absent.
//
// Error texts (`DecodingError::debugDescription()`), as the platform's JSON
// decoder words them:
//   keyNotFound    No value associated with key CodingKeys(stringValue: "K", intValue: nil) ("K").
//   valueNotFound  Expected String value but found null instead.
//   typeMismatch   Expected to decode Int but found a string/data instead.
//   dataCorrupted  Parsed JSON number <1031.5> does not fit in Int.   (and any text a decoder gives,
//                  such as "Undefined PowerMode raw value: x" or "Unsupported `Language` type")
// Found-kinds are "a null value", "a number" (Booleans included), "a string/data",
// "an array" and "a dictionary"; type names are "Int", "Int32", "UInt64",
// "Double", "Bool", "String", "Dictionary<String, Any>" and "Array<Any>".
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::locale {
class LocaleDatabase;
}

namespace gearbase::coding {

// JSON with keys kept in insertion order, so records write their fields in
// declaration order.
using Json = nlohmann::ordered_json;

struct CodingKey {
    std::string stringValue;
    std::optional<int64_t> intValue;  // set for list positions ("Index 3")

    static CodingKey index(int64_t i) { return CodingKey{"Index " + std::to_string(i), i}; }
    bool operator==(const CodingKey&) const = default;
};
using CodingPath = std::vector<CodingKey>;

// "general.ehsSettings.phoneName", list positions as "Index 2"; empty at the root.
std::string describePath(const CodingPath& path);
CodingPath appending(CodingPath path, CodingKey key);
CodingPath appending(CodingPath path, std::string_view key);

class DecodingError : public std::exception {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription, std::string key = {});

    Kind kind() const { return kind_; }
    // For keyNotFound the path of the container that lacks the key; otherwise the
    // path of the value.
    const CodingPath& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }
    // For keyNotFound: the missing key.
    const std::string& key() const { return key_; }
    // The description, followed by " (coding path: ...)" when the path is not empty.
    const char* what() const noexcept override { return what_.c_str(); }

    static DecodingError keyNotFound(const CodingPath& containerPath, std::string_view key);
    static DecodingError valueNotFound(const CodingPath& path, std::string_view typeName);
    static DecodingError typeMismatch(const CodingPath& path, std::string_view typeName, const Json& found);
    static DecodingError dataCorrupted(const CodingPath& path, std::string description);

private:
    Kind kind_;
    CodingPath codingPath_;
    std::string debugDescription_;
    std::string key_;
    std::string what_;
};

// What the caller of a decoding hands down to every decoder of the tree.
struct DecodingOptions {
    // The locale database `Language` asks; null means the platform's (ICU).
    const platform::locale::LocaleDatabase* localeDatabase = nullptr;
};

class KeyedContainer;
class SingleValueContainer;

// A position in the document: a value, its coding path and the options.
// Holds a reference to the value: the document must outlive the decoder.
class Decoder {
public:
    explicit Decoder(const Json& value, CodingPath codingPath = {}, const DecodingOptions* options = nullptr);

    const Json& value() const { return *value_; }
    const CodingPath& codingPath() const { return codingPath_; }
    const DecodingOptions& options() const;

    // A keyed container over this value; throws typeMismatch
    // ("Dictionary<String, Any>") when it is not an object, valueNotFound for null.
    KeyedContainer container() const;
    SingleValueContainer singleValueContainer() const;

    // Throws dataCorrupted at this position.
    [[noreturn]] void dataCorrupted(std::string description) const;

private:
    const Json* value_;
    CodingPath codingPath_;
    const DecodingOptions* options_;
};

// One value.
class SingleValueContainer {
public:
    explicit SingleValueContainer(Decoder decoder) : decoder_(std::move(decoder)) {}

    const CodingPath& codingPath() const { return decoder_.codingPath(); }
    bool decodeNil() const { return decoder_.value().is_null(); }
    bool decodeBool() const;
    int64_t decodeInt64() const;
    int32_t decodeInt32() const;
    uint64_t decodeUInt64() const;
    double decodeDouble() const;
    std::string decodeString() const;
    [[noreturn]] void dataCorrupted(std::string description) const { decoder_.dataCorrupted(std::move(description)); }

private:
    Decoder decoder_;
};

// An object's entries. Keys that no getter asks for are ignored.
class KeyedContainer {
public:
    // `value` must be an object (see `Decoder::container`).
    KeyedContainer(const Json& value, CodingPath codingPath, const DecodingOptions* options);

    const CodingPath& codingPath() const { return codingPath_; }
    bool contains(std::string_view key) const;
    // True when the key is missing or holds null.
    bool isAbsent(std::string_view key) const;

    // Required fields: missing key -> keyNotFound, null -> valueNotFound, another
    // kind -> typeMismatch (integers out of range or fractional -> dataCorrupted).
    bool decodeBool(std::string_view key) const;
    int64_t decodeInt64(std::string_view key) const;
    int32_t decodeInt32(std::string_view key) const;
    uint64_t decodeUInt64(std::string_view key) const;
    double decodeDouble(std::string_view key) const;
    std::string decodeString(std::string_view key) const;

    // Optional fields: a missing key or null gives std::nullopt; any other value
    // must be of the type.
    std::optional<bool> decodeBoolIfPresent(std::string_view key) const;
    std::optional<int64_t> decodeInt64IfPresent(std::string_view key) const;
    std::optional<int32_t> decodeInt32IfPresent(std::string_view key) const;
    std::optional<uint64_t> decodeUInt64IfPresent(std::string_view key) const;
    std::optional<double> decodeDoubleIfPresent(std::string_view key) const;
    std::optional<std::string> decodeStringIfPresent(std::string_view key) const;

    // The decoder positioned at the key's value (path extended by the key). A
    // missing key throws keyNotFound; null is handed to the decoder.
    Decoder decoderFor(std::string_view key) const;

    // Required nested value, read by `read(const Decoder&)`.
    template <class F>
    auto decode(std::string_view key, F&& read) const -> std::invoke_result_t<F, const Decoder&> {
        return std::forward<F>(read)(decoderFor(key));
    }
    // Optional nested value: a missing key or null gives std::nullopt.
    template <class F>
    auto decodeIfPresent(std::string_view key, F&& read) const
        -> std::optional<std::invoke_result_t<F, const Decoder&>> {
        if (isAbsent(key)) return std::nullopt;
        return std::forward<F>(read)(decoderFor(key));
    }
    // Required list; each element read by `read(const Decoder&)` at "Index i".
    template <class F>
    auto decodeArray(std::string_view key, F&& read) const -> std::vector<std::invoke_result_t<F, const Decoder&>> {
        return readArray(decoderFor(key), read);
    }
    template <class F>
    auto decodeArrayIfPresent(std::string_view key, F&& read) const
        -> std::optional<std::vector<std::invoke_result_t<F, const Decoder&>>> {
        if (isAbsent(key)) return std::nullopt;
        return readArray(decoderFor(key), read);
    }

    KeyedContainer nestedContainer(std::string_view key) const { return decoderFor(key).container(); }

    // Reads a list at `decoder`: throws typeMismatch ("Array<Any>") for anything
    // but a list.
    template <class F>
    static auto readArray(const Decoder& decoder, F& read) -> std::vector<std::invoke_result_t<F, const Decoder&>> {
        checkArray(decoder);
        std::vector<std::invoke_result_t<F, const Decoder&>> out;
        out.reserve(decoder.value().size());
        int64_t i = 0;
        for (const auto& element : decoder.value()) {
            out.push_back(
                read(Decoder(element, appending(decoder.codingPath(), CodingKey::index(i)), &decoder.options())));
            ++i;
        }
        return out;
    }

private:
    static void checkArray(const Decoder& decoder);
    const Json* find(std::string_view key) const;

    const Json* value_;
    CodingPath codingPath_;
    const DecodingOptions* options_;
};

// Element readers for `decodeArray`.
bool readBool(const Decoder& d);
int64_t readInt64(const Decoder& d);
double readDouble(const Decoder& d);
std::string readString(const Decoder& d);

// Parses JSON text; malformed text throws dataCorrupted
// "The given data was not valid JSON." at the root.
Json parse(std::string_view text);

// Runs `read` on the whole document, at the root.
template <class F>
auto decode(const Json& document, F&& read, const DecodingOptions* options = nullptr) {
    return std::forward<F>(read)(Decoder(document, {}, options));
}

// Writing helpers: optional fields are written only when present.
template <class T>
void encodeIfPresent(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = *value;
}

}  // namespace gearbase::coding
