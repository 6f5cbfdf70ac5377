// Feeds arbitrary bytes to what the page sends through the bridge, down to the
// request handlers. An input is
//
//   line 1   the request's name, as the page calls it ("getDevice")
//   line 2   what the recording data source answers every device request with: a
//            JSON object whose entries fill the answer's values ("device",
//            "devices", "settings", "state", ...), "error" (a device error's case,
//            with "message" and "params", or a negative number for an error
//            without payload), and "chosen" (the file the chooser answers; null:
//            cancelled); anything else: no values and no error
//   the rest the request's data as JSON text ("" for none)
//
// The data is parsed as the bridge parses it and read in every payload form;
// then the request goes to the web request table, whose Gearkeeper sits on the
// recording data source; the main queue runs on this thread until every answer
// has come back. Checks that a parsed value is never deeper than the bound, that
// the readers agree with each other, that an escaped log message stays within
// its cap and holds no control character, and that every request the table
// knows is answered exactly once, with a value the page can be sent.
//
// The request that starts a download is not fed: it would fetch from the
// network. The server façade reads an empty settings store, so a firmware check
// answers at once that no server address is set.
#include <poll.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Cloudkeeper/Cloudkeeper.h"
#include "Gearbase/GearbaseError.h"
#include "Gearkeeper/Gearkeeper.h"
#include "Korvel_Pelmora/Web/Payload.h"
#include "Korvel_Pelmora/Web/WebBridge.h"
#include "Korvel_Pelmora/Web/WebRequestTable.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Logging/Logging.h"
#include "SharedModel/JSON.h"
#include "SharedModel/Logger.h"
#include "support/RecordingGearbase.h"

namespace {

using namespace pelmoraweb;
using gearbase::Gearbase;
using gearbase::OptionalError;
using Call = gearkeepertest::RecordingGearbase::Call;

void check(bool condition) {
    if (!condition) std::abort();
}

std::size_t depthOf(const Json& value) {
    std::size_t deepest = 0;
    if (value.is_structured())
        for (const auto& element : value) deepest = std::max(deepest, depthOf(element));
    return value.is_structured() ? deepest + 1 : 0;
}

void checkPayloadForms(const PagePayload& payload) {
    // The outermost value is level 0 of the bound.
    check(depthOf(*payload) <= kMaxBridgeDepth + 1);
    const auto key = keyPayload(payload);
    const auto any = textPayload(payload);
    check(!key || (any && *any == *key && !key->empty()));
    const auto pair = pairPayload(payload, asKey, asUnsigned);
    check(!pair || (payload->is_array() && !payload->empty()));
    pairPayload(payload, asText, asBoolean);
}

// The recording source's answer, read from the input's second line.
class Answer {
public:
    explicit Answer(std::string_view text) {
        if (auto value = parseBridgeJSON(text); value && value->is_object()) fields_ = std::move(*value);
    }

    OptionalError error() const {
        auto found = fields_.find("error");
        if (found == fields_.end() || !found->is_number_integer()) return std::nullopt;
        const auto n = found->get<std::int64_t>();
        if (n < 0) return platform::archive::ErrorObject("Fuzz.OtherError", n);
        std::vector<std::string> params;
        for (const auto& p : entry("params")) {
            if (p.is_string()) params.push_back(p.get<std::string>());
        }
        const auto message = entry("message");
        return gearbase::withPayload(static_cast<gearbase::GearbaseError>(n % 26),
                                     message.is_string() ? message.get<std::string>() : "", std::move(params));
    }

    // A record decoded from the entry `name`; null when absent or not decodable.
    template <class T>
    std::shared_ptr<T> record(std::string_view name) const {
        try {
            const auto value = entry(name);
            return value.is_null() ? nullptr : sharedmodel::object<T>(value);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    template <class T>
    std::vector<std::shared_ptr<T>> records(std::string_view name) const {
        std::vector<std::shared_ptr<T>> list;
        for (const auto& element : entry(name)) {
            try {
                list.push_back(sharedmodel::object<T>(element));
            } catch (const std::exception&) {
            }
        }
        return list;
    }
    template <class T>
    std::optional<std::vector<T>> list(std::string_view name) const {
        const auto value = entry(name);
        if (!value.is_array()) return std::nullopt;
        std::vector<T> out;
        for (const auto& element : value) {
            if constexpr (std::is_same_v<T, std::string>) {
                if (element.is_string()) out.push_back(element.get<std::string>());
            } else {
                if (element.is_number_integer()) out.push_back(element.get<T>());
            }
        }
        return out;
    }
    std::optional<std::string> text(std::string_view name) const {
        const auto value = entry(name);
        return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
    }
    // A device record: the key, the base's model and firmware, the headset's model.
    std::shared_ptr<gearbase::Device> device(const Json& value) const {
        if (!value.is_object()) return nullptr;
        auto field = [&](const char* name, const char* otherwise) {
            auto found = value.find(name);
            return found != value.end() && found->is_string() ? found->get<std::string>() : std::string(otherwise);
        };
        auto headset = value.find("modelNamePP");
        return std::make_shared<gearbase::Device>(
            gearbase::DeviceID::fromKey(field("key", "")), nullptr, field("modelNameFP", "Base"),
            headset != value.end() && headset->is_string() ? std::optional(headset->get<std::string>()) : std::nullopt,
            std::nullopt, field("firmwareVersionFP", "1.0"), std::nullopt, field("firmwareBuildDateFP", "2026-01-01"),
            std::nullopt, gearbase::SmartReleaseHeadsetType::none,
            std::make_shared<gearbase::USBDeviceStatus>(gearbase::USBStatusCategory::hidSuccess, 0), std::nullopt,
            std::nullopt);
    }
    Json entry(std::string_view name) const {
        auto found = fields_.find(name);
        return found != fields_.end() ? *found : Json();
    }

private:
    Json fields_ = Json::object();
};

// Answers a recorded device request from `answer`.
void answerCall(const Call& call, const Answer& answer) {
    const auto& c = call.completion;
    const OptionalError e = answer.error();
    if (auto* f = std::any_cast<Gearbase::ErrorCompletion>(&c)) return (*f)(e);
    if (auto* f = std::any_cast<Gearbase::DevicesCompletion>(&c)) {
        std::vector<std::shared_ptr<gearbase::Device>> list;
        for (const auto& element : answer.entry("devices")) {
            if (auto device = answer.device(element)) list.push_back(device);
        }
        return (*f)(list, e);
    }
    if (auto* f = std::any_cast<Gearbase::DevicesLiteCompletion>(&c))
        return (*f)(answer.records<gearbase::DeviceLite>("devicesLite"), e);
    if (auto* f = std::any_cast<Gearbase::DeviceCompletion>(&c)) return (*f)(answer.device(answer.entry("device")), e);
    if (auto* f = std::any_cast<Gearbase::SettingsCompletion>(&c))
        return (*f)(answer.record<gearbase::DeviceSettings>("settings"), e);
    if (auto* f = std::any_cast<Gearbase::SettingsAndListsCompletion>(&c))
        return (*f)(answer.record<gearbase::DeviceSettings>("settings"), answer.list<std::int64_t>("languages"),
                    answer.list<std::string>("phoneNames"), e);
    if (auto* f = std::any_cast<Gearbase::FirmwareUpdateStateCompletion>(&c))
        return (*f)(answer.record<gearbase::FirmwareUpdateState>("state"), e);
    if (auto* f = std::any_cast<Gearbase::FirmwareInfoCompletion>(&c)) {
        auto id = answer.text("firmwareDevice");
        return (*f)(id ? std::make_shared<gearbase::FirmwareInfo>(*id, answer.text("firmwareModel").value_or(""),
                                                                  answer.text("firmwareBuildTime").value_or(""))
                       : nullptr,
                    e);
    }
    if (auto* f = std::any_cast<Gearbase::TextsCompletion>(&c)) return (*f)(answer.list<std::string>("phoneNames"), e);
    if (auto* f = std::any_cast<Gearbase::DeviceIDCompletion>(&c))
        return (*f)(answer.record<gearbase::DeviceID>("deviceId"), e);
    if (auto* f = std::any_cast<Gearbase::IntegersCompletion>(&c))
        return (*f)(answer.list<std::int64_t>("languages"), e);
    if (auto* f = std::any_cast<Gearbase::DeviceCallCompletion>(&c)) return (*f)(nullptr, e);
    if (auto* f = std::any_cast<Gearbase::RegistrationsCompletion>(&c))
        return (*f)(answer.records<gearbase::Registration>("registrations"), e);
    // A request of a completion type the harness does not know: the harness is out of date.
    std::abort();
}

struct Harness {
    Harness() {
        // No log lines: they would leave for the logger's writer thread and be freed
        // there after the input has ended, which libFuzzer takes for a leak to
        // look for after every input.
        platform::logging::Options quiet;
        quiet.console = false;
        quiet.file = false;
        quiet.level = platform::logging::Level::off;
        sharedmodel::Logger::shared().start("bridge_payload_fuzz", quiet);
        mainLoop = platform::dispatch::attachMainToCurrentThread();

        defaults = std::make_unique<sharedmodel::GroupDefaults>(std::make_shared<platform::defaults::MemoryStore>());
        serverDefaults =
            std::make_unique<sharedmodel::GroupDefaults>(std::make_shared<platform::defaults::MemoryStore>());
        gearkeeper::Gearkeeper::Environment keeperEnvironment;
        keeperEnvironment.bundle = std::make_shared<sharedmodel::MainAppBundle>(sharedmodel::MainAppBundle::fromJSON(
            {{"EarlinkAppVersion", "1.2.3.4"}, {"GEARBASE_SERVICE_BUNDLE_IDENTIFIER", "bridge.fuzz.service"}}));
        keeperEnvironment.defaults = defaults.get();
        // Made with `shouldNotUseXPCService` false: never connects.
        keeper = gearkeeper::Gearkeeper::create(false, "Common", 7, 8, keeperEnvironment);
        keeper->configure(source);

        cloudkeeper::Cloudkeeper::Options serverOptions;
        serverOptions.defaults = serverDefaults.get();
        serverOptions.gearkeeper = keeper;
        serverOptions.headers = cloudkeeper::Headers{};
        // No download starts here, so none makes a folder.
        server = cloudkeeper::Cloudkeeper::create(serverOptions);

        WebViewEnvironment environment;
        environment.gearkeeper = keeper;
        environment.defaults = defaults.get();
        environment.cloudkeeper = server;
        environment.localizedString = [](const std::string& key) { return "localised " + key; };
        environment.chooseFirmwareFile = [this](QWidget*, const QString&, const QStringList&, FileChooserDone done) {
            const Json chosen = answer ? answer->entry("chosen") : Json();
            if (chosen.is_string()) return done(FileChooserResponse::ok, {chosen.get<std::string>()});
            if (chosen.is_array()) return done(FileChooserResponse::ok, {});
            done(chosen.is_null() ? FileChooserResponse::cancel : FileChooserResponse::other, {});
        };
        environment.openUrl = [](const QUrl& url) { return url.host().size() % 2 == 0; };
        environment.checkForUpdates = [] {};
        environment.startHelper = [] {};
        environment.maxFirmwareFileSize = 4096;
        // Not the bundle's list: this program has no bundle.
        environment.licenseComponents = std::vector<sharedmodel::LicenseComponent>{
            {"json-reader", "1.0", "MIT", "https://example.test/json-reader", "Copyright (c) Example authors"},
            {"line-writer", std::nullopt, "BSD-2-Clause", std::nullopt, "Copyright (c) Example authors"}};
        WebRequestTable::Owner owner;
        owner.post = [](std::function<void()> block) { platform::dispatch::mainQueue()->async(std::move(block)); };
        owner.closeApplication = [] {};
        table = std::make_unique<WebRequestTable>(environment, std::move(owner));
    }

    // Runs the main queue on this thread until nothing waits on it.
    void drainMain() {
        pollfd wake{mainLoop->wakeDescriptor(), POLLIN, 0};
        for (int turn = 0; turn < 1000; ++turn) {
            mainLoop->runPending();
            wake.revents = 0;
            if (poll(&wake, 1, 0) <= 0) return;
        }
        std::abort();  // a request that keeps queueing work for ever
    }

    std::shared_ptr<platform::dispatch::RunLoop> mainLoop;
    std::unique_ptr<sharedmodel::GroupDefaults> defaults;
    std::unique_ptr<sharedmodel::GroupDefaults> serverDefaults;
    std::shared_ptr<gearkeepertest::RecordingGearbase> source = std::make_shared<gearkeepertest::RecordingGearbase>();
    std::shared_ptr<gearkeeper::Gearkeeper> keeper;
    std::shared_ptr<cloudkeeper::Cloudkeeper> server;
    std::unique_ptr<WebRequestTable> table;
    const Answer* answer = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    // Never destroyed: the server façade's threads may outlive the last input.
    static Harness& harness = *new Harness;
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);

    const auto nameEnd = std::min(input.find('\n'), input.size());
    const std::string_view name = input.substr(0, nameEnd);
    std::string_view rest = input.substr(std::min(nameEnd + 1, input.size()));
    const auto answerEnd = std::min(rest.find('\n'), rest.size());
    const Answer answer(rest.substr(0, answerEnd));
    const std::string_view text = rest.substr(std::min(answerEnd + 1, rest.size()));

    // As the bridge reads a call's data.
    PagePayload payload;
    if (!text.empty()) payload = parseBridgeJSON(text);
    if (payload) checkPayloadForms(payload);

    constexpr std::size_t kCap = 64;
    const auto escaped = escapedLogMessage(text, kCap);
    check(escaped.size() <= kCap);
    for (unsigned char c : escaped) check(c >= 0x20 && c != 0x7f);

    if (name == rawValue(WebViewHandler::startFileDownload)) return 0;
    harness.answer = &answer;
    harness.source->setResponder([&answer](Call& call) { answerCall(call, answer); });
    auto answers = std::make_shared<int>(0);
    const bool known = harness.table->handle(name, payload, [answers](std::optional<Json> reply) {
        ++*answers;
        // What the bridge sends the page.
        if (reply) check(!pageJSONText(*reply).empty());
    });
    harness.drainMain();
    // Only requests of the page have handlers, and each is answered once.
    if (known) {
        const auto handler = webViewHandlerFromRaw(name);
        check(handler && direction(*handler) == WebViewHandlerDirection::webToNative);
    }
    check(*answers == (known ? 1 : 0));
    // Dropping the recorded calls also drops the responder.
    harness.source->clear();
    harness.answer = nullptr;
    return 0;
}
