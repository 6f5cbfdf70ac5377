// A client process of the device service for the tests: it connects to the
// service named by `--service NAME` (the tests run the demo build under a name of
// its own, so that a lost demo is started again as the demo, never as the hidraw
// service beside this program; or under the service's own name with `--program
// PATH`, the demo build started when none runs), initializes the data source for
// every provider, sends `--requests N` device-list requests one after the other
// (or, with `--send-and-wait`, one full device list without waiting for it; with
// `--firmware-file PATH`, first the firmware requests that read that file: its
// information and its verification against PATH.sig, and with `--update SERIAL`
// then the update of that base with the file), and then prints every event it
// receives until it is ended. Output lines:
//   reply devicesLite <count>     sent                   event <selector> <key>
//   reply firmwareInfo error|info|none                   reply verifyFirmware error|verified|none
//   reply startFirmwareUpdate started|error|none
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Gearbase/DeviceID.h"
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
    std::string firmwareFile;
    std::string updated;
    std::string program;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--service" && i + 1 < argc) service = argv[++i];
        if (a == "--requests" && i + 1 < argc) requests = std::atoi(argv[++i]);
        if (a == "--send-and-wait") sendAndWait = true;
        if (a == "--firmware-file" && i + 1 < argc) firmwareFile = argv[++i];
        if (a == "--update" && i + 1 < argc) updated = argv[++i];
        if (a == "--program" && i + 1 < argc) program = argv[++i];
    }
    if (service.empty()) {
        std::fprintf(stderr,
                     "usage: gearbase_test_client --service NAME [--program PATH] [--requests N] [--send-and-wait] "
                     "[--firmware-file PATH [--update SERIAL]]\n");
        return 2;
    }
    gearbaseservice::testing::ServiceClient client(service, std::make_shared<PrintingEvents>(), program);
    client.oneWay("initializeWithVersion:mmiProvider:sysProvider:",
                  {std::string("1.0.0.0"), std::int64_t{81}, std::int64_t{81}});
    if (!firmwareFile.empty()) {
        auto info = client.call("firmwareInfoFor:completion:", {firmwareFile});
        std::printf("reply firmwareInfo %s\n", info.size() != 2 ? "none" : info.error(1) ? "error" : "info");
        auto verified = client.call("verifyFirmwareAtURL:with:completion:", {firmwareFile, firmwareFile + ".sig"});
        std::printf("reply verifyFirmware %s\n", verified.size() != 1 ? "none"
                                                 : verified.error(0)  ? "error"
                                                                      : "verified");
        std::fflush(stdout);
    }
    if (!firmwareFile.empty() && !updated.empty()) {
        auto started =
            client.call("startFirmwareUpdateFor:withURL:completion:",
                        {platform::xpc::ObjectPtr(gearbase::DeviceID::fromSerialNumber(updated)), firmwareFile});
        std::printf("reply startFirmwareUpdate %s\n", started.size() != 1 ? "none"
                                                      : started.error(0)  ? "error"
                                                                          : "started");
        std::fflush(stdout);
    }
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
