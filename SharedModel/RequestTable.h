// A request table over local IPC, made from X-macro rows such as those of
// Gearbase/GearbaseRequests.def: each row names a member function of an
// interface class, its selector, a label and flags, and everything else is read
// off the member's parameter types:
//   - the interface method (`Method`): one slot per argument, and, when the last
//     parameter is a completion (`std::function<void(V...)>`), one reply slot per
//     completion value; without completion the method is one-way;
//   - the client side (`Request<M>::invoke`): the arguments into their slots, the
//     reply values back into the completion;
//   - the serving side (`RequestTable::dispatch`): the arguments out of their
//     slots into the member, and the completion's values back as reply values.
//
// Each C++ type has one slot (`Wire<T>`):
//   std::shared_ptr<R>                   object of class R (nil when null)
//   std::vector<std::shared_ptr<R>>      objects of class R (nil arrives empty)
//   std::string                          string (nil reads as "")
//   Bytes                                bytes (nil reads as empty)
//   std::int64_t, std::uint64_t          int64 (the same 64 bits)
//   std::optional<std::vector<int64>>    int64s
//   std::optional<std::vector<string>>   strings
//   OptionalError                        error (a completion's last value)
//
// Pure functions and immutable tables; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Gearbase/GearbaseProtocols.h"
#include "Platform/Xpc/Connection.h"
#include "Platform/Xpc/Interface.h"
#include "SharedModel/GearbaseValues.h"

namespace sharedmodel::requests {

using platform::xpc::Argument;
using platform::xpc::Slot;
using platform::xpc::Values;

// ---- one slot per type --------------------------------------------------------

template <class T>
struct Wire;

template <class R>
struct Wire<std::shared_ptr<R>> {
    static Slot slot() { return Slot::object<R>(); }
    static Argument put(const std::shared_ptr<R>& value) { return objectArgument(value); }
    static std::shared_ptr<R> take(const Values& v, std::size_t i) { return v.object<R>(i); }
};

template <class R>
struct Wire<std::vector<std::shared_ptr<R>>> {
    static Slot slot() { return Slot::objects<R>(); }
    static Argument put(const std::vector<std::shared_ptr<R>>& list) { return Values::list(list); }
    static std::vector<std::shared_ptr<R>> take(const Values& v, std::size_t i) {
        auto list = v.objects<R>(i);
        return list ? std::move(*list) : std::vector<std::shared_ptr<R>>{};
    }
};

template <>
struct Wire<std::string> {
    static Slot slot() { return Slot::string(); }
    static Argument put(std::string text) { return text; }
    static std::string take(const Values& v, std::size_t i) { return textAt(v, i); }
};

template <>
struct Wire<gearbase::Bytes> {
    static Slot slot() { return Slot::bytes(); }
    static Argument put(gearbase::Bytes bytes) { return bytes; }
    static gearbase::Bytes take(const Values& v, std::size_t i) { return bytesAt(v, i); }
};

template <>
struct Wire<std::int64_t> {
    static Slot slot() { return Slot::int64(); }
    static Argument put(std::int64_t value) { return value; }
    static std::int64_t take(const Values& v, std::size_t i) { return v.int64(i); }
};

template <>
struct Wire<std::uint64_t> {
    static Slot slot() { return Slot::int64(); }
    static Argument put(std::uint64_t value) { return static_cast<std::int64_t>(value); }
    static std::uint64_t take(const Values& v, std::size_t i) { return callIdAt(v, i); }
};

template <class E>
struct Wire<std::optional<std::vector<E>>> {
    static_assert(std::is_same_v<E, std::int64_t> || std::is_same_v<E, std::string>);
    static Slot slot() { return std::is_same_v<E, std::int64_t> ? Slot::int64s() : Slot::strings(); }
    static Argument put(const std::optional<std::vector<E>>& list) { return optionalArgument(list); }
    static std::optional<std::vector<E>> take(const Values& v, std::size_t i) {
        if constexpr (std::is_same_v<E, std::int64_t>) return v.int64s(i);
        else return v.strings(i);
    }
};

template <>
struct Wire<gearbase::OptionalError> {
    static Slot slot() { return Slot::error(); }
    static Argument put(const gearbase::OptionalError& error) { return errorArgument(error); }
    static gearbase::OptionalError take(const Values& v, std::size_t i) {
        auto error = v.error(i);
        if (!error) return std::nullopt;
        return *error;
    }
};

template <class T>
using WireOf = Wire<std::decay_t<T>>;

// ---- a member's shape -----------------------------------------------------------

// What the serving side hands back when the member answers: the results in
// reply-slot order (without the error), and the error.
using Answer = std::function<void(Values results, gearbase::OptionalError error)>;

template <class T>
struct CompletionOf : std::false_type {};
template <class... V>
struct CompletionOf<std::function<void(V...)>> : std::true_type {
    static std::vector<Slot> slots() { return {WireOf<V>::slot()...}; }

    // The completion that hands its values to `answer`.
    static std::function<void(V...)> answering(Answer answer) {
        return [answer = std::move(answer)](V... values) {
            auto all = std::forward_as_tuple(values...);
            answerWith(answer, all, std::make_index_sequence<sizeof...(V) - 1>());
        };
    }
    // The reply block that calls `completion` with the reply values.
    static platform::xpc::ReplyBlock replying(std::function<void(V...)> completion) {
        return [completion = std::move(completion)](Values v) {
            callWith(completion, v, std::make_index_sequence<sizeof...(V)>());
        };
    }

private:
    template <class Tuple, std::size_t... K>
    static void answerWith(const Answer& answer, Tuple& all, std::index_sequence<K...>) {
        answer(Values{WireOf<std::tuple_element_t<K, std::tuple<V...>>>::put(std::get<K>(all))...},
               std::move(std::get<sizeof...(V) - 1>(all)));
    }
    template <std::size_t... K>
    static void callWith(const std::function<void(V...)>& completion, const Values& v, std::index_sequence<K...>) {
        completion(WireOf<V>::take(v, K)...);
    }
};

template <class M>
struct MemberOf;
template <class I, class... P>
struct MemberOf<void (I::*)(P...)> {
    using Interface = I;
    using Parameters = std::tuple<P...>;
};

// Everything about member `M`: its method, how to call it over a proxy, and how to
// serve it.
template <auto M>
struct Request {
    using Interface = typename MemberOf<decltype(M)>::Interface;
    using Parameters = typename MemberOf<decltype(M)>::Parameters;
    static constexpr std::size_t kCount = std::tuple_size_v<Parameters>;
    using Last = std::tuple_element_t<kCount - 1, Parameters>;
    static constexpr bool kReplies = CompletionOf<Last>::value;
    static constexpr std::size_t kArguments = kReplies ? kCount - 1 : kCount;
    template <std::size_t K>
    using Parameter = std::tuple_element_t<K, Parameters>;

    static platform::xpc::Method method(std::string selector) {
        auto arguments = argumentSlots(std::make_index_sequence<kArguments>());
        if constexpr (kReplies)
            return platform::xpc::Method::withReply(std::move(selector), std::move(arguments),
                                                    CompletionOf<Last>::slots());
        else return platform::xpc::Method::oneWay(std::move(selector), std::move(arguments));
    }

    // Calls `target`'s member with the arguments; its answer goes to `answer`
    // (never, for a one-way member).
    static void dispatch(Interface& target, const Values& arguments, Answer answer) {
        serve(target, arguments, std::move(answer), std::make_index_sequence<kArguments>());
    }

    // Sends the member's call over `proxy`: the arguments in slot order, and the
    // completion as the reply block.
    template <class... A>
    static void invoke(platform::xpc::RemoteProxy& proxy, std::string_view selector, A&&... parameters) {
        static_assert(sizeof...(A) == kCount);
        auto all = std::forward_as_tuple(std::forward<A>(parameters)...);
        send(proxy, selector, all, std::make_index_sequence<kArguments>());
    }

private:
    template <std::size_t... K>
    static std::vector<Slot> argumentSlots(std::index_sequence<K...>) {
        return {WireOf<Parameter<K>>::slot()...};
    }
    template <std::size_t... K>
    static void serve(Interface& target, const Values& a, Answer answer, std::index_sequence<K...>) {
        if constexpr (kReplies)
            (target.*M)(WireOf<Parameter<K>>::take(a, K)..., CompletionOf<Last>::answering(std::move(answer)));
        else (target.*M)(WireOf<Parameter<K>>::take(a, K)...);
    }
    template <class Tuple, std::size_t... K>
    static void send(platform::xpc::RemoteProxy& proxy, std::string_view selector, Tuple& all,
                     std::index_sequence<K...>) {
        Values arguments{WireOf<Parameter<K>>::put(std::move(std::get<K>(all)))...};
        if constexpr (kReplies)
            proxy.invoke(selector, std::move(arguments),
                         CompletionOf<Last>::replying(std::move(std::get<kArguments>(all))));
        else proxy.invoke(selector, std::move(arguments));
    }
};

// ---- the table ------------------------------------------------------------------

template <class I>
struct Row {
    std::string_view selector;
    std::string_view label;
    unsigned flags = 0;
    platform::xpc::Method method;
    void (*dispatch)(I&, const Values&, Answer) = nullptr;

    bool has(unsigned flag) const { return (flags & flag) != 0; }
};

// The row of member `M`; `KORVEL_..._REQUEST(method, selector, label, parameters,
// flags)` rows expand to `requests::row<&I::method>(selector, label, flags)`. A
// table of an interface `I` that extends another may take the other's rows as
// `row<&Base::method, I>`.
template <auto M, class I = typename Request<M>::Interface>
Row<I> row(std::string_view selector, std::string_view label, unsigned flags) {
    static_assert(std::is_base_of_v<typename Request<M>::Interface, I>);
    return {selector, label, flags, Request<M>::method(std::string(selector)),
            [](I& target, const Values& arguments, Answer answer) {
                Request<M>::dispatch(target, arguments, std::move(answer));
            }};
}

// The rows of one interface, its local-IPC interface and the selector-to-member
// dispatcher.
template <class I>
class RequestTable {
public:
    RequestTable(std::string name, std::vector<Row<I>> rows) : rows_(std::move(rows)) {
        std::vector<platform::xpc::Method> methods;
        for (const auto& r : rows_) methods.push_back(r.method);
        interface_ = platform::xpc::Interface::make(std::move(name), std::move(methods));
    }

    const std::vector<Row<I>>& rows() const { return rows_; }
    const std::shared_ptr<const platform::xpc::Interface>& interface() const { return interface_; }

    // The row of `selector`, or nullptr.
    const Row<I>* find(std::string_view selector) const {
        for (const auto& r : rows_)
            if (r.selector == selector) return &r;
        return nullptr;
    }

    // Calls `target`'s member of `selector` with `arguments`, and `answer` with its
    // answer (once, on the thread the target answers on; never for a one-way
    // request). False when the selector has no row; nothing is called then.
    bool dispatch(I& target, std::string_view selector, const Values& arguments, Answer answer) const {
        const auto* r = find(selector);
        if (!r) return false;
        r->dispatch(target, arguments, std::move(answer));
        return true;
    }

private:
    std::vector<Row<I>> rows_;
    std::shared_ptr<const platform::xpc::Interface> interface_;
};

// The reply values of an answer: the results followed by the error.
inline Values replyValues(Values results, const gearbase::OptionalError& error) {
    results.push_back(errorArgument(error));
    return results;
}

}  // namespace sharedmodel::requests
