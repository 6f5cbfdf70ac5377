// Keyed secure archive: the stand-in for the platform's object runtime with keyed
// secure archiving.
//
// An archive is a tree of keyed containers. Each entry is typed: int64, double,
// bool, string, bytes, a nested object, a list of objects, a list of int64 or of
// strings, or a property-list value (`Value`). A nested object is written with the
// name its class was registered under, and read back only when that name is
// registered and allowed for the read; there are no references or cycles.
//
// A class takes part by deriving from `Object` and offering
//
//     void encode(platform::archive::KeyedArchiver&) const;
//     static std::shared_ptr<T> decode(platform::archive::KeyedUnarchiver&);
//
// and by being registered under a name, usually its plain type name:
//
//     PLATFORM_ARCHIVE_REGISTER_CLASS(gearbase::DeviceID, "DeviceID");
//     PLATFORM_ARCHIVE_REGISTER_CLASS(gearbase::LEDSettings, "LEDSEttings");
//
// Decoding never throws and never crashes on bad input: a malformed archive, an
// unknown or disallowed class, or a missing or mistyped required entry makes the
// read yield no object (nullptr / std::nullopt), and the unarchiver keeps the
// first reason as its error text.
//
// Wire form: the entry tree as a JSON value, written as CBOR
// (nlohmann::json::to_cbor). The top level is
//     {"$archiver": "Korvel.KeyedArchiver", "$version": 1, "$top": {<entries>}}
// and a nested object is {"$class": <name>, "$fields": {<entries>}}. Scalars use
// CBOR's own kinds, so integers, floats, booleans, texts and byte strings stay
// apart; a property-list value is wrapped as {"$value": <value>}.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::archive {

using Bytes = std::vector<uint8_t>;
// A property-list value: null, bool, integer, float, text, bytes (binary), list or
// dictionary. Used for error user information.
using Value = nlohmann::json;
using AllowedClasses = std::set<std::string, std::less<>>;

class KeyedArchiver;
class KeyedUnarchiver;

// The root object class. Identity is the object unless a subclass says otherwise.
class Object {
public:
    virtual ~Object() = default;

    // Equality as the runtime sees it; the default is identity.
    virtual bool isEqual(const Object* other) const { return other == this; }
    virtual std::size_t hash() const { return std::hash<const void*>{}(this); }
    // "<ClassName: 0x...>" unless overridden.
    virtual std::string description() const;

    // The name this object's class is registered under; for an unregistered class
    // the demangled C++ type name.
    std::string className() const;
};

// Process-wide map between class names and classes.
class ClassRegistry {
public:
    using Decoder = std::function<std::shared_ptr<Object>(KeyedUnarchiver&)>;
    using Encoder = std::function<void(const Object&, KeyedArchiver&)>;

    static ClassRegistry& shared();

    // Registers T under `name`. Registering the same class under the same name
    // again is harmless; a name already taken by another class, or a class already
    // registered under another name, throws std::logic_error.
    template <class T>
    void registerClass(std::string name) {
        static_assert(std::is_base_of_v<Object, T>, "archived classes derive from platform::archive::Object");
        add(
            std::move(name), typeid(T), [](KeyedUnarchiver& c) -> std::shared_ptr<Object> { return T::decode(c); },
            [](const Object& o, KeyedArchiver& c) { static_cast<const T&>(o).encode(c); });
    }

    std::optional<std::string> nameOf(const std::type_info& type) const;
    template <class T>
    std::optional<std::string> nameOf() const {
        return nameOf(typeid(T));
    }
    bool isRegistered(std::string_view name) const;
    // Every registered name, sorted.
    AllowedClasses registeredNames() const;

    // For the archiver and unarchiver.
    const Decoder* decoderFor(std::string_view name) const;
    const Encoder* encoderFor(const std::type_info& type) const;
    // The encoder and the registered name of a class in one look-up; both null when
    // it is not registered. Entries are never removed, so both stay valid.
    std::pair<const Encoder*, const std::string*> encoderAndNameFor(const std::type_info& type) const;

private:
    void add(std::string name, const std::type_info& type, Decoder decoder, Encoder encoder);

    struct Entry {
        std::type_index type;
        Decoder decoder;
        Encoder encoder;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> byName_;
    std::map<std::type_index, std::string> byType_;
};

// The registered name of T; throws std::logic_error when T is not registered.
template <class T>
std::string classNameOf() {
    auto name = ClassRegistry::shared().nameOf<T>();
    if (!name) throw std::logic_error(std::string("class not registered for archiving: ") + typeid(T).name());
    return *name;
}

// The registered names of the given classes, for an allowed-class set.
template <class... T>
AllowedClasses allowedClasses() {
    return AllowedClasses{classNameOf<T>()...};
}

// Registers a class when the library that holds the line is loaded.
#define PLATFORM_ARCHIVE_CONCAT_(a, b) a##b
#define PLATFORM_ARCHIVE_CONCAT(a, b) PLATFORM_ARCHIVE_CONCAT_(a, b)
#define PLATFORM_ARCHIVE_REGISTER_CLASS(Type, Name)                                           \
    static const bool PLATFORM_ARCHIVE_CONCAT(platformArchiveRegistered_, __COUNTER__) = [] { \
        ::platform::archive::ClassRegistry::shared().registerClass<Type>(Name);               \
        return true;                                                                          \
    }()

// Writes typed entries into one keyed container. Encoding an object whose class is
// not registered is a programming error and throws std::logic_error; nothing else
// throws. A key written again replaces its earlier entry.
//
// Each entry is written in its wire form as it is encoded; `encodedData` puts the
// entries in key order around them. The bytes are those of the entry tree as a
// JSON value written with nlohmann::json::to_cbor (the wire form below), without
// building the tree.
class KeyedArchiver {
public:
    KeyedArchiver();
    // The buffers of an archiver that ends go back to its thread for the next one
    // (nested objects each take one), unless they grew large.
    ~KeyedArchiver();
    KeyedArchiver(const KeyedArchiver&) = default;
    KeyedArchiver& operator=(const KeyedArchiver&) = default;

    void encodeInt64(std::string_view key, int64_t value);
    void encodeDouble(std::string_view key, double value);
    void encodeBool(std::string_view key, bool value);
    void encodeString(std::string_view key, std::string_view value);
    void encodeBytes(std::string_view key, const Bytes& value);
    void encodeInt64s(std::string_view key, const std::vector<int64_t>& values);
    void encodeStrings(std::string_view key, const std::vector<std::string>& values);
    void encodeValue(std::string_view key, const Value& value);
    // The object under its registered class name, with its own entries.
    void encodeObject(std::string_view key, const Object& object);
    // Every element must be non-null.
    template <class T>
    void encodeObjects(std::string_view key, const std::vector<std::shared_ptr<T>>& objects) {
        std::vector<const Object*> list;
        list.reserve(objects.size());
        for (auto& o : objects) list.push_back(o.get());
        encodeObjectList(key, list);
    }

    // Optional entries: written only when present (a null pointer is absent).
    void encodeInt64IfPresent(std::string_view key, const std::optional<int64_t>& v) {
        if (v) encodeInt64(key, *v);
    }
    void encodeDoubleIfPresent(std::string_view key, const std::optional<double>& v) {
        if (v) encodeDouble(key, *v);
    }
    void encodeBoolIfPresent(std::string_view key, const std::optional<bool>& v) {
        if (v) encodeBool(key, *v);
    }
    void encodeStringIfPresent(std::string_view key, const std::optional<std::string>& v) {
        if (v) encodeString(key, *v);
    }
    void encodeBytesIfPresent(std::string_view key, const std::optional<Bytes>& v) {
        if (v) encodeBytes(key, *v);
    }
    void encodeInt64sIfPresent(std::string_view key, const std::optional<std::vector<int64_t>>& v) {
        if (v) encodeInt64s(key, *v);
    }
    void encodeStringsIfPresent(std::string_view key, const std::optional<std::vector<std::string>>& v) {
        if (v) encodeStrings(key, *v);
    }
    template <class T>
    void encodeObjectIfPresent(std::string_view key, const std::shared_ptr<T>& object) {
        if (object) encodeObject(key, *object);
    }

    // The finished archive: these entries as the top-level container.
    Bytes encodedData() const;
    // The same bytes appended to `out`, and about how many they are (for a reserve).
    void appendEncodedData(Bytes& out) const;
    std::size_t encodedSizeHint() const { return values_.size() + 64 + 16 * entries_.size(); }

private:
    void encodeObjectList(std::string_view key, const std::vector<const Object*>& objects);
    // Writes the entry `key` (replacing an earlier one): `write` appends its value's
    // bytes to `values_`.
    template <class Write>
    void put(std::string_view key, Write&& write);
    // The entries as one CBOR map, in key order, appended to `out`.
    void appendFields(Bytes& out) const;
    // `object` as {"$class": name, "$fields": {its entries}}, appended to `out`.
    static void appendObject(Bytes& out, const Object& object);

    struct Entry {
        std::string key;
        std::size_t offset = 0;  // of the value in `values_`
        std::size_t size = 0;
    };
    struct Spares;
    std::vector<Entry> entries_;
    Bytes values_;
};

// Reads typed entries out of one keyed container.
//
// Required reads (`decodeX`) answer std::nullopt / nullptr when the entry is
// missing or of another kind, and mark the whole read as failed. Optional reads
// (`decodeXIfPresent`) answer an empty inner value for a missing entry; a present
// entry of the wrong kind fails as above (outer std::nullopt). Once failed, the
// unarchiver yields no object at the top, whatever the decoders return.
class KeyedUnarchiver {
public:
    // Reads an archive made by `KeyedArchiver::encodedData`. Malformed bytes leave
    // the unarchiver failed (see `failed()` and `error()`); it is then safe to use
    // and every read answers nothing.
    KeyedUnarchiver(std::span<const uint8_t> data, AllowedClasses allowed);
    ~KeyedUnarchiver();
    KeyedUnarchiver(const KeyedUnarchiver&) = delete;
    KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

    bool contains(std::string_view key) const;

    std::optional<int64_t> decodeInt64(std::string_view key);
    std::optional<double> decodeDouble(std::string_view key);
    std::optional<bool> decodeBool(std::string_view key);
    std::optional<std::string> decodeString(std::string_view key);
    std::optional<Bytes> decodeBytes(std::string_view key);
    std::optional<std::vector<int64_t>> decodeInt64s(std::string_view key);
    std::optional<std::vector<std::string>> decodeStrings(std::string_view key);
    std::optional<Value> decodeValue(std::string_view key);

    // The nested object, when its class is registered, is in the allowed set or is
    // T itself, decodes, and is a T.
    template <class T>
    std::shared_ptr<T> decodeObject(std::string_view key) {
        auto object = decodeObjectOfClasses(key, extraAllowed<T>());
        if (!object) return nullptr;
        auto typed = std::dynamic_pointer_cast<T>(object);
        if (!typed) fail(std::string("entry \"") + std::string(key) + "\" holds an object of another class");
        return typed;
    }
    std::shared_ptr<Object> decodeObjectOfClasses(std::string_view key, const AllowedClasses& extra = {});
    // A list of objects, each of a class in the allowed set or in `extra`.
    std::optional<std::vector<std::shared_ptr<Object>>> decodeObjectsOfClasses(std::string_view key,
                                                                               const AllowedClasses& extra = {}) {
        return decodeObjectListOfClasses(key, extra);
    }

    template <class T>
    std::optional<std::vector<std::shared_ptr<T>>> decodeObjects(std::string_view key) {
        auto list = decodeObjectListOfClasses(key, extraAllowed<T>());
        if (!list) return std::nullopt;
        std::vector<std::shared_ptr<T>> typed;
        typed.reserve(list->size());
        for (auto& o : *list) {
            auto t = std::dynamic_pointer_cast<T>(o);
            if (!t) {
                fail(std::string("entry \"") + std::string(key) + "\" holds an object of another class");
                return std::nullopt;
            }
            typed.push_back(std::move(t));
        }
        return typed;
    }

    std::optional<std::optional<int64_t>> decodeInt64IfPresent(std::string_view key) {
        return ifPresent(key, [&] { return decodeInt64(key); });
    }
    std::optional<std::optional<double>> decodeDoubleIfPresent(std::string_view key) {
        return ifPresent(key, [&] { return decodeDouble(key); });
    }
    std::optional<std::optional<bool>> decodeBoolIfPresent(std::string_view key) {
        return ifPresent(key, [&] { return decodeBool(key); });
    }
    std::optional<std::optional<std::string>> decodeStringIfPresent(std::string_view key) {
        return ifPresent(key, [&] { return decodeString(key); });
    }
    std::optional<std::optional<Bytes>> decodeBytesIfPresent(std::string_view key) {
        return ifPresent(key, [&] { return decodeBytes(key); });
    }
    std::optional<std::optional<std::vector<int64_t>>> decodeInt64sIfPresent(std::string_view key) {
        return ifPresent(key, [&] { return decodeInt64s(key); });
    }
    std::optional<std::optional<std::vector<std::string>>> decodeStringsIfPresent(std::string_view key) {
        return ifPresent(key, [&] { return decodeStrings(key); });
    }
    // A missing entry gives {nullptr}; a present one that does not decode gives
    // std::nullopt.
    template <class T>
    std::optional<std::shared_ptr<T>> decodeObjectIfPresent(std::string_view key) {
        if (!contains(key)) return std::shared_ptr<T>{};
        auto o = decodeObject<T>(key);
        if (!o) return std::nullopt;
        return o;
    }

    // Marks the read as failed (a decoder's own validation, such as a value out of
    // range). The first reason is kept.
    void fail(std::string reason);
    bool failed() const;
    // The first failure's reason, or the empty text.
    std::string error() const;

    const AllowedClasses& allowed() const;

private:
    // The archive is read once into a flat table of its items (Archive.cpp); the
    // entries are read from the table as they are asked for.
    struct Item;
    struct Shared;
    KeyedUnarchiver(std::shared_ptr<Shared> shared, const Item* fields);

    // T's registered name as an allowed-class set (empty for Object and for a class
    // not registered yet). A registered name never changes, so each class's set is
    // made once and kept for the process.
    template <class T>
    static const AllowedClasses& extraAllowed() {
        static const AllowedClasses none;
        if constexpr (std::is_same_v<T, Object>) {
            return none;
        } else {
            static std::atomic<const AllowedClasses*> named{nullptr};
            if (const auto* set = named.load(std::memory_order_acquire)) return *set;
            auto name = ClassRegistry::shared().nameOf<T>();
            if (!name) return none;
            const auto* made = new AllowedClasses{std::move(*name)};
            const AllowedClasses* earlier = nullptr;
            if (!named.compare_exchange_strong(earlier, made, std::memory_order_acq_rel)) {
                delete made;
                return *earlier;
            }
            return *made;
        }
    }
    template <class F>
    auto ifPresent(std::string_view key, F read)
        -> std::optional<std::optional<typename decltype(read())::value_type>> {
        using V = typename decltype(read())::value_type;
        if (failed()) return std::nullopt;
        if (!contains(key)) return std::optional<V>{};
        auto v = read();
        if (!v) return std::nullopt;
        return std::optional<V>(std::move(*v));
    }

    const Item* entry(std::string_view key, const char* kind);
    std::shared_ptr<Object> decodeNode(const Item& node, const AllowedClasses& extra, std::string_view key);
    std::optional<std::vector<std::shared_ptr<Object>>> decodeObjectListOfClasses(std::string_view key,
                                                                                  const AllowedClasses& extra);

    std::shared_ptr<Shared> shared_;
    const Item* fields_ = nullptr;
};

// One object as a whole archive, and back.
//
// `archivedData` throws std::logic_error when the object's class (or a nested
// one) is not registered. `unarchivedObject` answers nullptr for malformed data,
// an unknown or disallowed class, or an object whose decoding failed; `error`
// then receives the reason.
Bytes archivedData(const Object& root);
std::shared_ptr<Object> unarchivedObject(std::span<const uint8_t> data, const AllowedClasses& allowed,
                                         std::string* error = nullptr);
// T's own name is allowed in addition to `allowed`.
template <class T>
std::shared_ptr<T> unarchivedObject(std::span<const uint8_t> data, AllowedClasses allowed = {},
                                    std::string* error = nullptr) {
    if (auto name = ClassRegistry::shared().nameOf<T>()) allowed.insert(*name);
    auto object = unarchivedObject(data, allowed, error);
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (object && !typed && error) *error = "the archived object is of another class";
    return typed;
}

// The largest archive the unarchiver reads, and the deepest nesting it accepts.
inline constexpr std::size_t kMaxArchiveSize = 64u << 20;
inline constexpr std::size_t kMaxArchiveDepth = 128;

}  // namespace platform::archive
