// The fixture of the controller's decision tests: a controller on its queue whose
// own device model controller is a real `Gearkeeper` on a recording data source
// (commands answered at once; resets and name look-ups as the test says), group
// defaults in memory, the main queue on a thread of its own, captured log lines,
// and calls written as short texts.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Dialkeeper/Dialkeeper.h"
#include "Gearbase/GearbaseError.h"
#include "LogCapture.h"
#include "Platform/Defaults/Defaults.h"
#include "support/Fixture.h"
#include "support/RecordingGearbase.h"

namespace dialkeeper::testing {

using gearbase::DeviceID;

inline const DeviceID kA = *DeviceID::fromKey(std::string("AAAAAAAAAA"));
inline const DeviceID kB = *DeviceID::fromKey(std::string("BBBBBBBBBB"));

// "a ringing", "b active muted exempt key=3", "c held", "d ended", "e idle".
inline CallPtr call(const std::string& text) {
    std::istringstream in(text);
    std::string uid, word;
    in >> uid;
    auto c = std::make_shared<AvayaEquinoxCall>(uid);
    while (in >> word) {
        if (word == "ringing") c->isRinging = true;
        if (word == "active") c->isEstablished = true;
        if (word == "held") c->isEstablished = c->isHeld = true;
        if (word == "ended") c->isEnded = true;
        if (word == "muted") c->isMuted = true;
        if (word == "exempt") c->isHoldExempt = true;
        if (word.rfind("key=", 0) == 0) c->orderKey = std::stoll(word.substr(4));
    }
    return c;
}

inline Calls calls(const std::vector<std::string>& texts) {
    Calls out;
    for (const auto& t : texts) out.push_back(call(t));
    return out;
}

// A call as "uid state[ muted][ exempt]".
inline std::string text(const CallPtr& c) {
    std::string out = c->uid + " " + c->stateDescription();
    if (c->isMuted) out += " muted";
    if (c->isHoldExempt) out += " exempt";
    return out;
}

inline std::vector<std::string> texts(const Calls& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(text(c));
    return out;
}

// The set flags of the controller's headset record: "inCall ringing muted held".
inline std::string flags(const gearbase::DeviceCall& d) {
    std::string out;
    auto add = [&](bool on, const char* name) {
        if (!on) return;
        if (!out.empty()) out += " ";
        out += name;
    };
    add(d.isInCall, "inCall");
    add(d.isRinging, "ringing");
    add(d.isMuted, "muted");
    add(d.isHeld, "held");
    return out;
}

inline void setFlags(gearbase::DeviceCall& d, const std::string& text) {
    d.isInCall = text.find("inCall") != std::string::npos;
    d.isRinging = text.find("ringing") != std::string::npos;
    d.isMuted = text.find("muted") != std::string::npos;
    d.isHeld = text.find("held") != std::string::npos;
}

// The headset command a data-source selector stands for ("ringOnFor:with:completion:"
// -> "ringOn"); other selectors as they are.
inline std::string commandOf(const std::string& selector) {
    auto end = selector.find("For:");
    return end == std::string::npos ? selector : selector.substr(0, end);
}

class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        main_ = std::thread([] { platform::dispatch::runMain(); });
        resetSource();
        Dialkeeper::Options options;
        options.defaults = &defaults;
        options.deviceEventDelay = 0.01;
        options.makeGearkeeper = [this](const std::string& name, std::int64_t mmi, std::int64_t sys) {
            gearkeeper::Gearkeeper::Environment environment;
            environment.defaults = &defaults;
            keeper = gearkeeper::Gearkeeper::create(false, name, mmi, sys, environment);
            keeper->configure(source);
            return keeper;
        };
        dialkeeper = makeController(false, options);
        dialkeeper->queue()->sync([&] { dialkeeper->gearkeeper(); });
    }
    void TearDown() override {
        if (dialkeeper) dialkeeper->queue()->sync([] {});
        source->clear();
        platform::dispatch::mainQueue()->sync([] {});
        platform::dispatch::stopMain();
        main_.join();
    }

    // The controller under test; `connects` as in `Dialkeeper::create(connectsToService, options)`.
    virtual std::shared_ptr<Dialkeeper> makeController(bool connects, Dialkeeper::Options options) {
        return Dialkeeper::create(connects, std::move(options));
    }

    // Commands are answered at once; resets with `resetReply`, name look-ups from
    // `names` (a name not there fails with device-not-found).
    void respond(gearkeepertest::RecordingGearbase::Call& c) {
        using G = gearbase::Gearbase;
        if (auto* done = std::any_cast<G::ErrorCompletion>(&c.completion)) return (*done)(std::nullopt);
        if (c.selector.rfind("resetDeviceToDefautlState", 0) == 0) {
            if (!answerResets) return;
            auto done = std::any_cast<G::DeviceCallCompletion>(c.completion);
            return done(resetReply, resetError);
        }
        if (c.selector.rfind("getDeviceIdFromFriendlyName", 0) == 0) {
            auto done = std::any_cast<G::DeviceIDCompletion>(c.completion);
            auto it = names.find(c.texts.at(0));
            if (it == names.end())
                return done(nullptr, gearbase::withPayload(gearbase::GearbaseError::deviceNotFound, "", {}));
            return done(std::make_shared<DeviceID>(it->second), std::nullopt);
        }
    }

    template <class F>
    auto onQueue(F body) {
        return dialkeeper->queue()->syncResult(body);
    }
    // Lets the controller's queue run everything queued so far, and what that queued.
    void settle() {
        for (int i = 0; i < 4; ++i) dialkeeper->queue()->sync([] {});
    }

    // The headset as the test starts it: the active headset, its list and record.
    void prepare(const DeviceID& active, const std::vector<std::string>& list, const std::string& record) {
        onQueue([&] {
            dialkeeper->setActiveDeviceId(active);
            dialkeeper->setSoftphoneCalls(calls(list), kA);
            setFlags(dialkeeper->deviceCall(), record);
        });
        resetSource();
        log.clear();
        keeper->setCallControlCommands({});
    }
    // Forgets the recorded requests (clearing drops the responder too).
    void resetSource() {
        source->clear();
        source->setResponder([this](gearkeepertest::RecordingGearbase::Call& c) { respond(c); });
    }
    std::vector<std::string> listOf(const DeviceID& device) {
        return onQueue([&] {
            auto it = dialkeeper->callsBySerial().find(device);
            return it == dialkeeper->callsBySerial().end() ? std::vector<std::string>{} : texts(it->second);
        });
    }
    std::string record() {
        return onQueue([&] { return flags(dialkeeper->deviceCall()); });
    }
    // The commands the data source received, by name.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& s : source->selectors()) out.push_back(commandOf(s));
        return out;
    }
    // The controller's own lines about headset commands and ignored call states.
    std::vector<std::string> commandLines() {
        std::vector<std::string> out;
        for (const auto& l : log.lines()) {
            bool command = l.rfind("Avaya Equinox -> Device: ", 0) == 0 && l.find('`') == std::string::npos;
            if (command || l.rfind("Call state ignored", 0) == 0) out.push_back(l);
        }
        return out;
    }

    std::shared_ptr<platform::defaults::MemoryStore> store = std::make_shared<platform::defaults::MemoryStore>();
    sharedmodel::GroupDefaults defaults{store};
    std::shared_ptr<gearkeepertest::RecordingGearbase> source = std::make_shared<gearkeepertest::RecordingGearbase>();
    std::shared_ptr<gearkeeper::Gearkeeper> keeper;
    std::shared_ptr<Dialkeeper> dialkeeper;
    LogCapture log;

    bool answerResets = true;
    std::shared_ptr<gearbase::DeviceCall> resetReply = std::make_shared<gearbase::DeviceCall>();
    gearbase::OptionalError resetError;
    std::map<std::string, DeviceID> names;

private:
    std::thread main_;
};

}  // namespace dialkeeper::testing
