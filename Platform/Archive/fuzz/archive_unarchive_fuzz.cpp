// Fuzz target: the keyed unarchiver on outside bytes. Every entry kind is read by a
// class registered here, nested objects and lists included; whatever decodes is
// archived again and must decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Platform/Archive/Archive.h"
#include "Platform/Archive/Error.h"

namespace {

using namespace platform::archive;

// Holds one entry of each kind the archiver offers. The child and children entries make the class
// recursive, so input can nest records inside records.
class FuzzRecord : public Object {
public:
    std::optional<int64_t> number;
    std::optional<double> fraction;
    std::optional<bool> flag;
    std::optional<std::string> text;
    std::optional<Bytes> bytes;
    std::optional<std::vector<int64_t>> numbers;
    std::optional<std::vector<std::string>> texts;
    std::optional<Value> value;
    std::shared_ptr<FuzzRecord> child;
    std::shared_ptr<ErrorObject> error;
    std::vector<std::shared_ptr<FuzzRecord>> children;

    void encode(KeyedArchiver& c) const {
        c.encodeInt64IfPresent("number", number);
        c.encodeDoubleIfPresent("fraction", fraction);
        c.encodeBoolIfPresent("flag", flag);
        c.encodeStringIfPresent("text", text);
        c.encodeBytesIfPresent("bytes", bytes);
        c.encodeInt64sIfPresent("numbers", numbers);
        c.encodeStringsIfPresent("texts", texts);
        // An empty optional leaves the key out, while a JSON null held in it is still written as
        // an entry.
        if (value) c.encodeValue("value", *value);
        c.encodeObjectIfPresent("child", child);
        c.encodeObjectIfPresent("error", error);
        // Written even when empty, because decode reads the list as a required entry and would
        // fail without it.
        c.encodeObjects("children", children);
    }

    static std::shared_ptr<FuzzRecord> decode(KeyedUnarchiver& c) {
        auto r = std::make_shared<FuzzRecord>();
        auto number = c.decodeInt64IfPresent("number");
        auto fraction = c.decodeDoubleIfPresent("fraction");
        auto flag = c.decodeBoolIfPresent("flag");
        auto text = c.decodeStringIfPresent("text");
        auto bytes = c.decodeBytesIfPresent("bytes");
        auto numbers = c.decodeInt64sIfPresent("numbers");
        auto texts = c.decodeStringsIfPresent("texts");
        auto child = c.decodeObjectIfPresent<FuzzRecord>("child");
        auto error = c.decodeObjectIfPresent<ErrorObject>("error");
        auto children = c.decodeObjects<FuzzRecord>("children");
        // Only the outer optional is tested here. A missing "number" gives an outer value holding
        // nothing and passes; a "number" stored as text gives an empty outer optional and ends the
        // decode. A missing child likewise passes as a held null pointer.
        if (!number || !fraction || !flag || !text || !bytes || !numbers || !texts || !child || !error || !children)
            return nullptr;
        // The value read has no optional form, and asking for an absent key would mark the whole
        // read as failed, so presence is checked first.
        if (c.contains("value")) {
            r->value = c.decodeValue("value");
            if (!r->value) return nullptr;
        }
        // Each dereference removes the outer layer, which the check above proved present; the
        // inner optional or pointer may still be empty.
        r->number = *number;
        r->fraction = *fraction;
        r->flag = *flag;
        r->text = *text;
        r->bytes = *bytes;
        r->numbers = *numbers;
        r->texts = *texts;
        r->child = *child;
        r->error = *error;
        r->children = *children;
        return r;
    }
};
// Must run before the fuzz entry point, since allowedClasses throws for a class without a
// registered name.
PLATFORM_ARCHIVE_REGISTER_CLASS(FuzzRecord, "FuzzRecord");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    std::string error;
    // The root may be of either class, so the result is kept as a plain Object.
    auto object = unarchivedObject(bytes, allowedClasses<FuzzRecord, ErrorObject>(), &error);
    // Rejected input is an ordinary outcome, not a finding.
    if (!object) return 0;
    auto again = unarchivedObject(archivedData(*object), allowedClasses<FuzzRecord, ErrorObject>(), &error);
    // Aborting makes the fuzzer report the input. The test is that the second decode yields an
    // object; the two objects are not compared.
    if (!again) std::abort();  // what decoded once must survive a round trip
    return 0;
}
