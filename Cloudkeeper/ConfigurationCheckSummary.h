// What one configuration check came to: per base whether its settings were
// updated from the server, nothing was new, or why it failed; or why the check
// could not start at all. Made by `ServerClient::checkConfigurations` for the
// caller that asked with a completion (Korvel › Check for Configuration Updates).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cloudkeeper {

struct ConfigurationCheckSummary {
    enum class Outcome { updated, nothingNew, failed };
    // Why a base failed.
    enum class Reason {
        none,
        serverUnreachable,  // no answer from the update server
        serverError,        // the server answered an error or something unreadable
        baseRefused,        // the base did not take the server's settings
        baseUnavailable,    // the base did not give its current settings
        checkEnded,         // the check ended (the client went) before the base's turn finished
    };
    // Why the whole check failed.
    enum class Failure { none, noUpdateServer, deviceListFailed, checkEnded };

    struct Base {
        std::string key;
        std::string serialNumber;
        Outcome outcome = Outcome::nothingNew;
        Reason reason = Reason::none;
    };

    Failure failure = Failure::none;
    std::vector<Base> bases;  // in the device list's order

    static ConfigurationCheckSummary failed(Failure failure);

    // The page's form:
    //   {"result": "checked" | "failed", "reason": <failure, only when failed>,
    //    "devices": [{"key", "serialNumber", "result": "updated" | "nothing-new" | "failed",
    //                 "reason": <only when failed>}]}
    // Reasons: "no-update-server", "device-list-failed", "check-ended",
    // "server-unreachable", "server-error", "base-refused", "base-unavailable".
    nlohmann::json toJSON() const;
    // Its JSON text; bytes that are not UTF-8 (a base's serial) are replaced.
    std::string toJSONText() const;
};

using ConfigurationCheckCompletion = std::function<void(ConfigurationCheckSummary)>;

// Collects the bases' outcomes of one check and calls the completion exactly once,
// outside its lock, when every base has one (at once for a check without bases).
class ConfigurationCheckTally {
public:
    explicit ConfigurationCheckTally(ConfigurationCheckCompletion completion);
    // A tally that goes before it ended (the device list's reply dropped) ends as checkEnded.
    ~ConfigurationCheckTally();
    ConfigurationCheckTally(const ConfigurationCheckTally&) = delete;
    ConfigurationCheckTally& operator=(const ConfigurationCheckTally&) = delete;
    // A whole check's failure: ends the tally unless it has ended.
    void fail(ConfigurationCheckSummary::Failure failure);
    // Starts the tally with these bases (outcome pending each); with none it ends.
    void start(std::vector<ConfigurationCheckSummary::Base> bases);
    // Base `index`'s outcome; later ones for the same base are ignored.
    void report(std::size_t index, ConfigurationCheckSummary::Outcome outcome,
                ConfigurationCheckSummary::Reason reason = ConfigurationCheckSummary::Reason::none);

private:
    void finish(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    ConfigurationCheckCompletion completion_;
    ConfigurationCheckSummary summary_;
    std::vector<bool> reported_;
    std::size_t pending_ = 0;
    bool ended_ = false;
};

// One base's share of a tally: the chain of the base's operations carries it, and
// when the last copy goes without an outcome reported (an operation or a device
// service reply dropped, the client ending) the base counts as failed: checkEnded.
// The outcome a base's chain reached so far is kept here until it is reported.
class ConfigurationCheckShare {
public:
    ConfigurationCheckShare(std::shared_ptr<ConfigurationCheckTally> tally, std::size_t index)
        : tally_(std::move(tally)), index_(index) {}
    ~ConfigurationCheckShare();
    ConfigurationCheckShare(const ConfigurationCheckShare&) = delete;
    ConfigurationCheckShare& operator=(const ConfigurationCheckShare&) = delete;

    // A part's request failed: the first failure's reason is kept.
    void partFailed(ConfigurationCheckSummary::Reason reason);
    // The base's chain ended: updated (or nothing new) unless a part failed.
    void finish(bool updated);
    // The base's chain ended in a failure of its own.
    void fail(ConfigurationCheckSummary::Reason reason);

private:
    std::shared_ptr<ConfigurationCheckTally> tally_;
    std::size_t index_;
    std::mutex mutex_;
    ConfigurationCheckSummary::Reason partFailure_ = ConfigurationCheckSummary::Reason::none;
    bool reported_ = false;
};

}  // namespace cloudkeeper
