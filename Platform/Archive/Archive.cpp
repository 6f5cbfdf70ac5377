/*
 * Turns registered objects into CBOR bytes and back. Writing goes through `put`, which encodes a
 * value straight into one byte buffer and notes its key and place; entries are sorted and wrapped
 * only when the archive is completed. Reading first runs a non-recursive check over the outside
 * bytes, then builds flat tables, in which the decode calls look entries up. Nested objects find
 * their encoder or decoder in a process-wide registry, and nested unarchivers share one state, so
 * a failure at any depth fails the whole archive. Both sides keep buffers per thread for the next
 * use.
 */
#include "Platform/Archive/Archive.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <limits>
#include <cstring>
#include <cmath>

#include <fmt/format.h>

namespace platform::archive {
namespace {

// These names are the stored format: writer and reader both use them, so changing one makes
// existing archives unreadable. The `$` entries are the archive's own, beside the keys that
// encoders choose.
constexpr std::string_view kArchiverKey = "$archiver";
constexpr std::string_view kArchiverName = "Korvel.KeyedArchiver";
constexpr std::string_view kVersionKey = "$version";
constexpr int64_t kVersion = 1;
constexpr std::string_view kTopKey = "$top";
constexpr std::string_view kClassKey = "$class";
constexpr std::string_view kFieldsKey = "$fields";
constexpr std::string_view kValueKey = "$value";

// Falls back to the raw name when it cannot be demangled. `__cxa_demangle` allocates its result
// with `malloc`, so it is copied and given back with `free`.
std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || out == nullptr) return name;
    std::string result(out);
    std::free(out);
    return result;
}

// Checks that `data` is one well-formed CBOR item of the kinds nlohmann's reader
// accepts, nested at most `maxDepth` deep, with every declared length inside the
// buffer. nlohmann's CBOR reader recurses once per nesting level and trusts
// declared counts, so outside bytes pass this walk (which keeps its own stack)
// before they reach it.
// The number of items, dictionary entries and list elements the scan met, for
// the reader's tables.
struct CborCounts {
    std::size_t items = 0, members = 0, elements = 0;
};

bool scanCbor(std::span<const uint8_t> data, std::size_t maxDepth, std::string& why, CborCounts& counts) {
    const std::size_t size = data.size();
    std::size_t pos = 0;
    // Items still expected in each open container: the first levels in place, deeper ones in a list.
    class OpenCounts {
    public:
        // With 32 places in `few_`, the 33rd level is the first to go to `many_`; `push`,
        // `pop_back` and `back` must agree on that border. At size 33 `back` reads `many_`, and
        // popping brings the size to 32 and empties `many_`.
        void push(uint64_t n) {
            if (size_ < few_.size()) few_[size_] = n;
            else many_.push_back(n);
            ++size_;
        }
        void pop_back() {
            --size_;
            if (size_ >= few_.size()) many_.pop_back();
        }
        uint64_t& back() { return size_ <= few_.size() ? few_[size_ - 1] : many_.back(); }
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }

    private:
        std::array<uint64_t, 32> few_{};
        std::vector<uint64_t> many_;
        std::size_t size_ = 0;
    } open;
    // Stands for the single root item, so the loop ends when it and everything in it has been
    // read.
    open.push(1);
    while (!open.empty()) {
        if (pos >= size) {
            why = "archive data ends early";
            return false;
        }
        const uint8_t head = data[pos++];
        const unsigned major = head >> 5;
        const unsigned info = head & 0x1F;
        uint64_t arg = 0;
        if (info < 24) {
            arg = info;
        } else if (info <= 27) {
            // 24 to 27 mean 1, 2, 4 or 8 following bytes, highest first. `19 01 00` has info 25,
            // so n is 2 and the argument 256.
            const std::size_t n = std::size_t{1} << (info - 24);
            if (size - pos < n) {
                why = "archive data ends early";
                return false;
            }
            for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | data[pos++];
        } else {
            // 28 to 31 land here, among them 31, CBOR's open-ended length, so every accepted count
            // is known up front.
            why = "archive data uses an unsupported CBOR length";
            return false;
        }
        // Counted off in the parent before the item's own children are pushed, since `push`
        // changes what `back` refers to. A parent at 0 stays below its last child and is closed
        // with it by the loop at the end.
        --open.back();
        ++counts.items;
        uint64_t children = 0;
        switch (major) {
            case 0:
            case 1: break;
            case 2:
            case 3:
                // Compared with what is left rather than by adding to `pos`, which a huge declared
                // length could overflow.
                if (arg > size - pos) {
                    why = "archive data declares a text longer than the data";
                    return false;
                }
                pos += static_cast<std::size_t>(arg);
                break;
            case 4:
                // An element takes at least one byte, so a count above the bytes left cannot be
                // true. This also bounds what the reader reserves later.
                if (arg > size - pos) {
                    why = "archive data declares more list items than it holds";
                    return false;
                }
                children = arg;
                counts.elements += static_cast<std::size_t>(arg);
                break;
            case 5:
                // A key and a value take at least two bytes together. With 9 bytes left at most 4
                // entries pass, and `arg * 2` cannot overflow.
                if (arg > (size - pos) / 2) {
                    why = "archive data declares more dictionary entries than it holds";
                    return false;
                }
                children = arg * 2;
                counts.members += static_cast<std::size_t>(arg);
                break;
            case 6: why = "archive data holds a CBOR tag"; return false;
            default:  // 7: simple values and floats
                // 20 and 21 are false and true, 22 is null, and 25 to 27 are floats of 2, 4 and 8
                // bytes, whose bytes were already consumed as the argument.
                if (!(info == 20 || info == 21 || info == 22 || info == 25 || info == 26 || info == 27)) {
                    why = "archive data holds an unsupported simple value";
                    return false;
                }
                break;
        }
        if (children > 0) {
            // The root's own count takes one level: with a limit of 3, a filled list within a list
            // passes and a third filled list inside fails. Empty containers push nothing and so do
            // not count.
            if (open.size() >= maxDepth) {
                why = "archive data is nested too deeply";
                return false;
            }
            open.push(children);
        }
        while (!open.empty() && open.back() == 0) open.pop_back();
    }
    if (pos != size) {
        why = "archive data has trailing bytes";
        return false;
    }
    return true;
}

}  // namespace

// ---- Object ----------------------------------------------------------------

std::string Object::className() const {
    // `typeid(*this)` is the object's dynamic type, so a subclass that is not registered itself
    // shows its demangled C++ name and not its base's registered one.
    if (auto name = ClassRegistry::shared().nameOf(typeid(*this))) return *name;
    return demangle(typeid(*this).name());
}

std::string Object::description() const { return fmt::format("<{}: {}>", className(), static_cast<const void*>(this)); }

// ---- ClassRegistry ---------------------------------------------------------

ClassRegistry& ClassRegistry::shared() {
    static ClassRegistry* registry = new ClassRegistry;  // lives until exit, for static registrations
    return *registry;
}

// Registering the same name with the same class again changes nothing and keeps the first coders;
// a name or class that is already paired otherwise throws `std::logic_error`. The maps mirror each
// other, so both are checked before either is changed.
void ClassRegistry::add(std::string name, const std::type_info& type, Decoder decoder, Encoder encoder) {
    std::lock_guard lock(mutex_);
    auto byName = byName_.find(name);
    auto byType = byType_.find(std::type_index(type));
    if (byName != byName_.end() || byType != byType_.end()) {
        if (byName != byName_.end() && byType != byType_.end() && byName->second.type == std::type_index(type) &&
            byType->second == name)
            return;
        throw std::logic_error(
            fmt::format("class name \"{}\" or class {} is already registered", name, demangle(type.name())));
    }
    byType_.emplace(std::type_index(type), name);
    byName_.emplace(std::move(name), Entry{std::type_index(type), std::move(decoder), std::move(encoder)});
}

std::optional<std::string> ClassRegistry::nameOf(const std::type_info& type) const {
    std::lock_guard lock(mutex_);
    auto it = byType_.find(std::type_index(type));
    if (it == byType_.end()) return std::nullopt;
    return it->second;
}

bool ClassRegistry::isRegistered(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return byName_.find(name) != byName_.end();
}

AllowedClasses ClassRegistry::registeredNames() const {
    std::lock_guard lock(mutex_);
    AllowedClasses names;
    for (auto& [name, entry] : byName_) names.insert(name);
    return names;
}

// Entries are never removed, so the pointers stay valid after the lock is left.
const ClassRegistry::Decoder* ClassRegistry::decoderFor(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &it->second.decoder;
}

const ClassRegistry::Encoder* ClassRegistry::encoderFor(const std::type_info& type) const {
    return encoderAndNameFor(type).first;
}

// One lock covers both lookups. The pointers refer into the map entry itself, so no name or
// encoder is copied for each object.
std::pair<const ClassRegistry::Encoder*, const std::string*> ClassRegistry::encoderAndNameFor(
    const std::type_info& type) const {
    std::lock_guard lock(mutex_);
    auto t = byType_.find(std::type_index(type));
    if (t == byType_.end()) return {nullptr, nullptr};
    auto it = byName_.find(t->second);
    if (it == byName_.end()) return {nullptr, nullptr};
    return {&it->second.encoder, &it->first};
}

// ---- KeyedArchiver ---------------------------------------------------------

namespace {

// The head of a CBOR item of major type `major` (2 bytes, 3 text, 4 list, 5
// dictionary) with `count`, in the shortest form, as nlohmann's writer puts it.
void appendHead(Bytes& out, uint8_t major, uint64_t count) {
    const uint8_t type = static_cast<uint8_t>(major << 5);
    if (count <= 23) {
        out.push_back(static_cast<uint8_t>(type | count));
        return;
    }
    // A list of 300 elements does not fit in one byte, so the width is 2 and the bytes are `99 01
    // 2C`: type 4 with info 25, then the count from the highest byte down.
    const int width = count <= 0xFF ? 1 : count <= 0xFFFF ? 2 : count <= 0xFFFFFFFF ? 4 : 8;
    out.push_back(static_cast<uint8_t>(type | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27)));
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(count >> shift));
}

void appendText(Bytes& out, std::string_view text) {
    appendHead(out, 3, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// A double or a property-list value, written by nlohmann's own CBOR writer.
void appendJson(Bytes& out, const nlohmann::json& value) { nlohmann::json::to_cbor(value, out); }

// An integer as nlohmann's writer puts a signed one: the shortest head of major
// type 0, or of major type 1 with -1 - n for a negative one.
void appendInt64(Bytes& out, int64_t value) {
    // -500 has the complement 499 and becomes `39 01 F3`. The complement exists for every value,
    // also for the lowest, whose negation would overflow.
    if (value >= 0) appendHead(out, 0, static_cast<uint64_t>(value));
    else appendHead(out, 1, ~static_cast<uint64_t>(value));
}

void appendBool(Bytes& out, bool value) { out.push_back(value ? 0xF5 : 0xF4); }

}  // namespace

namespace {
// Room for a record's entries, so that they go in without reallocations.
constexpr std::size_t kReservedEntries = 16;
constexpr std::size_t kReservedValueBytes = 256;
// The buffers a thread keeps: a few sets, none of them large.
constexpr std::size_t kMaxSpares = 8;
// Limits on capacity, not on size: a buffer that grew for one large archive is freed rather than
// held for the rest of the thread.
constexpr std::size_t kMaxSpareEntries = 64;
constexpr std::size_t kMaxSpareValueBytes = 16 * 1024;
}  // namespace

namespace {
// A plain `bool` has no destructor, so it can still be read after this thread's `Spares` has been
// destroyed.
thread_local bool tlsSparesEnded = false;
}

// The emptied buffers of this thread's ended archivers.
struct KeyedArchiver::Spares {
    std::vector<std::vector<Entry>> entries;
    std::vector<Bytes> values;

    ~Spares() { tlsSparesEnded = true; }

    // Null once the thread's own are gone (an archiver ending late in the thread's exit).
    static Spares* mine() {
        if (tlsSparesEnded) return nullptr;
        static thread_local Spares spares;
        return &spares;
    }
};

// Nested archivers live at the same time and each takes its own buffers, so a thread with
// archivers nested three deep comes to keep up to three sets.
KeyedArchiver::KeyedArchiver() {
    auto* spares = Spares::mine();
    if (spares && !spares->entries.empty()) {
        entries_ = std::move(spares->entries.back());
        spares->entries.pop_back();
    } else {
        entries_.reserve(kReservedEntries);
    }
    if (spares && !spares->values.empty()) {
        values_ = std::move(spares->values.back());
        spares->values.pop_back();
    } else {
        values_.reserve(kReservedValueBytes);
    }
}

KeyedArchiver::~KeyedArchiver() {
    auto* mine = Spares::mine();
    if (!mine) return;
    auto& spares = *mine;
    const std::size_t entries = entries_.capacity();
    // Buffers below the normal reservation are not worth keeping, and those above the cap would
    // hold too much memory. `clear` keeps the capacity, which is what the next archiver gains.
    if (entries >= kReservedEntries && entries <= kMaxSpareEntries && spares.entries.size() < kMaxSpares) {
        entries_.clear();
        spares.entries.push_back(std::move(entries_));
    }
    const std::size_t bytes = values_.capacity();
    if (bytes >= kReservedValueBytes && bytes <= kMaxSpareValueBytes && spares.values.size() < kMaxSpares) {
        values_.clear();
        spares.values.push_back(std::move(values_));
    }
}

// Appends the value to `values_` and lets the entry for `key` point at it. Encoding "a" as 1 and
// then as 300 leaves 4 bytes, but one entry with offset 1 and size 3, so the last value wins.
template <class Write>
void KeyedArchiver::put(std::string_view key, Write&& write) {
    const std::size_t start = values_.size();
    try {
        write(values_);
    } catch (...) {
        // An object of an unregistered class: the archiver stays as it was.
        values_.resize(start);
        throw;
    }
    // Looked up after `write` has succeeded, so a throwing encoder leaves no entry and an earlier
    // value for the key stands.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) it = entries_.insert(entries_.end(), Entry{std::string(key), 0, 0});
    // A replaced value's bytes stay behind in `values_`, unused.
    it->offset = start;
    it->size = values_.size() - start;
}

void KeyedArchiver::encodeInt64(std::string_view key, int64_t value) {
    put(key, [&](Bytes& out) { appendInt64(out, value); });
}
void KeyedArchiver::encodeDouble(std::string_view key, double value) {
    put(key, [&](Bytes& out) { appendJson(out, value); });
}
void KeyedArchiver::encodeBool(std::string_view key, bool value) {
    put(key, [&](Bytes& out) { appendBool(out, value); });
}
void KeyedArchiver::encodeString(std::string_view key, std::string_view value) {
    put(key, [&](Bytes& out) { appendText(out, value); });
}
void KeyedArchiver::encodeBytes(std::string_view key, const Bytes& value) {
    put(key, [&](Bytes& out) {
        appendHead(out, 2, value.size());
        out.insert(out.end(), value.begin(), value.end());
    });
}
void KeyedArchiver::encodeInt64s(std::string_view key, const std::vector<int64_t>& values) {
    put(key, [&](Bytes& out) {
        appendHead(out, 4, values.size());
        for (int64_t v : values) appendInt64(out, v);
    });
}
void KeyedArchiver::encodeStrings(std::string_view key, const std::vector<std::string>& values) {
    put(key, [&](Bytes& out) {
        appendHead(out, 4, values.size());
        for (const auto& v : values) appendText(out, v);
    });
}
void KeyedArchiver::encodeValue(std::string_view key, const Value& value) {
    // The one-entry dictionary around the value marks it as a property-list value; `decodeValue`
    // insists on exactly this shape.
    put(key, [&](Bytes& out) {
        appendHead(out, 5, 1);
        appendText(out, kValueKey);
        appendJson(out, value);
    });
}

void KeyedArchiver::appendObject(Bytes& out, const Object& object) {
    const auto [encoder, name] = ClassRegistry::shared().encoderAndNameFor(typeid(object));
    if (!encoder || !name)
        throw std::logic_error("class not registered for archiving: " + demangle(typeid(object).name()));
    // The fields are collected apart because the dictionary's head needs their final number and
    // sorted order, known only after the encoder has run.
    KeyedArchiver nested;
    (*encoder)(object, nested);
    // "$class" sorts before "$fields".
    appendHead(out, 5, 2);
    appendText(out, kClassKey);
    appendText(out, *name);
    appendText(out, kFieldsKey);
    nested.appendFields(out);
}

void KeyedArchiver::encodeObject(std::string_view key, const Object& object) {
    put(key, [&](Bytes& out) { appendObject(out, object); });
}

void KeyedArchiver::encodeObjectList(std::string_view key, const std::vector<const Object*>& objects) {
    for (auto* o : objects)
        if (!o) throw std::logic_error("a list of archived objects holds a null object");
    put(key, [&](Bytes& out) {
        appendHead(out, 4, objects.size());
        for (auto* o : objects) appendObject(out, *o);
    });
}

void KeyedArchiver::appendFields(Bytes& out) const {
    // In key order, as a dictionary of the JSON value keeps its keys.
    std::array<const Entry*, 32> few;
    std::vector<const Entry*> many;
    // Up to 32 entries are sorted in `few` without an allocation; with 33 the span starts empty
    // and is turned to `many`. Pointers are sorted because the method is const and the entries
    // stay in place.
    std::span<const Entry*> sorted(few.data(), entries_.size() <= few.size() ? entries_.size() : 0);
    if (entries_.size() > few.size()) {
        many.resize(entries_.size());
        sorted = many;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) sorted[i] = &entries_[i];
    // Keys are unique thanks to `put`, so the output does not depend on the order in which the
    // fields were encoded.
    std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
    appendHead(out, 5, sorted.size());
    for (const Entry* e : sorted) {
        appendText(out, e->key);
        // Copies just the slice the entry names, which leaves out the bytes of replaced values.
        const auto begin = values_.begin() + static_cast<std::ptrdiff_t>(e->offset);
        out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(e->size));
    }
}

Bytes KeyedArchiver::encodedData() const {
    Bytes out;
    out.reserve(encodedSizeHint());
    appendEncodedData(out);
    return out;
}

void KeyedArchiver::appendEncodedData(Bytes& out) const {
    // The top level's keys in their order: "$archiver", "$top", "$version".
    appendHead(out, 5, 3);
    appendText(out, kArchiverKey);
    appendText(out, kArchiverName);
    appendText(out, kTopKey);
    appendFields(out);
    appendText(out, kVersionKey);
    appendInt64(out, kVersion);
}

// ---- KeyedUnarchiver -------------------------------------------------------
//
// The bytes are read once, after `scanCbor` has checked their form, into a table
// of items: each item with its kind and value, a dictionary with its entries in
// key order (a key given twice keeps its last value, as the JSON value's
// dictionary does), a list with its elements. Entries are then read from the
// table; a property-list value is read by nlohmann's CBOR reader from its bytes.
// The values read are those of the entry tree read with nlohmann::json::from_cbor.

struct KeyedUnarchiver::Item {
    enum class Kind : uint8_t { null, boolean, integer, unsignedInteger, real, text, bytes, list, dictionary };
    // Decides which of the fields below are meaningful. `read` puts negative numbers in `integer`
    // and the others in `unsignedInteger`; `asInt64` joins them again.
    Kind kind = Kind::null;
    bool boolean = false;
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    double real = 0;
    // text, bytes: the payload; every item: its whole bytes.
    std::size_t payload = 0, payloadSize = 0;
    // Half-open range from the head byte on; it lets `decodeValue` hand one entry's bytes to
    // another reader.
    std::size_t begin = 0, end = 0;
    // list: `count` elements from `first` in `elements`; dictionary: `count`
    // entries from `first` in `members`.
    uint32_t first = 0, count = 0;
};

// One archive's bytes, tables and failure state, held by the root unarchiver and the nested ones
// made from it. Once the constructor has read the tables they no longer change, so item pointers
// and key views stay valid.
struct KeyedUnarchiver::Shared {
    Bytes data;
    std::vector<Item> items;
    struct Member {
        std::string_view key;
        uint32_t value;
    };
    std::vector<Member> members;
    std::vector<uint32_t> elements;

    // The tables of the last unarchiver a thread let go, kept for its next one. A
    // thread that reads one message after another then allocates them once; a
    // table of a few kilobytes is also a block large enough that the allocator
    // sorts all its freed small blocks before it hands one out, on every message.
    // The first unarchiver to end on a thread leaves its tables; an archive whose
    // tables are larger than the cap does not.
    struct Spare {
        Bytes data;
        std::vector<Item> items;
        std::vector<Member> members;
        std::vector<uint32_t> elements;
        // False while an unarchiver has the tables; a second one alive on the same thread then
        // starts with empty tables of its own.
        bool kept = false;
    };
    static constexpr std::size_t kSpareCap = 64 * 1024;
    // Trivially destructible, so that an unarchiver ending while its thread's
    // thread-locals are destroyed finds the thread ending rather than a destroyed
    // spare.
    static thread_local Spare* tlsSpare;
    static thread_local bool tlsThreadEnding;
    struct SpareOwner {
        ~SpareOwner() {
            // The flag goes up before the spare is freed, so an unarchiver ending later on this
            // thread neither keeps its tables nor allocates a new spare.
            tlsThreadEnding = true;
            delete std::exchange(tlsSpare, nullptr);
        }
    };
    static thread_local SpareOwner tlsSpareOwner;

    Shared() {
        // Taking is a swap, so the spare is left with this object's empty tables until an
        // unarchiver's destructor fills it again.
        Spare* spare = tlsSpare;
        if (!spare || !spare->kept) return;
        spare->kept = false;
        swapTables(*spare);
    }
    ~Shared() {
        const std::size_t bytes = data.capacity() + items.capacity() * sizeof(Item) +
                                  members.capacity() * sizeof(Member) + elements.capacity() * sizeof(uint32_t);
        if (tlsThreadEnding || bytes > kSpareCap) return;
        if (!tlsSpare) {
            (void)&tlsSpareOwner;  // frees the spare when the thread ends
            tlsSpare = new Spare;
        }
        Spare& spare = *tlsSpare;
        // Another unarchiver has already left its tables; these are then simply freed with the
        // object.
        if (spare.kept) return;
        data.clear();
        items.clear();
        members.clear();
        elements.clear();
        swapTables(spare);
        spare.kept = true;
    }
    void swapTables(Spare& spare) {
        data.swap(spare.data);
        items.swap(spare.items);
        members.swap(spare.members);
        elements.swap(spare.elements);
    }
    AllowedClasses allowed;
    std::string error;
    bool failed = false;
    std::size_t depth = 0;  // nested objects being decoded

    std::string_view text(const Item& item) const {
        return {reinterpret_cast<const char*>(data.data()) + item.payload, item.payloadSize};
    }
    // The entry `key` of a dictionary, or null.
    const Item* find(const Item& dictionary, std::string_view key) const {
        const auto begin = members.begin() + dictionary.first;
        const auto end = begin + dictionary.count;
        // Binary search, valid because `read` leaves a dictionary's entries sorted and without
        // repeats.
        auto it = std::lower_bound(begin, end, key, [](const Member& m, std::string_view k) { return m.key < k; });
        return it != end && it->key == key ? &items[it->value] : nullptr;
    }
    const Item& element(const Item& list, uint32_t i) const { return items[elements[list.first + i]]; }

    static const char* kindName(const Item& v) {
        switch (v.kind) {
            case Item::Kind::null: return "null";
            case Item::Kind::boolean: return "a bool";
            case Item::Kind::integer:
            case Item::Kind::unsignedInteger: return "an integer";
            case Item::Kind::real: return "a double";
            case Item::Kind::text: return "a string";
            case Item::Kind::bytes: return "bytes";
            case Item::Kind::list: return "a list";
            case Item::Kind::dictionary: return "a dictionary";
        }
        return "nothing";
    }
    // Integers up to 9223372036854775807 pass; one more, which CBOR can still hold as unsigned,
    // gives nothing instead of wrapping to a negative number. Doubles are not converted.
    static std::optional<int64_t> asInt64(const Item& v) {
        if (v.kind == Item::Kind::integer) return v.integer;
        if (v.kind == Item::Kind::unsignedInteger && v.unsignedInteger <= static_cast<uint64_t>(INT64_MAX))
            return static_cast<int64_t>(v.unsignedInteger);
        return std::nullopt;
    }

    // Reads the item at `pos` (the form already checked) and what it holds; its
    // index, or nothing when a dictionary key is not a text (nlohmann's reader
    // refuses those).
    std::optional<uint32_t> read(std::size_t& pos);
};

namespace {

double halfFloat(unsigned half) {
    // As nlohmann's CBOR reader widens half-precision floats.
    const int exponent = static_cast<int>((half >> 10u) & 0x1Fu);
    const unsigned mantissa = half & 0x3FFu;
    double value;
    // `3C00` has exponent 15 and mantissa 0, so 1024 times 2 to the power of -10 gives 1. `C000`
    // has exponent 16 and the sign bit and gives -2. Exponent 0 marks the subnormals, without the
    // added 1024.
    switch (exponent) {
        case 0: value = std::ldexp(mantissa, -24); break;
        case 31:
            value = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
            break;
        default: value = std::ldexp(mantissa + 1024, exponent - 25); break;
    }
    return (half & 0x8000u) != 0 ? -value : value;
}

}  // namespace

thread_local KeyedUnarchiver::Shared::Spare* KeyedUnarchiver::Shared::tlsSpare = nullptr;
thread_local bool KeyedUnarchiver::Shared::tlsThreadEnding = false;
thread_local KeyedUnarchiver::Shared::SpareOwner KeyedUnarchiver::Shared::tlsSpareOwner;

// The recursion is bounded because `scanCbor` has limited the nesting, and the unchecked reads of
// `data` rely on its length checks too, so this must not run on unscanned bytes.
std::optional<uint32_t> KeyedUnarchiver::Shared::read(std::size_t& pos) {
    const uint32_t index = static_cast<uint32_t>(items.size());
    // The slot is taken before the children are read, which gives the root index 0. The item is
    // built in a local and stored at the end, since nested reads may move the table.
    items.emplace_back();
    Item item;
    item.begin = pos;
    const uint8_t head = data[pos++];
    const unsigned major = head >> 5;
    const unsigned info = head & 0x1F;
    uint64_t arg = info;
    if (info >= 24) {
        const std::size_t n = std::size_t{1} << (info - 24);
        arg = 0;
        for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | data[pos++];
    }
    using Kind = Item::Kind;
    switch (major) {
        case 0:
            item.kind = Kind::unsignedInteger;
            item.unsignedInteger = arg;
            break;
        case 1:
            item.kind = Kind::integer;
            item.integer = ~static_cast<int64_t>(arg);  // -1 - n, as the reader computes it
            break;
        case 2:
        case 3:
            item.kind = major == 2 ? Kind::bytes : Kind::text;
            item.payload = pos;
            item.payloadSize = static_cast<std::size_t>(arg);
            pos += item.payloadSize;
            break;
        case 4: {
            // A container's slots are taken when it starts, so that nested ones
            // (read meanwhile) take theirs after them.
            item.kind = Kind::list;
            const std::size_t first = elements.size();
            const auto count = static_cast<std::size_t>(arg);
            elements.resize(first + count);
            for (std::size_t i = 0; i < count; ++i) {
                auto child = read(pos);
                if (!child) return std::nullopt;
                // Written by index after the nested read, because that read may have resized
                // `elements` and moved it.
                elements[first + i] = *child;
            }
            item.first = static_cast<uint32_t>(first);
            item.count = static_cast<uint32_t>(count);
            break;
        }
        case 5: {
            item.kind = Kind::dictionary;
            const std::size_t first = members.size();
            const auto count = static_cast<std::size_t>(arg);
            members.resize(first + count);
            for (std::size_t i = 0; i < count; ++i) {
                if ((data[pos] >> 5) != 3) return std::nullopt;
                auto key = read(pos);
                auto value = read(pos);
                if (!key || !value) return std::nullopt;
                members[first + i] = {text(items[*key]), *value};
            }
            const auto begin = members.begin() + static_cast<std::ptrdiff_t>(first);
            auto end = begin + static_cast<std::ptrdiff_t>(count);
            // Key order; of a key given twice the last value counts. (The archiver
            // writes the keys in order, once each.) The slots a repeated key frees
            // stay unused.
            const auto before = [](const Member& a, const Member& b) { return a.key < b.key; };
            // Finds a neighbour pair that is out of order or equal. An empty dictionary has no
            // pairs, so the loop below, which starts at the second entry, does not run on one.
            if (std::adjacent_find(begin, end, [&](const Member& a, const Member& b) { return !before(a, b); }) !=
                end) {
                // Stability matters: equal keys keep their order in the data, so the last one
                // given overwrites the others. b=1, a=2, b=3 is sorted to a=2, b=1, b=3 and ends
                // as a=2, b=3.
                std::stable_sort(begin, end, before);
                auto last = begin;
                for (auto it = begin + 1; it != end; ++it) {
                    if (it->key == last->key) *last = *it;
                    else *++last = *it;
                }
                end = last + 1;
            }
            item.first = static_cast<uint32_t>(first);
            item.count = static_cast<uint32_t>(end - begin);
            break;
        }
        default:  // 7; `scanCbor` let only these through
            if (info == 20 || info == 21) {
                item.kind = Kind::boolean;
                item.boolean = info == 21;
            } else if (info == 22) {
                item.kind = Kind::null;
            } else if (info == 25) {
                item.kind = Kind::real;
                item.real = halfFloat(static_cast<unsigned>(arg));
            } else if (info == 26) {
                item.kind = Kind::real;
                // The argument's low 32 bits are the float's pattern; `memcpy` takes them over
                // unchanged, and the assignment widens the float to a double.
                float f;
                const auto bits = static_cast<uint32_t>(arg);
                std::memcpy(&f, &bits, sizeof f);
                item.real = f;
            } else {
                item.kind = Kind::real;
                std::memcpy(&item.real, &arg, sizeof item.real);
            }
            break;
    }
    item.end = pos;
    items[index] = item;
    return index;
}

// The checks build on each other: size, form, tables, then the archive's own header. `fields_` is
// set only at the very end, so after a failure the decode calls return nothing and `error` has the
// reason.
KeyedUnarchiver::KeyedUnarchiver(std::span<const uint8_t> data, AllowedClasses allowed)
    : shared_(std::make_shared<Shared>()) {
    shared_->allowed = std::move(allowed);
    std::string why;
    if (data.size() > kMaxArchiveSize) {
        fail("archive data is too large");
        return;
    }
    CborCounts counts;
    if (!scanCbor(data, kMaxArchiveDepth, why, counts)) {
        fail(why);
        return;
    }
    auto& shared = *shared_;
    // The archive keeps its own copy, so the caller's buffer may go away while keys and texts
    // still point into the data.
    shared.data.assign(data.begin(), data.end());
    // The tables at their final sizes (at most: a key given twice takes one entry),
    // so that reading them allocates once each.
    shared.items.reserve(counts.items);
    shared.members.reserve(counts.members);
    shared.elements.reserve(counts.elements);
    std::size_t pos = 0;
    if (!shared.read(pos)) {
        // A dictionary key that is no text: nlohmann's reader names the fault.
        try {
            const auto document = nlohmann::json::from_cbor(data.data(), data.data() + data.size(), true, true,
                                                            nlohmann::json::cbor_tag_handler_t::error);
            (void)document;
            fail("archive data is not readable: a dictionary key is not a text");
        } catch (const std::exception& e) {
            fail(std::string("archive data is not readable: ") + e.what());
        }
        return;
    }
    const Item& doc = shared.items.front();
    if (doc.kind != Item::Kind::dictionary) {
        fail("archive data is not a keyed archive");
        return;
    }
    const Item* archiver = shared.find(doc, kArchiverKey);
    const Item* version = shared.find(doc, kVersionKey);
    const Item* top = shared.find(doc, kTopKey);
    if (!archiver || archiver->kind != Item::Kind::text || shared.text(*archiver) != kArchiverName) {
        fail("archive data is not a keyed archive");
        return;
    }
    // An absent integer value compares unequal to `kVersion`, so a version of another kind is
    // refused as well.
    if (!version || Shared::asInt64(*version) != kVersion) {
        fail("archive data has an unsupported version");
        return;
    }
    if (!top || top->kind != Item::Kind::dictionary) {
        fail("archive data has no top-level container");
        return;
    }
    fields_ = top;
}

// A nested unarchiver sees just its own object's fields but shares allowed classes, depth and
// failure with the root.
KeyedUnarchiver::KeyedUnarchiver(std::shared_ptr<Shared> shared, const Item* fields)
    : shared_(std::move(shared)), fields_(fields) {}

KeyedUnarchiver::~KeyedUnarchiver() = default;

void KeyedUnarchiver::fail(std::string reason) {
    // The first reason is kept, because it names the cause; the callers on the way out report only
    // that something inside failed.
    if (shared_->failed) return;
    shared_->failed = true;
    shared_->error = std::move(reason);
}

bool KeyedUnarchiver::failed() const { return shared_->failed; }
std::string KeyedUnarchiver::error() const { return shared_->error; }
const AllowedClasses& KeyedUnarchiver::allowed() const { return shared_->allowed; }

// Also false after a failure, so an optional entry then looks absent; the failure itself still
// shows in `failed`.
bool KeyedUnarchiver::contains(std::string_view key) const {
    if (!fields_ || shared_->failed) return false;
    return shared_->find(*fields_, key) != nullptr;
}

const KeyedUnarchiver::Item* KeyedUnarchiver::entry(std::string_view key, const char* kind) {
    // After a failure nothing more is looked up and no new reason is recorded, so a decoder may
    // read all its entries and leave the check to the end.
    if (shared_->failed || !fields_) return nullptr;
    const Item* item = shared_->find(*fields_, key);
    if (!item) fail(fmt::format("entry \"{}\" ({}) is missing", key, kind));
    return item;
}

// Relies on `key` and `v` of the calling method and returns from it. The `do` loop makes it one
// statement, so it can follow an `if` without braces.
#define KEYED_UNARCHIVER_MISTYPED(kind)                                                   \
    do {                                                                                  \
        fail(fmt::format("entry \"{}\" is {}, not {}", key, Shared::kindName(*v), kind)); \
        return std::nullopt;                                                              \
    } while (0)

std::optional<int64_t> KeyedUnarchiver::decodeInt64(std::string_view key) {
    auto* v = entry(key, "an integer");
    if (!v) return std::nullopt;
    if (auto i = Shared::asInt64(*v)) return i;
    KEYED_UNARCHIVER_MISTYPED("an integer");
}

std::optional<double> KeyedUnarchiver::decodeDouble(std::string_view key) {
    auto* v = entry(key, "a double");
    if (!v) return std::nullopt;
    // An integer is not taken as a double: `encodeDouble` writes a float even for 1.0, so an
    // integer here means another kind of entry.
    if (v->kind == Item::Kind::real) return v->real;
    KEYED_UNARCHIVER_MISTYPED("a double");
}

std::optional<bool> KeyedUnarchiver::decodeBool(std::string_view key) {
    auto* v = entry(key, "a bool");
    if (!v) return std::nullopt;
    if (v->kind == Item::Kind::boolean) return v->boolean;
    KEYED_UNARCHIVER_MISTYPED("a bool");
}

std::optional<std::string> KeyedUnarchiver::decodeString(std::string_view key) {
    auto* v = entry(key, "a string");
    if (!v) return std::nullopt;
    if (v->kind == Item::Kind::text) return std::string(shared_->text(*v));
    KEYED_UNARCHIVER_MISTYPED("a string");
}

std::optional<Bytes> KeyedUnarchiver::decodeBytes(std::string_view key) {
    auto* v = entry(key, "bytes");
    if (!v) return std::nullopt;
    if (v->kind == Item::Kind::bytes) {
        const auto begin = shared_->data.begin() + static_cast<std::ptrdiff_t>(v->payload);
        return Bytes(begin, begin + static_cast<std::ptrdiff_t>(v->payloadSize));
    }
    KEYED_UNARCHIVER_MISTYPED("bytes");
}

std::optional<std::vector<int64_t>> KeyedUnarchiver::decodeInt64s(std::string_view key) {
    auto* v = entry(key, "a list of integers");
    if (!v) return std::nullopt;
    if (v->kind != Item::Kind::list) KEYED_UNARCHIVER_MISTYPED("a list of integers");
    std::vector<int64_t> out;
    out.reserve(v->count);
    for (uint32_t i = 0; i < v->count; ++i) {
        const Item& e = shared_->element(*v, i);
        auto n = Shared::asInt64(e);
        if (!n) {
            // One element of another kind fails the whole list and the archive; no shortened list
            // is returned.
            fail(fmt::format("entry \"{}\" holds {} in a list of integers", key, Shared::kindName(e)));
            return std::nullopt;
        }
        out.push_back(*n);
    }
    return out;
}

std::optional<std::vector<std::string>> KeyedUnarchiver::decodeStrings(std::string_view key) {
    auto* v = entry(key, "a list of strings");
    if (!v) return std::nullopt;
    if (v->kind != Item::Kind::list) KEYED_UNARCHIVER_MISTYPED("a list of strings");
    std::vector<std::string> out;
    out.reserve(v->count);
    for (uint32_t i = 0; i < v->count; ++i) {
        const Item& e = shared_->element(*v, i);
        if (e.kind != Item::Kind::text) {
            fail(fmt::format("entry \"{}\" holds {} in a list of strings", key, Shared::kindName(e)));
            return std::nullopt;
        }
        out.emplace_back(shared_->text(e));
    }
    return out;
}

std::optional<Value> KeyedUnarchiver::decodeValue(std::string_view key) {
    auto* v = entry(key, "a value");
    if (!v) return std::nullopt;
    // Undoes the wrapping of `encodeValue`. A dictionary of another shape falls through and is
    // reported as mistyped, as any other kind is.
    if (v->kind == Item::Kind::dictionary && v->count == 1) {
        if (const Item* value = shared_->find(*v, kValueKey)) {
            const auto* bytes = shared_->data.data();
            try {
                return nlohmann::json::from_cbor(bytes + value->begin, bytes + value->end, true, true,
                                                 nlohmann::json::cbor_tag_handler_t::error);
            } catch (const std::exception& e) {
                fail(fmt::format("entry \"{}\" is not readable: {}", key, e.what()));
                return std::nullopt;
            }
        }
    }
    KEYED_UNARCHIVER_MISTYPED("a value");
}

#undef KEYED_UNARCHIVER_MISTYPED

// Turns a node into an object after its shape, class and depth have been accepted. Each failure is
// recorded in the shared state, so a null result comes with a reason from here or from deeper
// inside.
std::shared_ptr<Object> KeyedUnarchiver::decodeNode(const Item& node, const AllowedClasses& extra,
                                                    std::string_view key) {
    const Item* className = nullptr;
    const Item* fields = nullptr;
    // Exactly two entries, as `appendObject` writes them; an additional key makes the node no
    // object.
    if (node.kind == Item::Kind::dictionary && node.count == 2) {
        className = shared_->find(node, kClassKey);
        fields = shared_->find(node, kFieldsKey);
    }
    if (!className || className->kind != Item::Kind::text || !fields || fields->kind != Item::Kind::dictionary) {
        fail(fmt::format("entry \"{}\" is {}, not an object", key, Shared::kindName(node)));
        return nullptr;
    }
    const auto name = shared_->text(*className);
    // The name is checked before the decoder is looked up, so the decoder of a class that was not
    // asked for does not run on the data.
    if (!shared_->allowed.contains(name) && !extra.contains(name)) {
        fail(fmt::format("entry \"{}\" holds an object of class \"{}\", which is not allowed", key, name));
        return nullptr;
    }
    auto* decoder = ClassRegistry::shared().decoderFor(name);
    if (!decoder) {
        fail(fmt::format("entry \"{}\" holds an object of unknown class \"{}\"", key, name));
        return nullptr;
    }
    // Counts decodes that are under way, not objects read so far, so a long list of siblings does
    // not use up the limit.
    if (shared_->depth >= kMaxArchiveDepth) {
        fail("archive objects are nested too deeply");
        return nullptr;
    }
    KeyedUnarchiver nested(shared_, fields);
    ++shared_->depth;
    std::shared_ptr<Object> object;
    try {
        object = (*decoder)(nested);
    } catch (const std::exception& e) {
        fail(fmt::format("decoding class \"{}\" failed: {}", name, e.what()));
        object = nullptr;
    }
    --shared_->depth;
    if (!object) {
        // Has no effect when the decoder returned null because of an entry that failed, since the
        // earlier reason stays.
        fail(fmt::format("entry \"{}\" holds an object of class \"{}\" that does not decode", key, name));
        return nullptr;
    }
    // The decoder may have built an object although one of its reads failed; such a half-filled
    // object is dropped.
    if (shared_->failed) return nullptr;
    return object;
}

std::shared_ptr<Object> KeyedUnarchiver::decodeObjectOfClasses(std::string_view key, const AllowedClasses& extra) {
    auto* v = entry(key, "an object");
    if (!v) return nullptr;
    return decodeNode(*v, extra, key);
}

std::optional<std::vector<std::shared_ptr<Object>>> KeyedUnarchiver::decodeObjectListOfClasses(
    std::string_view key, const AllowedClasses& extra) {
    auto* v = entry(key, "a list of objects");
    if (!v) return std::nullopt;
    if (v->kind != Item::Kind::list) {
        fail(fmt::format("entry \"{}\" is {}, not a list of objects", key, Shared::kindName(*v)));
        return std::nullopt;
    }
    std::vector<std::shared_ptr<Object>> out;
    out.reserve(v->count);
    for (uint32_t i = 0; i < v->count; ++i) {
        auto o = decodeNode(shared_->element(*v, i), extra, key);
        // The first element that fails ends the list, since the shared failure would make the
        // later ones null anyway.
        if (!o) return std::nullopt;
        out.push_back(std::move(o));
    }
    return out;
}

// ---- whole archives --------------------------------------------------------

namespace {
constexpr std::string_view kRootKey = "root";
}

// The root is an ordinary entry of the top container. Throws `std::logic_error` when its class, or
// one nested in it, is not registered.
Bytes archivedData(const Object& root) {
    KeyedArchiver archiver;
    archiver.encodeObject(kRootKey, root);
    return archiver.encodedData();
}

std::shared_ptr<Object> unarchivedObject(std::span<const uint8_t> data, const AllowedClasses& allowed,
                                         std::string* error) {
    KeyedUnarchiver unarchiver(data, allowed);
    auto object = unarchiver.decodeObjectOfClasses(kRootKey);
    // `error` is filled on failure and cleared on success, so a caller may pass the same string
    // again and again.
    if (unarchiver.failed()) {
        if (error) *error = unarchiver.error();
        return nullptr;
    }
    if (error) error->clear();
    return object;
}

}  // namespace platform::archive
