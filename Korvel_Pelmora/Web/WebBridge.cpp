/*
 * Carries JSON text between the page and the application over a web channel. A page call passes
 * the caller check, is shown to the traffic observer, and goes to the handler registered under its
 * name, whose answer returns as a reply signal with the call's id. In the other direction
 * callHandler emits an event, which expects no answer here. A call that is refused or has no
 * handler ends with a log line and no reply.
 */
#include "Korvel_Pelmora/Web/WebBridge.h"

#include <QCoreApplication>
#include <QThread>
#include <QWebChannel>
#include <QWebEnginePage>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "SharedModel/Logger.h"

namespace pelmoraweb {

namespace {

void logLine(std::string_view text) { sharedmodel::Log(text, sharedmodel::LogsScope{0}, sharedmodel::logs::info); }

}  // namespace

// Compact, on one line. Invalid UTF-8 is replaced, since dump would throw on it by default.
std::string pageJSONText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

WebBridge::WebBridge(QWebEnginePage* page, QObject* parent) : QObject(parent), channel_(new QWebChannel(this)) {
    channel_->registerObject(QStringLiteral("bridge"), this);
    page->setWebChannel(channel_);
}

WebBridge::~WebBridge() = default;

// Registering a name again replaces its earlier handler.
void WebBridge::registerHandler(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }

bool WebBridge::hasHandler(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

void WebBridge::setCallerCheck(std::function<bool()> check) { callerCheck_ = std::move(check); }

void WebBridge::setTrafficObserver(std::function<void(const Traffic&)> observer) {
    trafficObserver_ = std::move(observer);
}

void WebBridge::observe(Traffic::Kind kind, std::string name, std::string id, std::string json) const {
    if (trafficObserver_) trafficObserver_(Traffic{kind, std::move(name), std::move(id), std::move(json)});
}

void WebBridge::callHandler(std::string_view name, const std::optional<Json>& data) {
    // No data is sent as empty text, which the page can tell from a JSON null, sent as "null".
    std::string json = data ? pageJSONText(*data) : std::string();
    observe(Traffic::Kind::call, std::string(name), {}, json);
    emit event(QString::fromStdString(std::string(name)), QString::fromStdString(json));
}

void WebBridge::call(const QString& qid, const QString& qname, const QString& qdata) {
    // Checked before the observer and the handlers, so neither sees a refused call.
    if (callerCheck_ && !callerCheck_()) {
        logLine("Bridge call refused: the page is not one of the application's own");
        return;
    }
    std::string id = qid.toStdString();
    std::string name = qname.toStdString();
    std::string text = qdata.toStdString();
    observe(Traffic::Kind::request, name, id, text);

    auto found = handlers_.find(name);
    if (found == handlers_.end()) {
        logLine(fmt::format("No handler for the page's call {}", escapedLogMessage(name, 256)));
        return;
    }
    PagePayload data;
    // Empty text leaves the data absent; text that doesn't parse within the bounds does too, so a
    // handler can't tell the two apart.
    if (!text.empty()) data = parseBridgeJSON(text);

    // One answer per call, from whichever thread gives it; delivered on the GUI thread
    // while the bridge lives.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    QPointer<WebBridge> self(this);
    ResponseCallback respond = [self, answered, id, name](std::optional<Json> answer) {
        // The atomic exchange lets just the first answer through, even when two threads answer at
        // once; later ones are dropped.
        if (answered->exchange(true)) return;
        std::string json = answer ? pageJSONText(*answer) : std::string("null");
        auto deliver = [self, id, name, json] {
            if (self) self->deliverReply(id, name, json);
        };
        // Queued even when the handler answers at once, so the reply is emitted after call has
        // returned. The bridge is looked at only when the delivery runs, and a reply to a
        // destroyed bridge is dropped.
        QMetaObject::invokeMethod(QCoreApplication::instance(), deliver, Qt::QueuedConnection);
    };
    // Copy: a handler may register handlers again.
    Handler handler = found->second;
    handler(data, std::move(respond));
}

void WebBridge::deliverReply(const std::string& id, const std::string& name, const std::string& json) {
    observe(Traffic::Kind::reply, name, id, json);
    emit reply(QString::fromStdString(id), QString::fromStdString(json));
}

}  // namespace pelmoraweb
