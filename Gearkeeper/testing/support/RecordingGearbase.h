// A recording double of the `Gearbase` interface for the controller's tests: every
// request is recorded with its wire name, device key and text arguments, and its
// completion is kept until the test answers it (from any thread), or answered at
// once by a responder the test sets.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Gearbase/GearbaseProtocols.h"

namespace gearkeepertest {

class RecordingGearbase : public gearbase::Gearbase {
public:
    struct Call {
        std::string selector;
        std::string deviceKey;           // "" when the request names no device
        std::vector<std::string> texts;  // text, path and byte-count arguments, in order
        std::optional<std::uint64_t> callIdentifier;
        std::shared_ptr<gearbase::DeviceSettings> settings;
        std::shared_ptr<gearbase::DeviceCall> call;
        std::any completion;
    };

    // Called with each new call (outside the double's lock); may answer it.
    void setResponder(std::function<void(Call&)> responder);

    std::vector<std::string> selectors() const;
    std::size_t count() const;
    // Waits (up to 20 s) until at least `n` calls were made.
    bool waitForCalls(std::size_t n) const;
    Call call(std::size_t i) const;
    // Drops every recorded call with its completion (which may hold the controller).
    void clear();

    // Answers call i with its completion type C.
    template <class C, class... A>
    void answer(std::size_t i, A&&... values) {
        C completion = std::any_cast<C>(call(i).completion);
        completion(std::forward<A>(values)...);
    }

    std::shared_ptr<gearbase::GearbaseDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<gearbase::GearbaseDelegate>) override {}
#include "Gearbase/GearbaseRequestOverrides.inc"

private:
    void record(Call call);
    // Records a request of Gearbase/GearbaseRequests.def: each argument goes to the
    // field of its type (the completion into `completion`).
    template <class... P>
    void recordRequest(std::string_view selector, P&&... parameters) {
        Call call;
        call.selector = selector;
        (note(call, parameters), ...);
        record(std::move(call));
    }
    static void note(Call& call, const std::shared_ptr<gearbase::DeviceID>& deviceId);
    static void note(Call& call, const std::string& text);
    static void note(Call& call, const gearbase::Bytes& bytes);
    static void note(Call& call, std::int64_t number);
    static void note(Call& call, std::uint64_t callIdentifier);
    static void note(Call& call, const std::shared_ptr<gearbase::DeviceSettings>& settings);
    static void note(Call& call, const std::shared_ptr<gearbase::DeviceCall>& deviceCall);
    template <class... V>
    static void note(Call& call, const std::function<void(V...)>& completion) {
        call.completion = completion;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    std::function<void(Call&)> responder_;
};

}  // namespace gearkeepertest
