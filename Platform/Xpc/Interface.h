// Interface descriptions and argument values of local IPC.
//
// An `Interface` lists the methods one side offers, each named by its selector
// ("devicesWithCompletion:", "deviceFor:completion:") with a typed slot per
// argument and, for a method with a reply, a typed slot per reply value. A slot
// names the kind of its value and, for objects, the classes it admits; a record
// of any other class makes the message malformed, and the receiving side closes
// the connection.
//
// The number of ':' in a selector must equal the number of arguments plus one
// when the method has a reply (the reply block is the last part), as in
//
//     auto gearbase = Interface::make("Gearbase", {
//         Method::withReply("devicesWithCompletion:", {},
//                           {Slot::objects<Device>(), Slot::error()}),
//         Method::withReply("deviceFor:completion:", {Slot::object<DeviceID>()},
//                           {Slot::object<Device>(), Slot::error()}),
//         Method::oneWay("initializeWithVersion:mmiProvider:sysProvider:",
//                        {Slot::string(), Slot::int64(), Slot::int64()}),
//     });
//
// Interfaces are immutable once made and are shared between connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Archive/Archive.h"
#include "Platform/Archive/Error.h"

namespace platform::xpc {

using archive::AllowedClasses;
using archive::Bytes;
using ObjectPtr = std::shared_ptr<archive::Object>;

// The kind of value a slot carries.
enum class Kind : uint8_t {
    int64,    // int64_t
    real,     // double
    boolean,  // bool
    string,   // std::string
    bytes,    // Bytes
    object,   // one archived object of an allowed class
    objects,  // a list of archived objects of allowed classes
    int64s,   // std::vector<int64_t>
    strings,  // std::vector<std::string>
};

std::string_view kindName(Kind kind);

struct Slot {
    Kind kind = Kind::int64;
    // For `object` and `objects`: the registered class names admitted.
    AllowedClasses classes;
    // Whether the value may be absent (`Nil`). Scalars (int64, real, boolean) are
    // never nullable; every other kind is, as object references are.
    bool nullable = false;

    static Slot int64() { return {Kind::int64, {}, false}; }
    static Slot real() { return {Kind::real, {}, false}; }
    static Slot boolean() { return {Kind::boolean, {}, false}; }
    static Slot string() { return {Kind::string, {}, true}; }
    static Slot bytes() { return {Kind::bytes, {}, true}; }
    static Slot int64s() { return {Kind::int64s, {}, true}; }
    static Slot strings() { return {Kind::strings, {}, true}; }
    // One object of one of the classes T... (registered with the archive).
    template <class... T>
    static Slot object() {
        return {Kind::object, archive::allowedClasses<T...>(), true};
    }
    template <class... T>
    static Slot objects() {
        return {Kind::objects, archive::allowedClasses<T...>(), true};
    }
    // A platform error object, or nil.
    static Slot error() { return object<archive::ErrorObject>(); }
};

// The absent value of a nullable slot.
struct Nil {
    bool operator==(const Nil&) const = default;
};

// One argument or reply value. Which alternative is used follows the slot's kind.
using Argument = std::variant<Nil, int64_t, double, bool, std::string, Bytes, ObjectPtr, std::vector<ObjectPtr>,
                              std::vector<int64_t>, std::vector<std::string>>;

// The values of one invocation or one reply, in slot order.
//
// Values that came over a connection always match their slots' kinds (the
// receiver checked them), so the typed getters below throw std::bad_variant_access
// only on a programming error (asking for another kind than the slot's).
class Values {
public:
    Values() = default;
    Values(std::initializer_list<Argument> values) : values_(values) {}
    explicit Values(std::vector<Argument> values) : values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const Argument& operator[](std::size_t i) const { return values_.at(i); }
    Argument& operator[](std::size_t i) { return values_.at(i); }
    void push_back(Argument value) { values_.push_back(std::move(value)); }
    const std::vector<Argument>& all() const { return values_; }

    bool isNil(std::size_t i) const { return std::holds_alternative<Nil>(values_.at(i)); }
    int64_t int64(std::size_t i) const { return std::get<int64_t>(values_.at(i)); }
    double real(std::size_t i) const { return std::get<double>(values_.at(i)); }
    bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
    // Nil reads as nullopt.
    std::optional<std::string> string(std::size_t i) const { return get<std::string>(i); }
    std::optional<Bytes> bytes(std::size_t i) const { return get<Bytes>(i); }
    std::optional<std::vector<int64_t>> int64s(std::size_t i) const { return get<std::vector<int64_t>>(i); }
    std::optional<std::vector<std::string>> strings(std::size_t i) const { return get<std::vector<std::string>>(i); }
    // The object as T; nullptr for nil or an object of another class.
    template <class T = archive::Object>
    std::shared_ptr<T> object(std::size_t i) const {
        if (isNil(i)) return nullptr;
        return std::dynamic_pointer_cast<T>(std::get<ObjectPtr>(values_.at(i)));
    }
    // The list as T; nullopt for nil. Elements of another class are left out.
    template <class T = archive::Object>
    std::optional<std::vector<std::shared_ptr<T>>> objects(std::size_t i) const {
        if (isNil(i)) return std::nullopt;
        std::vector<std::shared_ptr<T>> out;
        for (auto& o : std::get<std::vector<ObjectPtr>>(values_.at(i)))
            if (auto t = std::dynamic_pointer_cast<T>(o)) out.push_back(std::move(t));
        return out;
    }
    // The platform error in slot i, or nullptr.
    std::shared_ptr<archive::ErrorObject> error(std::size_t i) const { return object<archive::ErrorObject>(i); }

    // A list of typed objects as an argument.
    template <class T>
    static Argument list(const std::vector<std::shared_ptr<T>>& objects) {
        return std::vector<ObjectPtr>(objects.begin(), objects.end());
    }

private:
    template <class T>
    std::optional<T> get(std::size_t i) const {
        if (isNil(i)) return std::nullopt;
        return std::get<T>(values_.at(i));
    }
    std::vector<Argument> values_;
};

struct Method {
    std::string selector;
    std::vector<Slot> arguments;
    bool hasReply = false;
    std::vector<Slot> reply;

    static Method oneWay(std::string selector, std::vector<Slot> arguments) {
        return {std::move(selector), std::move(arguments), false, {}};
    }
    static Method withReply(std::string selector, std::vector<Slot> arguments, std::vector<Slot> reply) {
        return {std::move(selector), std::move(arguments), true, std::move(reply)};
    }
};

class Interface {
public:
    // Throws std::invalid_argument for a selector that is empty, longer than 255
    // bytes, has characters outside printable ASCII, appears twice, or whose count
    // of ':' does not match its arguments (see the top of this file).
    static std::shared_ptr<const Interface> make(std::string name, std::vector<Method> methods);

    const std::string& name() const { return name_; }
    // The method of that selector, or nullptr.
    const Method* find(std::string_view selector) const;
    const std::vector<Method>& methods() const { return methods_; }

private:
    Interface() = default;
    std::string name_;
    std::vector<Method> methods_;
    std::map<std::string, std::size_t, std::less<>> index_;
};

// Checks `values` against `slots` (count, kind, nullability, object classes of the
// top-level objects). Returns the empty text when they match, else the reason.
std::string checkValues(const std::vector<Slot>& slots, const Values& values);

}  // namespace platform::xpc
