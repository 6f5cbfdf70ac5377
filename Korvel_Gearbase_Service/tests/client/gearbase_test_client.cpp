// A client process of the device service for the tests: it connects to the
// service named by `--service NAME` (the tests run the demo build under a name of
// its own, so that a lost demo is started again as the demo, never as the hidraw
// service beside this program), initializes the data source for every provider, sends `--requests N` device-list requests one after
// the other (or, with `--send-and-wait`, one full device list without waiting for
// it), and then prints every event it receives until it is ended. Output lines:
//   reply devicesLite <count>     sent                   event <selector> <key>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Gearbase/GearbaseProtocols.h"
#include "support/ServiceTestSupport.h"

namespace {

class PrintingEvents : public platform::xpc::ExportedObject {
public:
    void invoke(platform::xpc::Invocation invocation) override {
        std::string key;
        if (auto e = invocation.arguments.object<gearbase::USBDeviceEvent>(0); e && e->deviceId())
            key = e->deviceId()->key();
        std::printf("event %s %s\n", invocation.selector.c_str(), key.c_str());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int requests = 0;
    bool sendAndWait = false;
    std::string service;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--service" && i + 1 < argc) service = argv[++i];
        if (a == "--requests" && i + 1 < argc) requests = std::atoi(argv[++i]);
        if (a == "--send-and-wait") sendAndWait = true;
    }
    if (service.empty()) {
        std::fprintf(stderr, "usage: gearbase_test_client --service NAME [--requests N] [--send-and-wait]\n");
        return 2;
    }
    gearbaseservice::testing::ServiceClient client(service, std::make_shared<PrintingEvents>());
    client.oneWay("initializeWithVersion:mmiProvider:sysProvider:",
                  {std::string("1.0.0.0"), std::int64_t{81}, std::int64_t{81}});
    for (int i = 0; i < requests; ++i) {
        auto reply = client.call("devicesLiteWithCompletion:");
        auto list = reply.size() == 2 ? reply.objects<gearbase::DeviceLite>(0) : std::nullopt;
        std::printf("reply devicesLite %d\n", list ? static_cast<int>(list->size()) : -1);
        std::fflush(stdout);
    }
    if (sendAndWait) {
        client.send("devicesWithCompletion:");
        std::printf("sent\n");
        std::fflush(stdout);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
