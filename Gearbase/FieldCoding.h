// Field-by-field coding of the device, event and settings records, in both of
// their forms: keyed JSON (Gearbase/Coding.h) and the keyed secure archive
// (Platform/Archive). A record's coder is then one line per field, in declaration
// order, and every record treats a field of a given C++ type the same way:
//
//   type of the field                JSON                          archive
//   bool                             true / false                  bool
//   std::int64_t, std::int32_t       number                        int64
//   std::uint64_t                    number                        int64 (same bits)
//   std::string                      string                        string
//   an integer enumeration           its name text    int64 raw value, range-checked
//   std::shared_ptr<R> (a record)    R::toJSON / R::fromJSON       nested object of R's class
//   std::vector<int64_t / string>    array                         list entry
//   Language                         always written: its code, or  int64, left out when no code
//                                    {} for none ({} reads as none)
//   std::optional<X>                 written only when present; a missing key or null reads as absent
//   a null record pointer            left out; read back as null only where the field list marks
//                                    it optionalRecord (getOptional / unarchiveOptional)
//
// JSON reads throw coding::DecodingError; archive reads answer false and leave the
// unarchiver failed, so the enclosing decode yields no object.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Gearbase/Coding.h"
#include "Gearbase/Enumerations.h"
#include "Gearbase/Language.h"
#include "Platform/Archive/Archive.h"

namespace gearbase {

// ---- integer enumerations as JSON text ------------------------------

template <IntegerEnumeration E>
coding::Json enumToJSON(E value) {
    return coding::Json(std::string(nameText(value)));
}

// Reads one text and gives the case it names. A value that is not a text fails with
// the reader's own error; a text that names no case with the "Undefined ..." one.
template <IntegerEnumeration E>
E enumFromJSON(const coding::Decoder& decoder) {
    std::string text = decoder.singleValueContainer().decodeString();
    if (auto value = enumFromNameText<E>(text)) return *value;
    decoder.dataCorrupted(undefinedRawValueDescription<E>(text));
}

namespace fields {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <>
struct IsVector<std::vector<std::int64_t>> : std::true_type {};
template <>
struct IsVector<std::vector<std::string>> : std::true_type {};

// ---- JSON ------------------------------------------------------------------------

template <class T>
coding::Json toJSON(const T& value) {
    if constexpr (IntegerEnumeration<T>) {
        return enumToJSON(value);
    } else if constexpr (IsSharedPtr<T>::value) {
        return value->toJSON();
    } else if constexpr (requires { value.toJSON(); }) {
        return value.toJSON();
    } else {
        return coding::Json(value);
    }
}

// Writes `value` under `key`; an absent optional leaves the key out.
template <class T>
void put(coding::Json& object, std::string_view key, const T& value) {
    if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
        if (!value) return;
    }
    if constexpr (IsOptional<T>::value) {
        put(object, key, *value);
    } else {
        object[std::string(key)] = toJSON(value);
    }
}

template <class T>
T read(const coding::Decoder& decoder) {
    if constexpr (std::is_same_v<T, bool>) {
        return decoder.singleValueContainer().decodeBool();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return decoder.singleValueContainer().decodeInt64();
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return decoder.singleValueContainer().decodeInt32();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return decoder.singleValueContainer().decodeUInt64();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return decoder.singleValueContainer().decodeString();
    } else if constexpr (IntegerEnumeration<T>) {
        return enumFromJSON<T>(decoder);
    } else if constexpr (std::is_same_v<T, Language>) {
        // The empty object that `Language::toJSON` writes for "no code" reads back as
        // no code; anything else is for `Language` to accept or refuse.
        const auto& raw = decoder.value();
        return raw.is_object() && raw.empty() ? Language() : Language::fromJSON(decoder);
    } else if constexpr (IsSharedPtr<T>::value) {
        return T::element_type::fromJSON(decoder);
    } else if constexpr (requires { T::fromJSON(decoder); }) {
        return T::fromJSON(decoder);
    } else if constexpr (IsVector<T>::value) {
        auto element = [](const coding::Decoder& d) { return read<typename T::value_type>(d); };
        return coding::KeyedContainer::readArray(decoder, element);
    } else {
        static_assert(sizeof(T) == 0, "no JSON coding for this field type");
    }
}

// Reads the field under `key`: required unless T is an optional, whose missing key
// or null gives an absent value.
template <class T>
T get(const coding::KeyedContainer& container, std::string_view key) {
    if constexpr (IsOptional<T>::value) {
        if (container.isAbsent(key)) return std::nullopt;
        return get<typename T::value_type>(container, key);
    } else {
        return read<T>(container.decoderFor(key));
    }
}

// ---- archive ---------------------------------------------------------------------

template <class T>
void archive(platform::archive::KeyedArchiver& archiver, std::string_view key, const T& value) {
    if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
        if (!value) return;
    }
    if constexpr (IsOptional<T>::value) {
        archive(archiver, key, *value);
    } else if constexpr (std::is_same_v<T, bool>) {
        archiver.encodeBool(key, value);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        archiver.encodeInt64(key, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        archiver.encodeInt64(key, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        archiver.encodeString(key, value);
    } else if constexpr (IntegerEnumeration<T>) {
        archiver.encodeInt64(key, rawValue(value));
    } else if constexpr (std::is_same_v<T, Language>) {
        archive(archiver, key, value.wrappedValue());
    } else if constexpr (IsSharedPtr<T>::value) {
        archiver.encodeObject(key, *value);
    } else if constexpr (std::is_base_of_v<platform::archive::Object, T>) {
        archiver.encodeObject(key, value);
    } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
        archiver.encodeInt64s(key, value);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        archiver.encodeStrings(key, value);
    } else {
        static_assert(sizeof(T) == 0, "no archive coding for this field type");
    }
}

// Reads the entry under `key` into `out`. A required entry that is missing, of
// another kind or out of range fails the unarchiver and answers false; an optional
// one that is missing leaves `out` absent.
template <class T>
bool unarchive(platform::archive::KeyedUnarchiver& unarchiver, std::string_view key, T& out) {
    if constexpr (IsOptional<T>::value) {
        if (unarchiver.failed()) return false;
        if (!unarchiver.contains(key)) {
            out.reset();
            return true;
        }
        using V = typename T::value_type;
        if constexpr (std::is_default_constructible_v<V>) {
            V value{};
            if (!unarchive(unarchiver, key, value)) return false;
            out = std::move(value);
        } else {
            // A value class of the runtime (DeviceID): no empty value to read into.
            auto v = unarchiver.decodeObject<V>(key);
            if (!v) return false;
            out = *v;
        }
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        auto v = unarchiver.decodeBool(key);
        if (v) out = *v;
        return v.has_value();
    } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
        auto v = unarchiver.decodeInt64(key);
        if (v) out = static_cast<T>(*v);
        return v.has_value();
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        auto v = unarchiver.decodeInt64(key);
        if (!v) return false;
        if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
            unarchiver.fail("entry \"" + std::string(key) + "\" does not fit in a 32-bit integer");
            return false;
        }
        out = static_cast<std::int32_t>(*v);
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        auto v = unarchiver.decodeString(key);
        if (v) out = std::move(*v);
        return v.has_value();
    } else if constexpr (IntegerEnumeration<T>) {
        auto v = unarchiver.decodeInt64(key);
        if (!v) return false;
        auto e = enumFromRawValue<T>(*v);
        if (!e) {
            unarchiver.fail("entry \"" + std::string(key) + "\" is no case of " + std::string(EnumTraits<T>::typeName));
            return false;
        }
        out = *e;
        return true;
    } else if constexpr (std::is_same_v<T, Language>) {
        std::optional<std::int64_t> code;
        if (!unarchive(unarchiver, key, code)) return false;
        out.setWrappedValue(code);
        return true;
    } else if constexpr (IsSharedPtr<T>::value) {
        auto v = unarchiver.decodeObject<typename T::element_type>(key);
        if (!v) return false;
        out = std::move(v);
        return true;
    } else if constexpr (std::is_base_of_v<platform::archive::Object, T>) {
        auto v = unarchiver.decodeObject<T>(key);
        if (v) out = *v;
        return v != nullptr;
    } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
        auto v = unarchiver.decodeInt64s(key);
        if (v) out = std::move(*v);
        return v.has_value();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        auto v = unarchiver.decodeStrings(key);
        if (v) out = std::move(*v);
        return v.has_value();
    } else {
        static_assert(sizeof(T) == 0, "no archive coding for this field type");
    }
}

// ---- fields that may be absent -----------------------------------------------------
//
// An optional field is a std::optional, or a nested record pointer that is null
// when absent. (`put` and `archive` above already leave out both kinds when absent.)

template <class T>
T getOptional(const coding::KeyedContainer& container, std::string_view key) {
    if constexpr (IsSharedPtr<T>::value) {
        if (container.isAbsent(key)) return nullptr;
        return get<T>(container, key);
    } else {
        static_assert(IsOptional<T>::value, "an optional field is a std::optional or a record pointer");
        return get<T>(container, key);
    }
}

template <class T>
bool unarchiveOptional(platform::archive::KeyedUnarchiver& unarchiver, std::string_view key, T& out) {
    if constexpr (IsSharedPtr<T>::value) {
        if (unarchiver.failed()) return false;
        if (!unarchiver.contains(key)) {
            out = nullptr;
            return true;
        }
        return unarchive(unarchiver, key, out);
    } else {
        static_assert(IsOptional<T>::value, "an optional field is a std::optional or a record pointer");
        return unarchive(unarchiver, key, out);
    }
}

// ---- fields a field list marks ------------------------------------------------------
//
// A field list hands most members to `visit` as they are. Three kinds of field are
// coded otherwise and are handed over wrapped, so that the list still names them once:
//
//   optionalRecord(member)          a record pointer that may be null: left out when
//                                   null, a missing key / null / missing entry reads as null
//   writtenToJSONAs(member, map)    JSON carries `map(member)`; JSON reads and both archive
//                                   coders take the member as it is
//   writtenToJSONOnly(member)       written to JSON only: never read, never archived

template <class P>
struct OptionalRecord {
    P& pointer;
};
template <class P>
OptionalRecord<P> optionalRecord(P& pointer) {
    static_assert(IsSharedPtr<std::remove_const_t<P>>::value, "an optional record is a record pointer");
    return {pointer};
}

template <class T, class Map>
struct JSONMapped {
    T& member;
    Map map;
};
template <class T, class Map>
JSONMapped<T, Map> writtenToJSONAs(T& member, Map map) {
    return {member, std::move(map)};
}

template <class T>
struct JSONOutputOnly {
    T& member;
};
template <class T>
JSONOutputOnly<T> writtenToJSONOnly(T& member) {
    return {member};
}

template <class F>
struct IsOptionalRecord : std::false_type {};
template <class P>
struct IsOptionalRecord<OptionalRecord<P>> : std::true_type {};
template <class F>
struct IsJSONMapped : std::false_type {};
template <class T, class Map>
struct IsJSONMapped<JSONMapped<T, Map>> : std::true_type {};
template <class F>
struct IsJSONOutputOnly : std::false_type {};
template <class T>
struct IsJSONOutputOnly<JSONOutputOnly<T>> : std::true_type {};

// One field of a list, as each of the four coders treats it.

template <class F>
void putField(coding::Json& object, std::string_view key, const F& field) {
    if constexpr (IsOptionalRecord<F>::value) {
        put(object, key, field.pointer);
    } else if constexpr (IsJSONMapped<F>::value) {
        put(object, key, field.map(field.member));
    } else if constexpr (IsJSONOutputOnly<F>::value) {
        put(object, key, field.member);
    } else {
        put(object, key, field);
    }
}

template <class F>
void getField(const coding::KeyedContainer& container, std::string_view key, F&& field) {
    using Field = std::remove_cvref_t<F>;
    if constexpr (IsOptionalRecord<Field>::value) {
        field.pointer = getOptional<std::remove_cvref_t<decltype(field.pointer)>>(container, key);
    } else if constexpr (IsJSONMapped<Field>::value) {
        field.member = get<std::remove_cvref_t<decltype(field.member)>>(container, key);
    } else if constexpr (IsJSONOutputOnly<Field>::value) {
        // never read
    } else {
        field = get<Field>(container, key);
    }
}

template <class F>
void archiveField(platform::archive::KeyedArchiver& archiver, std::string_view key, const F& field) {
    if constexpr (IsOptionalRecord<F>::value) {
        archive(archiver, key, field.pointer);
    } else if constexpr (IsJSONMapped<F>::value) {
        archive(archiver, key, field.member);
    } else if constexpr (IsJSONOutputOnly<F>::value) {
        // not archived
    } else {
        archive(archiver, key, field);
    }
}

template <class F>
bool unarchiveField(platform::archive::KeyedUnarchiver& unarchiver, std::string_view key, F&& field) {
    using Field = std::remove_cvref_t<F>;
    if constexpr (IsOptionalRecord<Field>::value) {
        return unarchiveOptional(unarchiver, key, field.pointer);
    } else if constexpr (IsJSONMapped<Field>::value) {
        return unarchive(unarchiver, key, field.member);
    } else if constexpr (IsJSONOutputOnly<Field>::value) {
        return true;
    } else {
        return unarchive(unarchiver, key, field);
    }
}

// ---- whole records from one field list -------------------------------------------
//
// A record keeps one list of its fields, `static void forEachField(R& record, Visit&&
// visit)` calling `visit(key, member)` per field in coding order (const or not, as
// `record` is; a marked field wrapped as above), and makes all four of its coders
// from it, so no coder can miss a key.

template <class R>
coding::Json recordToJSON(const R& record) {
    auto object = coding::Json::object();
    R::forEachField(record, [&](const char* key, const auto& field) { putField(object, key, field); });
    return object;
}

// Reads every field into `record` (a blank one); throws as `get` does.
template <class R>
void recordFromJSON(const coding::Decoder& decoder, R& record) {
    auto container = decoder.container();
    R::forEachField(record, [&](const char* key, auto&& field) { getField(container, key, field); });
}

template <class R>
void recordEncode(platform::archive::KeyedArchiver& archiver, const R& record) {
    R::forEachField(record, [&](const char* key, const auto& field) { archiveField(archiver, key, field); });
}

// Reads every field into `record` (a blank one); false, with the unarchiver failed,
// at the first field that cannot be read.
template <class R>
bool recordDecode(platform::archive::KeyedUnarchiver& unarchiver, R& record) {
    bool ok = true;
    R::forEachField(record, [&](const char* key, auto&& field) { ok = ok && unarchiveField(unarchiver, key, field); });
    return ok;
}

}  // namespace fields
}  // namespace gearbase
