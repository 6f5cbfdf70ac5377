// The interfaces and the record class that the IPC tests and their tiny service
// share.
#pragma once

#include <memory>
#include <string>

#include "Platform/Xpc/Interface.h"

namespace xpctest {

// A small archived record.
class Record : public platform::archive::Object {
public:
    Record() = default;
    Record(std::string name, int64_t number) : name(std::move(name)), number(number) {}
    std::string name;
    int64_t number = 0;
    void encode(platform::archive::KeyedArchiver& a) const;
    static std::shared_ptr<Record> decode(platform::archive::KeyedUnarchiver& u);
};

// A record class that no slot allows.
class Stranger : public platform::archive::Object {
public:
    void encode(platform::archive::KeyedArchiver&) const {}
    static std::shared_ptr<Stranger> decode(platform::archive::KeyedUnarchiver&) {
        return std::make_shared<Stranger>();
    }
};

// What the service exports:
//   "echo:reply:"            text -> text
//   "record:reply:"          Record -> Record (number + 1), error (nil)
//   "pidWithReply:"          -> the service's pid
//   "bytesOfSize:reply:"     n -> n bytes
//   "crashWithReply:"        the service ends at once, without a reply
//   "emit:"                  one-way: the service sends "event:" with the text back
std::shared_ptr<const platform::xpc::Interface> serviceInterface();
// What a client exports: "event:" (one-way, text).
std::shared_ptr<const platform::xpc::Interface> clientInterface();

inline constexpr const char* kServiceName = "xpc_test_service";

}  // namespace xpctest
