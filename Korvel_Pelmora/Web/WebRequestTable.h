// `WebRequestTable`: the page's requests, each name with its handler. A handler
// reads the page's data, asks the device façade (`Gearkeeper`, on whatever data
// source it has), the server façade or the settings store, and answers through
// the reply sink it was given. The table knows nothing of the web view or the
// bridge: the web view controller registers its handlers on the bridge, and a
// fuzz target calls them directly.
//
// Threads: handlers are called on the owner's thread (the GUI thread in the
// application). Answers that need the owner's thread again (after a firmware
// verification, a firmware update's start, stop or state) go through the owner's
// `post`, which runs a block there while the owner lives; every other answer goes
// to the reply sink from the thread it comes on. Such an answer may come after
// the owner, and the table with it, has gone: its completion holds a copy of
// `post` and touches the table only in the block `post` runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Korvel_Pelmora/Web/Payload.h"
#include "Korvel_Pelmora/Web/WebViewEnvironment.h"
#include "Korvel_Pelmora/Web/WebViewHandler.h"
#include "SharedModel/Logger.h"

class QWidget;

namespace pelmoraweb {

class WebRequestTable : public sharedmodel::Logs {
public:
    // The reply sink of one request: called at most once with the answer (none:
    // the page gets null).
    using Respond = std::function<void(std::optional<Json> answer)>;
    using Handler = std::function<void(const PagePayload& data, Respond respond)>;

    // What the table takes from its owner.
    struct Owner {
        // Runs `block` on the owner's thread while the owner lives; safe to call
        // after the owner has gone (it then runs nothing).
        std::function<void(std::function<void()> block)> post;
        // The window a file chooser belongs to; null: none.
        std::function<QWidget*()> window;
        // The page confirmed that the application closes: the owner ends it.
        std::function<void()> closeApplication;
    };

    // Absent façades and store of `environment` are the process's shared ones.
    WebRequestTable(WebViewEnvironment environment, Owner owner);
    WebRequestTable(const WebRequestTable&) = delete;
    WebRequestTable& operator=(const WebRequestTable&) = delete;

    // Every request the application answers, with its handler.
    const std::vector<std::pair<WebViewHandler, Handler>>& handlers() const { return handlers_; }
    // Serves the request `name`; false (nothing answered) when the table has no
    // handler of that name.
    bool handle(std::string_view name, const PagePayload& data, Respond respond) const;

private:
    using Table = std::vector<std::pair<WebViewHandler, Handler>>;

    gearkeeper::Gearkeeper& gearkeeper() const;
    cloudkeeper::Cloudkeeper& cloudkeeper() const;
    sharedmodel::GroupDefaults& defaults() const;
    std::string localized(const std::string& key) const;
    void logLine(std::string_view text) const;
    // A Gearkeeper JSON completion that hands its answer to the reply sink.
    static gearkeeper::Gearkeeper::JSONCompletion answering(Respond respond);
    // The same for a firmware file's information, which then also tells whether a
    // signature file lies beside the file ("signatureFound": its path with ".sig"
    // names a regular file).
    static gearkeeper::Gearkeeper::JSONCompletion answeringFileInfo(Respond respond);

    // The information of the firmware file the page names, when it is usable.
    void firmwareFileInfo(const PagePayload& data, Respond respond) const;

    void addDeviceRequests(Table& table);
    void addApplicationRequests(Table& table);
    void addServerRequests(Table& table);

    WebViewEnvironment environment_;
    Owner owner_;
    Table handlers_;
    // Whether the firmware file chooser is open (owner's thread): one at a time.
    std::shared_ptr<bool> choosingFirmwareFile_ = std::make_shared<bool>(false);
    // The keys of the bases whose firmware update this process started (its start
    // answered success) and has not seen end (owner's thread). Only these updates
    // are completed from here, each once, when their state reads up to date.
    std::set<std::string> updatesStarted_;
};

}  // namespace pelmoraweb
