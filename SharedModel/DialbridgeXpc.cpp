/*
 * Carries the two softphone protocols over IPC in both directions. A typed proxy turns a call into
 * a selector with positional arguments and invokes it on the remote proxy; at the other end an
 * exported method table looks up the selector, reads the arguments by position and calls the
 * receiver. The interfaces declare the slots that both ends must agree on. Only sendEvent has an
 * answer, which travels back as a single error-or-nil value.
 */
#include "SharedModel/DialbridgeXpc.h"

namespace sharedmodel {

using platform::xpc::Interface;
using platform::xpc::Invocation;
using platform::xpc::Method;
using platform::xpc::MethodTable;
using platform::xpc::Nil;
using platform::xpc::ObjectPtr;
using platform::xpc::RemoteProxy;
using platform::xpc::Slot;
using platform::xpc::Values;

namespace {

// Each selector is used three times: by the interface, the proxy and the exported table. Sharing
// the constant keeps them matched, and both processes must use the same text.
constexpr const char* kInitialize = "initialize";
constexpr const char* kSendEvent = "sendEvent:uid:completion:";
constexpr const char* kStateChanged = "avayaEquinoxStateChanged";
constexpr const char* kSDKError = "avayaEquinoxClientSDKError";
constexpr const char* kCallStateChanged = "avayaEquinoxCallStateChanged:changeType:";
constexpr const char* kActiveAudioDevices = "avayaEquinoxReceivedActiveAudioDeviceResponseWithDeviceNames:";

class ServiceProxy final : public DialbridgeService {
public:
    explicit ServiceProxy(std::shared_ptr<RemoteProxy> proxy) : proxy_(std::move(proxy)) {}
    void initialize() override { proxy_->invoke(kInitialize); }
    void sendEvent(std::int64_t event, std::string uid, SendEventReply reply) override {
        // The order follows the slots declared in dialbridgeServiceInterface: the event is
        // argument 0 and the call identifier argument 1. The reply has one slot, the error at
        // position 0, and nil there leaves `error` empty, which means success.
        proxy_->invoke(kSendEvent, {event, std::move(uid)}, [reply = std::move(reply)](Values values) {
            std::optional<platform::archive::ErrorObject> error;
            if (auto e = values.error(0)) error = *e;
            // Callers may pass an empty function when they don't need the result; calling one
            // would throw std::bad_function_call.
            if (reply) reply(std::move(error));
        });
    }

private:
    std::shared_ptr<RemoteProxy> proxy_;
};

class ClientProxy final : public AvayaEquinoxConnectionDelegate {
public:
    explicit ClientProxy(std::shared_ptr<RemoteProxy> proxy) : proxy_(std::move(proxy)) {}
    void avayaEquinoxStateChanged() override { proxy_->invoke(kStateChanged); }
    void avayaEquinoxClientSDKError() override { proxy_->invoke(kSDKError); }
    void avayaEquinoxCallStateChanged(AvayaEquinoxCalls calls, std::int64_t changeType) override {
        proxy_->invoke(kCallStateChanged, {Values::list(calls), changeType});
    }
    void avayaEquinoxReceivedActiveAudioDeviceResponse(std::vector<std::string> deviceNames) override {
        proxy_->invoke(kActiveAudioDevices, {std::move(deviceNames)});
    }

private:
    std::shared_ptr<RemoteProxy> proxy_;
};

}  // namespace

std::shared_ptr<const Interface> dialbridgeServiceInterface() {
    // Built on the first call and shared afterwards; initialisation of a function-local static is
    // thread-safe.
    static const auto interface = Interface::make(
        "DialbridgeService", {Method::oneWay(kInitialize, {}),
                              Method::withReply(kSendEvent, {Slot::int64(), Slot::string()}, {Slot::error()})});
    return interface;
}

std::shared_ptr<const Interface> interfaceForAvayaClient() {
    static const auto interface =
        Interface::make("AvayaEquinoxConnectionDelegate",
                        {Method::oneWay(kStateChanged, {}), Method::oneWay(kSDKError, {}),
                         Method::oneWay(kCallStateChanged, {Slot::objects<AvayaEquinoxCall>(), Slot::int64()}),
                         Method::oneWay(kActiveAudioDevices, {Slot::strings()})});
    return interface;
}

std::shared_ptr<DialbridgeService> dialbridgeServiceProxy(std::shared_ptr<RemoteProxy> proxy) {
    return std::make_shared<ServiceProxy>(std::move(proxy));
}

std::shared_ptr<AvayaEquinoxConnectionDelegate> avayaClientProxy(std::shared_ptr<RemoteProxy> proxy) {
    return std::make_shared<ClientProxy>(std::move(proxy));
}

// Each handler captures the weak pointer, so the table does not extend the receiver's life.
// Locking it gives a strong reference that keeps the receiver alive until the handler returns;
// once the receiver is gone, `initialize` is dropped silently.
std::shared_ptr<platform::xpc::ExportedObject> exportedDialbridgeService(std::weak_ptr<DialbridgeService> receiver) {
    auto table = std::make_shared<MethodTable>();
    table
        ->on(kInitialize,
             [receiver](Invocation&) {
                 if (auto r = receiver.lock()) r->initialize();
             })
        .on(kSendEvent, [receiver](Invocation& i) {
            auto r = receiver.lock();
            if (!r) return;  // the reply stays outstanding until the connection ends
            // An absent identifier reaches the receiver as empty text. The reply is captured by
            // copy, so the receiver may call it after this handler has returned.
            r->sendEvent(
                i.arguments.int64(0), i.arguments.string(1).value_or(""),
                [reply = i.reply](std::optional<platform::archive::ErrorObject> error) {
                    // Success still sends one value, an explicit Nil, because the interface
                    // declares one reply slot and the proxy reads position 0.
                    if (error) reply({ObjectPtr(std::make_shared<platform::archive::ErrorObject>(std::move(*error)))});
                    else reply({Nil{}});
                });
        });
    return table;
}

// The reverse direction, with the same weak capture as the service's table. All four messages are
// one-way, so a message that arrives after the receiver is gone has no effect and leaves no sender
// waiting.
std::shared_ptr<platform::xpc::ExportedObject> exportedAvayaClient(
    std::weak_ptr<AvayaEquinoxConnectionDelegate> receiver) {
    auto table = std::make_shared<MethodTable>();
    table
        ->on(kStateChanged,
             [receiver](Invocation&) {
                 if (auto r = receiver.lock()) r->avayaEquinoxStateChanged();
             })
        .on(kSDKError,
            [receiver](Invocation&) {
                if (auto r = receiver.lock()) r->avayaEquinoxClientSDKError();
            })
        .on(kCallStateChanged,
            [receiver](Invocation& i) {
                // An absent call list is delivered as an empty one, so the receiver still hears of
                // the change and its type.
                if (auto r = receiver.lock())
                    r->avayaEquinoxCallStateChanged(
                        i.arguments.objects<AvayaEquinoxCall>(0).value_or(AvayaEquinoxCalls{}), i.arguments.int64(1));
            })
        .on(kActiveAudioDevices, [receiver](Invocation& i) {
            if (auto r = receiver.lock())
                r->avayaEquinoxReceivedActiveAudioDeviceResponse(
                    i.arguments.strings(0).value_or(std::vector<std::string>{}));
        });
    return table;
}

}  // namespace sharedmodel
