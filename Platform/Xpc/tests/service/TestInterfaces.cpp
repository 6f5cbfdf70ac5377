/*
 * Registers the archivable test classes under fixed names and describes the methods that the
 * service and its clients export to each other. Each interface is built once and shared by every
 * connection that asks for it.
 */
#include "TestInterfaces.h"

namespace xpctest {

using platform::xpc::Interface;
using platform::xpc::Method;
using platform::xpc::Slot;

PLATFORM_ARCHIVE_REGISTER_CLASS(Record, "XpcTestRecord");
PLATFORM_ARCHIVE_REGISTER_CLASS(Stranger, "XpcTestStranger");

// The keys must match those in decode, which rejects a record lacking either one.
void Record::encode(platform::archive::KeyedArchiver& a) const {
    a.encodeString("name", name);
    a.encodeInt64("number", number);
}

std::shared_ptr<Record> Record::decode(platform::archive::KeyedUnarchiver& u) {
    auto name = u.decodeString("name");
    auto number = u.decodeInt64("number");
    // Tests presence, not value: a number of 0 still decodes.
    if (!name || !number) return nullptr;
    return std::make_shared<Record>(*name, *number);
}

std::shared_ptr<const Interface> serviceInterface() {
    // Built on the first call, thread-safely; later calls return the same object.
    static auto interface = Interface::make(
        "XpcTestService",
        {
            Method::withReply("echo:reply:", {Slot::string()}, {Slot::string()}),
            Method::withReply("record:reply:", {Slot::object<Record>()}, {Slot::object<Record>(), Slot::error()}),
            Method::withReply("pidWithReply:", {}, {Slot::int64()}),
            Method::withReply("bytesOfSize:reply:", {Slot::int64()}, {Slot::bytes()}),
            Method::withReply("crashWithReply:", {}, {}),
            Method::oneWay("emit:", {Slot::string()}),
        });
    return interface;
}

std::shared_ptr<const Interface> clientInterface() {
    static auto interface = Interface::make("XpcTestClient", {Method::oneWay("event:", {Slot::string()})});
    return interface;
}

}  // namespace xpctest
