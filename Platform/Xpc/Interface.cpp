/*
 * Builds immutable tables of callable methods and checks argument or reply values against typed
 * slots. Interface::make validates each method before indexing it by selector, and find answers
 * from that index. checkValues walks slots and values in parallel and stops at the first mismatch,
 * using holdsKind for the variant test and kindName for the wording. A bad description throws,
 * while bad values only produce a reason text, so the caller decides what happens to the message.
 */
#include "Platform/Xpc/Interface.h"

#include <algorithm>

#include <fmt/format.h>

namespace platform::xpc {

// The phrases carry their article because checkValues puts them straight after "needs" or "is
// not", as in "value 0 is not an integer".
std::string_view kindName(Kind kind) {
    switch (kind) {
        case Kind::int64: return "an integer";
        case Kind::real: return "a real number";
        case Kind::boolean: return "a Boolean";
        case Kind::string: return "a text";
        case Kind::bytes: return "bytes";
        case Kind::object: return "an object";
        case Kind::objects: return "a list of objects";
        case Kind::int64s: return "a list of integers";
        case Kind::strings: return "a list of texts";
    }
    return "an unknown kind";
}

namespace {

bool validSelector(std::string_view s) {
    if (s.empty() || s.size() > 255) return false;
    // Both bounds are exclusive, so space and DEL fail too. Bytes from 0x80 up fail whether char
    // is signed (negative, below 0x20) or unsigned (above 0x7F).
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Which Argument alternative each kind uses.
bool holdsKind(const Argument& a, Kind kind) {
    switch (kind) {
        case Kind::int64: return std::holds_alternative<int64_t>(a);
        case Kind::real: return std::holds_alternative<double>(a);
        case Kind::boolean: return std::holds_alternative<bool>(a);
        case Kind::string: return std::holds_alternative<std::string>(a);
        case Kind::bytes: return std::holds_alternative<Bytes>(a);
        case Kind::object: return std::holds_alternative<ObjectPtr>(a);
        case Kind::objects: return std::holds_alternative<std::vector<ObjectPtr>>(a);
        case Kind::int64s: return std::holds_alternative<std::vector<int64_t>>(a);
        case Kind::strings: return std::holds_alternative<std::vector<std::string>>(a);
    }
    return false;
}

}  // namespace

std::shared_ptr<const Interface> Interface::make(std::string name, std::vector<Method> methods) {
    auto interface = std::shared_ptr<Interface>(new Interface());
    interface->name_ = std::move(name);
    for (std::size_t i = 0; i < methods.size(); ++i) {
        const auto& m = methods[i];
        if (!validSelector(m.selector))
            throw std::invalid_argument(
                fmt::format("interface {}: invalid selector \"{}\"", interface->name_, m.selector));
        auto colons = static_cast<std::size_t>(std::count(m.selector.begin(), m.selector.end(), ':'));
        // "deviceFor:completion:" has two colons, which fits one argument plus the reply block; as
        // a one-way method it would need two arguments.
        if (colons != m.arguments.size() + (m.hasReply ? 1 : 0))
            throw std::invalid_argument(fmt::format("interface {}: selector \"{}\" has {} parts but {} arguments{}",
                                                    interface->name_, m.selector, colons, m.arguments.size(),
                                                    m.hasReply ? " and a reply" : ""));
        if (!m.hasReply && !m.reply.empty())
            throw std::invalid_argument(
                fmt::format("interface {}: one-way \"{}\" has reply slots", interface->name_, m.selector));
        // The index keeps positions, not pointers, so it stays right when the vector is moved into
        // the interface after the loop.
        if (!interface->index_.emplace(m.selector, i).second)
            throw std::invalid_argument(
                fmt::format("interface {}: selector \"{}\" twice", interface->name_, m.selector));
    }
    interface->methods_ = std::move(methods);
    return interface;
}

const Method* Interface::find(std::string_view selector) const {
    auto it = index_.find(selector);
    return it == index_.end() ? nullptr : &methods_[it->second];
}

std::string checkValues(const std::vector<Slot>& slots, const Values& values) {
    if (slots.size() != values.size()) return fmt::format("{} values for {} slots", values.size(), slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto& slot = slots[i];
        const auto& v = values[i];
        // Nil has to be handled before holdsKind, which matches it to no kind and would reject it
        // even for a nullable slot.
        if (std::holds_alternative<Nil>(v)) {
            if (!slot.nullable) return fmt::format("value {} is nil, but the slot needs {}", i, kindName(slot.kind));
            continue;
        }
        if (!holdsKind(v, slot.kind)) return fmt::format("value {} is not {}", i, kindName(slot.kind));
        // Absence is expressed only by Nil: a null ObjectPtr is refused even in a nullable slot,
        // and so is a null element of a list. An empty list passes.
        auto allowed = [&](const ObjectPtr& o) { return o && slot.classes.contains(o->className()); };
        if (slot.kind == Kind::object && !allowed(std::get<ObjectPtr>(v))) {
            auto& o = std::get<ObjectPtr>(v);
            return fmt::format("value {} is an object of class \"{}\", which the slot does not allow", i,
                               o ? o->className() : std::string("null"));
        }
        if (slot.kind == Kind::objects) {
            for (auto& o : std::get<std::vector<ObjectPtr>>(v))
                if (!allowed(o))
                    return fmt::format("value {} holds an object of class \"{}\", which the slot does not allow", i,
                                       o ? o->className() : std::string("null"));
        }
    }
    return {};
}

}  // namespace platform::xpc
