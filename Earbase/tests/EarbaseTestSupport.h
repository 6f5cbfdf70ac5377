// The headset data source against emulated bases: a delegate that records every
// event, and a fixture that makes the data source on the fixture's registry with
// short waits.
#pragma once

#include "Earbase/Earbase.h"
#include "support/EmulatedBaseFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace earbase::testing {

using earlink::testing::kWait;
using earlink::testing::waitUntil;
using namespace std::chrono_literals;

class RecordingDelegate : public gearbase::GearbaseDelegate {
public:
    void configMessageDidReceive(std::shared_ptr<gearbase::DeviceConfigMessage> m) override { add(configs_, m); }
    void callControlMessageDidReceive(std::shared_ptr<gearbase::DeviceCallControlMessage> m) override {
        add(calls_, m);
    }
    void updateStatusMessageDidReceive(std::shared_ptr<gearbase::DeviceUpdateStatusMessage> m) override {
        add(updates_, m);
    }
    void deviceStatusDidChange(std::shared_ptr<gearbase::USBDeviceStatusEvent> e) override { add(statuses_, e); }
    void deviceDidInsert(std::shared_ptr<gearbase::USBDeviceEvent> e) override { add(inserted_, e); }
    void deviceDidRemove(std::shared_ptr<gearbase::USBDeviceEvent> e) override { add(removed_, e); }

    auto configs() const { return get(configs_); }
    auto calls() const { return get(calls_); }
    auto updates() const { return get(updates_); }
    auto statuses() const { return get(statuses_); }
    auto inserted() const { return get(inserted_); }
    auto removed() const { return get(removed_); }

    // How many events of the list name the device with `key`.
    template <class List>
    static std::size_t countFor(const List& list, const std::string& key) {
        return static_cast<std::size_t>(
            std::count_if(list.begin(), list.end(), [&](const auto& e) { return e->deviceId()->key() == key; }));
    }

private:
    template <class T>
    void add(std::vector<T>& list, T value) {
        std::lock_guard lock(mutex_);
        list.push_back(std::move(value));
    }
    template <class T>
    std::vector<T> get(const std::vector<T>& list) const {
        std::lock_guard lock(mutex_);
        return list;
    }

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<gearbase::DeviceConfigMessage>> configs_;
    std::vector<std::shared_ptr<gearbase::DeviceCallControlMessage>> calls_;
    std::vector<std::shared_ptr<gearbase::DeviceUpdateStatusMessage>> updates_;
    std::vector<std::shared_ptr<gearbase::USBDeviceStatusEvent>> statuses_;
    std::vector<std::shared_ptr<gearbase::USBDeviceEvent>> inserted_;
    std::vector<std::shared_ptr<gearbase::USBDeviceEvent>> removed_;
};

class EarbaseFixture : public earlink::testing::EmulatedBaseFixture {
protected:
    bool plugFirstBase() const override { return false; }

    void TearDown() override {
        // The layer's lines tell what a failed test saw.
        if (HasFailure())
            for (const auto& l : logs.lines()) std::cerr << l.level << ' ' << l.message << '\n';
        const auto& fwu = earlink::HsFirmwareUpdate::shared();
        fwu->setFwuEnabled(false);
        fwu->deselectDevice();
        EmulatedBaseFixture::TearDown();
        earbase.reset();
    }

    // For tests that let a base stay silent: waits short enough that the silence
    // does not hold a test up for long, long enough for a loaded machine.
    static Earbase::Options shortOptions() {
        Earbase::Options options;
        options.configuration.replyTimeout = 5s;
        options.scanTimeout = 5s;
        return options;
    }

    // For tests whose bases answer: an answer ends the wait, so a long one costs
    // nothing, and on two busy cores a thread that hands an answer on can wait
    // seconds for a core (5 s ran out once in a cold run).
    static Earbase::Options answeringOptions() {
        Earbase::Options options;
        options.configuration.replyTimeout = 15s;
        options.scanTimeout = 15s;
        return options;
    }

    std::shared_ptr<Earbase> start(Earbase::Options options = answeringOptions()) {
        earbase = Earbase::create(options, monitor);
        earbase->setDelegate(delegate);
        return earbase;
    }

    static std::string keyOf(const std::string& serial) { return gearbase::DeviceID::fromSerialNumber(serial)->key(); }
    static std::string line(const std::string& text) { return "[Earbase] " + text; }
    static std::string notAnnouncedLine(const std::string& serial) {
        return line("ERROR: hidDeviceInsertedCallback - unable to get device configuration for serial = " + serial);
    }

    // True once the insertion of `serial` has ended, announced or not.
    bool waitForInsertion(const std::string& serial, std::size_t times = 1) {
        return waitUntil([&] {
            return RecordingDelegate::countFor(delegate->inserted(), keyOf(serial)) +
                       logs.count(notAnnouncedLine(serial)) >=
                   times;
        });
    }
    bool announced(const std::string& serial) const {
        return RecordingDelegate::countFor(delegate->inserted(), keyOf(serial)) > 0;
    }

    // Waits until base `i`'s ping count has kept still for `still` (some ping
    // periods) and hands it back: a ping handed to the pool before its timer
    // stopped may still arrive, late on a busy machine; a timer still running
    // never lets the count keep still, and the wait fails.
    std::optional<int> pingsOnceStill(std::size_t i, std::chrono::milliseconds still) {
        return onceStill([&] { return base(i).state().call.pings; }, still);
    }
    // Waits until what `count` counts has kept still for `still` and hands it back;
    // none when it never did.
    template <class Count>
    static std::optional<std::invoke_result_t<Count&>> onceStill(Count count, std::chrono::milliseconds still) {
        auto counted = count();
        auto stillSince = std::chrono::steady_clock::now();
        const bool settled = waitUntil([&] {
            const auto now = count();
            if (now != counted) {
                counted = now;
                stillSince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - stillSince >= still;
        });
        if (!settled) return std::nullopt;
        return counted;
    }

    PluggedBase& plug(simulator::BaseState state = {}, simulator::BaseOptions options = {}) {
        auto& plugged = addBase(std::move(state), std::move(options));
        EXPECT_TRUE(waitForInsertion(plugged.serial)) << plugged.serial;
        return plugged;
    }

    // Runs a request whose completion is called before it returns, on the client
    // queue, and hands back what the completion got.
    template <class... Results, class Request>
    std::tuple<Results...> ask(Request&& request) {
        return onClientQueue([&] {
            std::optional<std::tuple<Results...>> got;
            request([&](Results... results) { got.emplace(std::move(results)...); });
            EXPECT_TRUE(got) << "the completion was not called before the request returned";
            return got ? std::move(*got) : std::tuple<Results...>{};
        });
    }

    // The lists answer on the device access queue.
    template <class Record>
    std::pair<std::vector<std::shared_ptr<Record>>, gearbase::OptionalError> list(
        void (Earbase::*request)(std::function<void(std::vector<std::shared_ptr<Record>>, gearbase::OptionalError)>)) {
        std::promise<std::pair<std::vector<std::shared_ptr<Record>>, gearbase::OptionalError>> promise;
        auto future = promise.get_future();
        ((*earbase).*request)([&](std::vector<std::shared_ptr<Record>> records, gearbase::OptionalError error) {
            promise.set_value({std::move(records), std::move(error)});
        });
        EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
        return future.get();
    }

    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<Earbase> earbase;
};

// A wired base (P60): the family that reports its handset registrations.
inline simulator::BaseState wiredBaseWith(std::vector<simulator::Registration> registrations) {
    simulator::BaseState state;
    state.deviceType = 11;
    state.registrations = std::move(registrations);
    return state;
}
inline simulator::BaseOptions wiredBase(std::string product = "Headset Base P60") {
    simulator::BaseOptions options;
    options.identity.productId = 0xA260;
    options.identity.product = std::move(product);
    return options;
}

// The type text and developer message of an error's payload.
inline std::string typeOf(const gearbase::OptionalError& error) {
    if (!error) return "no error";
    auto payload = gearbase::gearbaseErrorPayloadOrDefault(*error);
    return payload.at("apiErrorType").get<std::string>();
}
inline std::string messageOf(const gearbase::OptionalError& error) {
    if (!error) return "no error";
    auto payload = gearbase::gearbaseErrorPayloadOrDefault(*error);
    return payload.at("apiErrorMessage").get<std::string>();
}
inline std::vector<std::string> paramsOf(const gearbase::OptionalError& error) {
    if (!error) return {};
    auto payload = gearbase::gearbaseErrorPayloadOrDefault(*error);
    return payload.at("messageParams").get<std::vector<std::string>>();
}

}  // namespace earbase::testing
