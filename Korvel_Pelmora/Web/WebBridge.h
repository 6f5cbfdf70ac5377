// The script bridge between the web page and the application, on a web channel.
//
// One native object is published to the page under the name "bridge":
//   call(id, name, data)   the page asks for the handler `name`; `data` is the
//                          JSON text of its data ("" when it sent none)
//   reply(id, json)        the answer to call `id` (JSON text; "null" for none)
//   event(name, json)      the application calls the page's handler `name`
//                          ("" when it sends no data)
// The page side (www/bridge.js) turns these into named handlers and calls with a
// response callback.
//
// GUI thread: the bridge is made, used and ended there; handlers run there. A
// response callback may be called from any thread, at most once (later calls do
// nothing); its answer reaches the page through the GUI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Korvel_Pelmora/Web/Payload.h"

class QWebChannel;
class QWebEnginePage;

namespace pelmoraweb {

class WebBridge : public QObject {
    Q_OBJECT
public:
    // The page's event signal below shares its name with QObject's event handler,
    // which stays visible beside it.
    using QObject::event;

    using ResponseCallback = std::function<void(std::optional<Json> answer)>;
    using Handler = std::function<void(const PagePayload& data, ResponseCallback respond)>;

    // What crossed the bridge, for diagnostics and tests.
    struct Traffic {
        enum class Kind { request, reply, call } kind;
        std::string name;
        std::string id;    // request and reply
        std::string json;  // the data or the answer as JSON text ("" for none)
    };

    // Publishes the bridge on `page`'s web channel.
    explicit WebBridge(QWebEnginePage* page, QObject* parent = nullptr);
    ~WebBridge() override;

    // Replaces an earlier handler of that name.
    void registerHandler(std::string name, Handler handler);
    bool hasHandler(std::string_view name) const;
    // Calls the page's handler `name` with `data`; its answer is dropped.
    void callHandler(std::string_view name, const std::optional<Json>& data);

    // Consulted before each call from the page: a call is served only while it
    // answers true (the page shown is one of the application's own).
    void setCallerCheck(std::function<bool()> check);
    void setTrafficObserver(std::function<void(const Traffic&)> observer);

    // From the page (through the web channel).
    Q_INVOKABLE void call(const QString& id, const QString& name, const QString& data);

signals:
    void reply(const QString& id, const QString& json);
    void event(const QString& name, const QString& json);

private:
    void deliverReply(const std::string& id, const std::string& name, const std::string& json);
    void observe(Traffic::Kind kind, std::string name, std::string id, std::string json) const;

    QWebChannel* channel_;
    std::map<std::string, Handler, std::less<>> handlers_;
    std::function<bool()> callerCheck_;
    std::function<void(const Traffic&)> trafficObserver_;
};

// JSON text for the page (invalid UTF-8 replaced, never throws).
std::string pageJSONText(const Json& value);

}  // namespace pelmoraweb
