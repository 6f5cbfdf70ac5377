/*
 * Turns JSON text into typed values and reports failures with the path at which they arose. Text
 * enters through parse, and a Decoder then pairs a pointer into the document with a path and the
 * options. container() checks for an object, and decoderFor looks a key up in it and returns a
 * Decoder one key deeper. The typed getters end in readInteger, readBoolAt, readDoubleAt or
 * readStringAt, which test for null first, then for the kind, and convert last. Decoders and
 * containers point into the document, so it must stay alive and unmodified while they are in use.
 */
#include "Gearbase/Coding.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "Platform/Files/BoundedJson.h"

namespace gearbase::coding {
namespace {

// A function-local static lives until the program ends, so containers can store its address and
// hand it down to nested decoders.
const DecodingOptions& defaultOptions() {
    static const DecodingOptions options;
    return options;
}

// How the platform's decoder names the kind of value it found.
const char* foundDescription(const Json& v) {
    // Booleans share the text for numbers and binary values the one for strings, so reading true
    // as an Int says "found a number". The default case takes the remaining kind, a discarded
    // value.
    switch (v.type()) {
        case Json::value_t::null: return "a null value";
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        case Json::value_t::string:
        case Json::value_t::binary: return "a string/data";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "a dictionary";
        default: return "nothing";
    }
}

std::string numberText(const Json& v) { return v.dump(); }

// Reads an integer in [lo, hi] named `typeName`. Integral floats (1031.0) are
// accepted; fractional ones and values out of range are not.
template <class I>
I readInteger(const Json& v, const CodingPath& path, std::string_view typeName) {
    // Null has to be caught before the kind test: is_number() is false for it too, and the error
    // would come out as typeMismatch instead of valueNotFound.
    if (v.is_null()) throw DecodingError::valueNotFound(path, typeName);
    if (!v.is_number()) throw DecodingError::typeMismatch(path, typeName, v);
    auto notFitting = [&] {
        return DecodingError::dataCorrupted(
            path, fmt::format("Parsed JSON number <{}> does not fit in {}.", numberText(v), typeName));
    };
    // Must precede the is_number_integer() branch, which is true for unsigned values as well. Read
    // there as int64_t, 9223372036854775808 would turn negative; here it exceeds the int64_t
    // maximum and is refused, while a uint64_t read returns it.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) throw notFitting();
        return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        // For uint64_t a negative value is the sole way to miss the range, as every non-negative
        // int64_t fits. A narrower unsigned type would need an upper check too.
        if constexpr (std::is_unsigned_v<I>) {
            if (i < 0) throw notFitting();
            return static_cast<I>(i);
        } else {
            if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) throw notFitting();
            return static_cast<I>(i);
        }
    }
    double d = v.get<double>();
    // The bounds are powers of two (exact as doubles); the upper one is excluded.
    const double lo = static_cast<double>(std::numeric_limits<I>::min());
    // Negating the minimum gives one past the maximum: 2147483648.0 for int32_t. The int64_t
    // maximum itself has no exact double and would round up to 2^63, letting a value through that
    // the cast below cannot hold. The unsigned constant is 2^64 and so suits uint64_t alone.
    const double hi =
        std::is_unsigned_v<I> ? 18446744073709551616.0 : -static_cast<double>(std::numeric_limits<I>::min());
    // Truncation finds fractions: 1031.5 becomes 1031 and differs, 1031.0 does not. The range must
    // be settled before the cast, because converting a double outside the target's range is
    // undefined behaviour.
    if (!std::isfinite(d) || std::trunc(d) != d || d < lo || d >= hi) throw notFitting();
    return static_cast<I>(d);
}

bool readBoolAt(const Json& v, const CodingPath& path) {
    if (v.is_null()) throw DecodingError::valueNotFound(path, "Bool");
    if (!v.is_boolean()) throw DecodingError::typeMismatch(path, "Bool", v);
    return v.get<bool>();
}

// Integers are accepted and converted, so 3 reads as 3.0; beyond 2^53 they may be rounded. A
// Boolean fails is_number() and throws typeMismatch.
double readDoubleAt(const Json& v, const CodingPath& path) {
    if (v.is_null()) throw DecodingError::valueNotFound(path, "Double");
    if (!v.is_number()) throw DecodingError::typeMismatch(path, "Double", v);
    return v.get<double>();
}

std::string readStringAt(const Json& v, const CodingPath& path) {
    if (v.is_null()) throw DecodingError::valueNotFound(path, "String");
    if (!v.is_string()) throw DecodingError::typeMismatch(path, "String", v);
    return v.get<std::string>();
}

}  // namespace

// ---- paths and errors ------------------------------------------------------

std::string describePath(const CodingPath& path) {
    std::string out;
    for (const auto& key : path) {
        if (!out.empty()) out.push_back('.');
        out += key.stringValue;
    }
    return out;
}

// Takes the path by value and extends that copy, so the caller's path stays as it was and siblings
// can be built from the same one.
CodingPath appending(CodingPath path, CodingKey key) {
    path.push_back(std::move(key));
    return path;
}

CodingPath appending(CodingPath path, std::string_view key) {
    path.push_back(CodingKey{std::string(key), std::nullopt});
    return path;
}

DecodingError::DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription, std::string key)
    : kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)),
      key_(std::move(key)) {
    // Works from the members, since the parameters have been moved from. Composing the text here
    // lets what() be noexcept and merely return a pointer into what_.
    what_ = debugDescription_;
    if (!codingPath_.empty()) what_ += fmt::format(" (coding path: {})", describePath(codingPath_));
}

DecodingError DecodingError::keyNotFound(const CodingPath& containerPath, std::string_view key) {
    return DecodingError(Kind::keyNotFound, containerPath,
                         fmt::format("No value associated with key CodingKeys(stringValue: \"{0}\", intValue: nil) "
                                     "(\"{0}\").",
                                     key),
                         std::string(key));
}

DecodingError DecodingError::valueNotFound(const CodingPath& path, std::string_view typeName) {
    return DecodingError(Kind::valueNotFound, path, fmt::format("Expected {} value but found null instead.", typeName));
}

DecodingError DecodingError::typeMismatch(const CodingPath& path, std::string_view typeName, const Json& found) {
    return DecodingError(Kind::typeMismatch, path,
                         fmt::format("Expected to decode {} but found {} instead.", typeName, foundDescription(found)));
}

DecodingError DecodingError::dataCorrupted(const CodingPath& path, std::string description) {
    return DecodingError(Kind::dataCorrupted, path, std::move(description));
}

// ---- Decoder ---------------------------------------------------------------

Decoder::Decoder(const Json& value, CodingPath codingPath, const DecodingOptions* options)
    : value_(&value), codingPath_(std::move(codingPath)), options_(options) {}

const DecodingOptions& Decoder::options() const { return options_ ? *options_ : defaultOptions(); }

KeyedContainer Decoder::container() const {
    if (value_->is_null()) throw DecodingError::valueNotFound(codingPath_, "Dictionary<String, Any>");
    if (!value_->is_object()) throw DecodingError::typeMismatch(codingPath_, "Dictionary<String, Any>", *value_);
    // Passes on the resolved options, so decoders below a container hold a non-null pointer even
    // if the root was made with null.
    return KeyedContainer(*value_, codingPath_, &options());
}

SingleValueContainer Decoder::singleValueContainer() const { return SingleValueContainer(*this); }

void Decoder::dataCorrupted(std::string description) const {
    throw DecodingError::dataCorrupted(codingPath_, std::move(description));
}

// ---- SingleValueContainer --------------------------------------------------

bool SingleValueContainer::decodeBool() const { return readBoolAt(decoder_.value(), codingPath()); }
int64_t SingleValueContainer::decodeInt64() const {
    return readInteger<int64_t>(decoder_.value(), codingPath(), "Int");
}
int32_t SingleValueContainer::decodeInt32() const {
    return readInteger<int32_t>(decoder_.value(), codingPath(), "Int32");
}
uint64_t SingleValueContainer::decodeUInt64() const {
    return readInteger<uint64_t>(decoder_.value(), codingPath(), "UInt64");
}
double SingleValueContainer::decodeDouble() const { return readDoubleAt(decoder_.value(), codingPath()); }
std::string SingleValueContainer::decodeString() const { return readStringAt(decoder_.value(), codingPath()); }

// ---- KeyedContainer --------------------------------------------------------

KeyedContainer::KeyedContainer(const Json& value, CodingPath codingPath, const DecodingOptions* options)
    : value_(&value), codingPath_(std::move(codingPath)), options_(options) {}

const Json* KeyedContainer::find(std::string_view key) const {
    // The constructor does not check the kind, so a container built directly over a list acts like
    // an empty one here: contains() is false and required getters throw keyNotFound.
    if (!value_->is_object()) return nullptr;
    auto it = value_->find(std::string(key));
    return it == value_->end() ? nullptr : &*it;
}

bool KeyedContainer::contains(std::string_view key) const { return find(key) != nullptr; }

bool KeyedContainer::isAbsent(std::string_view key) const {
    auto* v = find(key);
    return v == nullptr || v->is_null();
}

Decoder KeyedContainer::decoderFor(std::string_view key) const {
    auto* v = find(key);
    // A null value passes this test, as only a missing key gives a null pointer. Whoever reads the
    // value then decides; the typed getters throw valueNotFound.
    if (!v) throw DecodingError::keyNotFound(codingPath_, key);
    return Decoder(*v, appending(codingPath_, key), options_);
}

bool KeyedContainer::decodeBool(std::string_view key) const { return readBool(decoderFor(key)); }
int64_t KeyedContainer::decodeInt64(std::string_view key) const { return readInt64(decoderFor(key)); }
int32_t KeyedContainer::decodeInt32(std::string_view key) const {
    return decoderFor(key).singleValueContainer().decodeInt32();
}
uint64_t KeyedContainer::decodeUInt64(std::string_view key) const {
    return decoderFor(key).singleValueContainer().decodeUInt64();
}
double KeyedContainer::decodeDouble(std::string_view key) const { return readDouble(decoderFor(key)); }
std::string KeyedContainer::decodeString(std::string_view key) const { return readString(decoderFor(key)); }

std::optional<bool> KeyedContainer::decodeBoolIfPresent(std::string_view key) const {
    // Has to come first, because decodeBool throws for a missing key and for null. {"a": null}
    // gives std::nullopt, but {"a": 1} goes on and throws typeMismatch; the other IfPresent
    // getters follow the same pattern.
    if (isAbsent(key)) return std::nullopt;
    return decodeBool(key);
}
std::optional<int64_t> KeyedContainer::decodeInt64IfPresent(std::string_view key) const {
    if (isAbsent(key)) return std::nullopt;
    return decodeInt64(key);
}
std::optional<int32_t> KeyedContainer::decodeInt32IfPresent(std::string_view key) const {
    if (isAbsent(key)) return std::nullopt;
    return decodeInt32(key);
}
std::optional<uint64_t> KeyedContainer::decodeUInt64IfPresent(std::string_view key) const {
    if (isAbsent(key)) return std::nullopt;
    return decodeUInt64(key);
}
std::optional<double> KeyedContainer::decodeDoubleIfPresent(std::string_view key) const {
    if (isAbsent(key)) return std::nullopt;
    return decodeDouble(key);
}
std::optional<std::string> KeyedContainer::decodeStringIfPresent(std::string_view key) const {
    if (isAbsent(key)) return std::nullopt;
    return decodeString(key);
}

// readArray relies on this before it iterates: the JSON library also lets a loop run over an
// object's values, or once over a single number, so without the check such input would pass as a
// list.
void KeyedContainer::checkArray(const Decoder& decoder) {
    if (decoder.value().is_null()) throw DecodingError::valueNotFound(decoder.codingPath(), "Array<Any>");
    if (!decoder.value().is_array())
        throw DecodingError::typeMismatch(decoder.codingPath(), "Array<Any>", decoder.value());
}

// ---- element readers and parsing -------------------------------------------

bool readBool(const Decoder& d) { return d.singleValueContainer().decodeBool(); }
int64_t readInt64(const Decoder& d) { return d.singleValueContainer().decodeInt64(); }
double readDouble(const Decoder& d) { return d.singleValueContainer().decodeDouble(); }
std::string readString(const Decoder& d) { return d.singleValueContainer().decodeString(); }

Json parse(std::string_view text) {
    // Nested at most as deep as any JSON of ours: decoding, copying or comparing a
    // deeper value would recurse as deep as it goes.
    Json json = platform::files::parseJsonWithin<Json>(text);
    // A discarded value marks failed parsing and has to become an exception before anything
    // decodes it. With the empty path, what() shows the text without a path suffix.
    if (json.is_discarded()) throw DecodingError::dataCorrupted({}, "The given data was not valid JSON.");
    return json;
}

}  // namespace gearbase::coding
