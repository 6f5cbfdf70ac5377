#include "Platform/Archive/Archive.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>

#include <fmt/format.h>

namespace platform::archive {
namespace {

constexpr std::string_view kArchiverKey = "$archiver";
constexpr std::string_view kArchiverName = "Korvel.KeyedArchiver";
constexpr std::string_view kVersionKey = "$version";
constexpr int64_t kVersion = 1;
constexpr std::string_view kTopKey = "$top";
constexpr std::string_view kClassKey = "$class";
constexpr std::string_view kFieldsKey = "$fields";
constexpr std::string_view kValueKey = "$value";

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
bool scanCbor(std::span<const uint8_t> data, std::size_t maxDepth, std::string& why) {
    const std::size_t size = data.size();
    std::size_t pos = 0;
    std::vector<uint64_t> open{1};  // items still expected in each open container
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
            const std::size_t n = std::size_t{1} << (info - 24);
            if (size - pos < n) {
                why = "archive data ends early";
                return false;
            }
            for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | data[pos++];
        } else {
            why = "archive data uses an unsupported CBOR length";
            return false;
        }
        --open.back();
        uint64_t children = 0;
        switch (major) {
            case 0:
            case 1: break;
            case 2:
            case 3:
                if (arg > size - pos) {
                    why = "archive data declares a text longer than the data";
                    return false;
                }
                pos += static_cast<std::size_t>(arg);
                break;
            case 4:
                if (arg > size - pos) {
                    why = "archive data declares more list items than it holds";
                    return false;
                }
                children = arg;
                break;
            case 5:
                if (arg > (size - pos) / 2) {
                    why = "archive data declares more dictionary entries than it holds";
                    return false;
                }
                children = arg * 2;
                break;
            case 6: why = "archive data holds a CBOR tag"; return false;
            default:  // 7: simple values and floats
                if (!(info == 20 || info == 21 || info == 22 || info == 25 || info == 26 || info == 27)) {
                    why = "archive data holds an unsupported simple value";
                    return false;
                }
                break;
        }
        if (children > 0) {
            if (open.size() >= maxDepth) {
                why = "archive data is nested too deeply";
                return false;
            }
            open.push_back(children);
        }
        while (!open.empty() && open.back() == 0) open.pop_back();
    }
    if (pos != size) {
        why = "archive data has trailing bytes";
        return false;
    }
    return true;
}

const char* kindName(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a bool";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "an integer";
        case nlohmann::json::value_t::number_float: return "a double";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::binary: return "bytes";
        case nlohmann::json::value_t::array: return "a list";
        case nlohmann::json::value_t::object: return "a dictionary";
        default: return "nothing";
    }
}

std::optional<int64_t> asInt64(const nlohmann::json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    }
    return std::nullopt;
}

bool isObjectNode(const nlohmann::json& v) {
    if (!v.is_object() || v.size() != 2) return false;
    auto c = v.find(kClassKey);
    auto f = v.find(kFieldsKey);
    return c != v.end() && c->is_string() && f != v.end() && f->is_object();
}

}  // namespace

// ---- Object ----------------------------------------------------------------

std::string Object::className() const {
    if (auto name = ClassRegistry::shared().nameOf(typeid(*this))) return *name;
    return demangle(typeid(*this).name());
}

std::string Object::description() const { return fmt::format("<{}: {}>", className(), static_cast<const void*>(this)); }

// ---- ClassRegistry ---------------------------------------------------------

ClassRegistry& ClassRegistry::shared() {
    static ClassRegistry* registry = new ClassRegistry;  // lives until exit, for static registrations
    return *registry;
}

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
    std::lock_guard lock(mutex_);
    auto t = byType_.find(std::type_index(type));
    if (t == byType_.end()) return nullptr;
    auto it = byName_.find(t->second);
    return it == byName_.end() ? nullptr : &it->second.encoder;
}

// ---- KeyedArchiver ---------------------------------------------------------

KeyedArchiver::KeyedArchiver() : fields_(nlohmann::json::object()) {}

void KeyedArchiver::encodeInt64(std::string_view key, int64_t value) { fields_[std::string(key)] = value; }
void KeyedArchiver::encodeDouble(std::string_view key, double value) { fields_[std::string(key)] = value; }
void KeyedArchiver::encodeBool(std::string_view key, bool value) { fields_[std::string(key)] = value; }
void KeyedArchiver::encodeString(std::string_view key, std::string_view value) {
    fields_[std::string(key)] = std::string(value);
}
void KeyedArchiver::encodeBytes(std::string_view key, const Bytes& value) {
    fields_[std::string(key)] = nlohmann::json::binary(value);
}
void KeyedArchiver::encodeInt64s(std::string_view key, const std::vector<int64_t>& values) {
    fields_[std::string(key)] = values;
}
void KeyedArchiver::encodeStrings(std::string_view key, const std::vector<std::string>& values) {
    fields_[std::string(key)] = values;
}
void KeyedArchiver::encodeValue(std::string_view key, const Value& value) {
    nlohmann::json node = nlohmann::json::object();
    node[std::string(kValueKey)] = value;
    fields_[std::string(key)] = std::move(node);
}

nlohmann::json KeyedArchiver::objectNode(const Object& object) {
    auto* encoder = ClassRegistry::shared().encoderFor(typeid(object));
    auto name = ClassRegistry::shared().nameOf(typeid(object));
    if (!encoder || !name)
        throw std::logic_error("class not registered for archiving: " + demangle(typeid(object).name()));
    KeyedArchiver nested;
    (*encoder)(object, nested);
    nlohmann::json node = nlohmann::json::object();
    node[std::string(kClassKey)] = *name;
    node[std::string(kFieldsKey)] = std::move(nested.fields_);
    return node;
}

void KeyedArchiver::encodeObject(std::string_view key, const Object& object) {
    fields_[std::string(key)] = objectNode(object);
}

void KeyedArchiver::encodeObjectList(std::string_view key, const std::vector<const Object*>& objects) {
    nlohmann::json list = nlohmann::json::array();
    for (auto* o : objects) {
        if (!o) throw std::logic_error("a list of archived objects holds a null object");
        list.push_back(objectNode(*o));
    }
    fields_[std::string(key)] = std::move(list);
}

Bytes KeyedArchiver::encodedData() const {
    nlohmann::json root = nlohmann::json::object();
    root[std::string(kArchiverKey)] = kArchiverName;
    root[std::string(kVersionKey)] = kVersion;
    root[std::string(kTopKey)] = fields_;
    return nlohmann::json::to_cbor(root);
}

// ---- KeyedUnarchiver -------------------------------------------------------

struct KeyedUnarchiver::Shared {
    nlohmann::json document;
    AllowedClasses allowed;
    std::string error;
    bool failed = false;
    std::size_t depth = 0;  // nested objects being decoded
};

KeyedUnarchiver::KeyedUnarchiver(std::span<const uint8_t> data, AllowedClasses allowed)
    : shared_(std::make_shared<Shared>()) {
    shared_->allowed = std::move(allowed);
    std::string why;
    if (data.size() > kMaxArchiveSize) {
        fail("archive data is too large");
        return;
    }
    if (!scanCbor(data, kMaxArchiveDepth, why)) {
        fail(why);
        return;
    }
    try {
        shared_->document = nlohmann::json::from_cbor(data.data(), data.data() + data.size(), true, true,
                                                      nlohmann::json::cbor_tag_handler_t::error);
    } catch (const std::exception& e) {
        fail(std::string("archive data is not readable: ") + e.what());
        return;
    }
    const auto& doc = shared_->document;
    if (!doc.is_object()) {
        fail("archive data is not a keyed archive");
        return;
    }
    auto archiver = doc.find(kArchiverKey);
    auto version = doc.find(kVersionKey);
    auto top = doc.find(kTopKey);
    if (archiver == doc.end() || !archiver->is_string() || archiver->get_ref<const std::string&>() != kArchiverName) {
        fail("archive data is not a keyed archive");
        return;
    }
    if (version == doc.end() || asInt64(*version) != kVersion) {
        fail("archive data has an unsupported version");
        return;
    }
    if (top == doc.end() || !top->is_object()) {
        fail("archive data has no top-level container");
        return;
    }
    fields_ = &*top;
}

KeyedUnarchiver::KeyedUnarchiver(std::shared_ptr<Shared> shared, const nlohmann::json* fields)
    : shared_(std::move(shared)), fields_(fields) {}

KeyedUnarchiver::~KeyedUnarchiver() = default;

void KeyedUnarchiver::fail(std::string reason) {
    if (shared_->failed) return;
    shared_->failed = true;
    shared_->error = std::move(reason);
}

bool KeyedUnarchiver::failed() const { return shared_->failed; }
std::string KeyedUnarchiver::error() const { return shared_->error; }
const AllowedClasses& KeyedUnarchiver::allowed() const { return shared_->allowed; }

bool KeyedUnarchiver::contains(std::string_view key) const {
    if (!fields_ || shared_->failed) return false;
    return fields_->find(key) != fields_->end();
}

const nlohmann::json* KeyedUnarchiver::entry(std::string_view key, const char* kind) {
    if (shared_->failed || !fields_) return nullptr;
    auto it = fields_->find(key);
    if (it == fields_->end()) {
        fail(fmt::format("entry \"{}\" ({}) is missing", key, kind));
        return nullptr;
    }
    return &*it;
}

#define KEYED_UNARCHIVER_MISTYPED(kind)                                           \
    do {                                                                          \
        fail(fmt::format("entry \"{}\" is {}, not {}", key, kindName(*v), kind)); \
        return std::nullopt;                                                      \
    } while (0)

std::optional<int64_t> KeyedUnarchiver::decodeInt64(std::string_view key) {
    auto* v = entry(key, "an integer");
    if (!v) return std::nullopt;
    if (auto i = asInt64(*v)) return i;
    KEYED_UNARCHIVER_MISTYPED("an integer");
}

std::optional<double> KeyedUnarchiver::decodeDouble(std::string_view key) {
    auto* v = entry(key, "a double");
    if (!v) return std::nullopt;
    if (v->is_number_float()) return v->get<double>();
    KEYED_UNARCHIVER_MISTYPED("a double");
}

std::optional<bool> KeyedUnarchiver::decodeBool(std::string_view key) {
    auto* v = entry(key, "a bool");
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    KEYED_UNARCHIVER_MISTYPED("a bool");
}

std::optional<std::string> KeyedUnarchiver::decodeString(std::string_view key) {
    auto* v = entry(key, "a string");
    if (!v) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    KEYED_UNARCHIVER_MISTYPED("a string");
}

std::optional<Bytes> KeyedUnarchiver::decodeBytes(std::string_view key) {
    auto* v = entry(key, "bytes");
    if (!v) return std::nullopt;
    if (v->is_binary()) return Bytes(v->get_binary().begin(), v->get_binary().end());
    KEYED_UNARCHIVER_MISTYPED("bytes");
}

std::optional<std::vector<int64_t>> KeyedUnarchiver::decodeInt64s(std::string_view key) {
    auto* v = entry(key, "a list of integers");
    if (!v) return std::nullopt;
    if (!v->is_array()) KEYED_UNARCHIVER_MISTYPED("a list of integers");
    std::vector<int64_t> out;
    out.reserve(v->size());
    for (auto& e : *v) {
        auto i = asInt64(e);
        if (!i) {
            fail(fmt::format("entry \"{}\" holds {} in a list of integers", key, kindName(e)));
            return std::nullopt;
        }
        out.push_back(*i);
    }
    return out;
}

std::optional<std::vector<std::string>> KeyedUnarchiver::decodeStrings(std::string_view key) {
    auto* v = entry(key, "a list of strings");
    if (!v) return std::nullopt;
    if (!v->is_array()) KEYED_UNARCHIVER_MISTYPED("a list of strings");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (auto& e : *v) {
        if (!e.is_string()) {
            fail(fmt::format("entry \"{}\" holds {} in a list of strings", key, kindName(e)));
            return std::nullopt;
        }
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<Value> KeyedUnarchiver::decodeValue(std::string_view key) {
    auto* v = entry(key, "a value");
    if (!v) return std::nullopt;
    if (v->is_object() && v->size() == 1) {
        auto it = v->find(kValueKey);
        if (it != v->end()) return *it;
    }
    KEYED_UNARCHIVER_MISTYPED("a value");
}

#undef KEYED_UNARCHIVER_MISTYPED

std::shared_ptr<Object> KeyedUnarchiver::decodeNode(const nlohmann::json& node, const AllowedClasses& extra,
                                                    std::string_view key) {
    if (!isObjectNode(node)) {
        fail(fmt::format("entry \"{}\" is {}, not an object", key, kindName(node)));
        return nullptr;
    }
    const auto& name = node.find(kClassKey)->get_ref<const std::string&>();
    if (!shared_->allowed.contains(name) && !extra.contains(name)) {
        fail(fmt::format("entry \"{}\" holds an object of class \"{}\", which is not allowed", key, name));
        return nullptr;
    }
    auto* decoder = ClassRegistry::shared().decoderFor(name);
    if (!decoder) {
        fail(fmt::format("entry \"{}\" holds an object of unknown class \"{}\"", key, name));
        return nullptr;
    }
    if (shared_->depth >= kMaxArchiveDepth) {
        fail("archive objects are nested too deeply");
        return nullptr;
    }
    KeyedUnarchiver nested(shared_, &*node.find(kFieldsKey));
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
        fail(fmt::format("entry \"{}\" holds an object of class \"{}\" that does not decode", key, name));
        return nullptr;
    }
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
    if (!v->is_array()) {
        fail(fmt::format("entry \"{}\" is {}, not a list of objects", key, kindName(*v)));
        return std::nullopt;
    }
    std::vector<std::shared_ptr<Object>> out;
    out.reserve(v->size());
    for (auto& e : *v) {
        auto o = decodeNode(e, extra, key);
        if (!o) return std::nullopt;
        out.push_back(std::move(o));
    }
    return out;
}

// ---- whole archives --------------------------------------------------------

namespace {
constexpr std::string_view kRootKey = "root";
}

Bytes archivedData(const Object& root) {
    KeyedArchiver archiver;
    archiver.encodeObject(kRootKey, root);
    return archiver.encodedData();
}

std::shared_ptr<Object> unarchivedObject(std::span<const uint8_t> data, const AllowedClasses& allowed,
                                         std::string* error) {
    KeyedUnarchiver unarchiver(data, allowed);
    auto object = unarchiver.decodeObjectOfClasses(kRootKey);
    if (unarchiver.failed()) {
        if (error) *error = unarchiver.error();
        return nullptr;
    }
    if (error) error->clear();
    return object;
}

}  // namespace platform::archive
