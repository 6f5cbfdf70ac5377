// What one configuration check came to (Cloudkeeper/ConfigurationCheckSummary.h).
#include "Cloudkeeper/ConfigurationCheckSummary.h"

#include <utility>

namespace cloudkeeper {

using Summary = ConfigurationCheckSummary;

namespace {

// These words are part of the page's JSON form, so changing one changes what the page receives.
const char* text(Summary::Outcome outcome) {
    switch (outcome) {
        case Summary::Outcome::updated: return "updated";
        case Summary::Outcome::nothingNew: return "nothing-new";
        case Summary::Outcome::failed: return "failed";
    }
    // Reached only by a value outside the enumerators; such an outcome then reads as a failure and
    // not as a success.
    return "failed";
}

const char* text(Summary::Reason reason) {
    switch (reason) {
        case Summary::Reason::none: return "";
        case Summary::Reason::serverUnreachable: return "server-unreachable";
        case Summary::Reason::serverError: return "server-error";
        case Summary::Reason::baseRefused: return "base-refused";
        case Summary::Reason::baseUnavailable: return "base-unavailable";
        case Summary::Reason::checkEnded: return "check-ended";
    }
    return "";
}

const char* text(Summary::Failure failure) {
    switch (failure) {
        case Summary::Failure::none: return "";
        case Summary::Failure::noUpdateServer: return "no-update-server";
        case Summary::Failure::deviceListFailed: return "device-list-failed";
        case Summary::Failure::checkEnded: return "check-ended";
    }
    return "";
}

}  // namespace

// The list of bases stays empty, so the JSON of such a summary carries a reason and an empty
// "devices" array.
ConfigurationCheckSummary ConfigurationCheckSummary::failed(Failure failure) {
    ConfigurationCheckSummary summary;
    summary.failure = failure;
    return summary;
}

nlohmann::json ConfigurationCheckSummary::toJSON() const {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& base : bases) {
        nlohmann::json entry{{"key", base.key}, {"serialNumber", base.serialNumber}, {"result", text(base.outcome)}};
        // Left out for other outcomes, so a reader has to look at "result" before expecting the
        // key.
        if (base.outcome == Outcome::failed) entry["reason"] = text(base.reason);
        devices.push_back(std::move(entry));
    }
    nlohmann::json json{{"result", failure == Failure::none ? "checked" : "failed"}};
    if (failure != Failure::none) json["reason"] = text(failure);
    json["devices"] = std::move(devices);
    return json;
}

std::string ConfigurationCheckSummary::toJSONText() const {
    // With the library's default strict handler, dump throws on bytes that are not UTF-8; the
    // replace handler puts U+FFFD in their place. The indent of -1 gives one compact line.
    return toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ConfigurationCheckTally::ConfigurationCheckTally(ConfigurationCheckCompletion completion)
    : completion_(std::move(completion)) {}

ConfigurationCheckTally::~ConfigurationCheckTally() { fail(Summary::Failure::checkEnded); }

void ConfigurationCheckTally::fail(Summary::Failure failure) {
    std::unique_lock lock(mutex_);
    if (ended_) return;
    summary_.failure = failure;
    finish(lock);
}

// A start that comes after the tally has ended is ignored, so the completion cannot run a second
// time.
void ConfigurationCheckTally::start(std::vector<Summary::Base> bases) {
    std::unique_lock lock(mutex_);
    if (ended_) return;
    summary_.bases = std::move(bases);
    reported_.assign(summary_.bases.size(), false);
    pending_ = summary_.bases.size();
    if (pending_ == 0) finish(lock);
}

void ConfigurationCheckTally::report(std::size_t index, Summary::Outcome outcome, Summary::Reason reason) {
    std::unique_lock lock(mutex_);
    // Before start the list is empty, so an early report falls out here as well. The check for a
    // repeated index keeps the countdown right: with two bases, base 0 reporting twice must not
    // bring it from 2 to 0 while base 1 is still open.
    if (ended_ || index >= reported_.size() || reported_[index]) return;
    reported_[index] = true;
    summary_.bases[index].outcome = outcome;
    summary_.bases[index].reason = outcome == Summary::Outcome::failed ? reason : Summary::Reason::none;
    if (--pending_ == 0) finish(lock);
}

// Expects the lock held and returns with it released, so callers must not touch the members
// afterwards. Completion and summary are moved out before unlocking, which lets the completion
// call back into the tally without a deadlock.
void ConfigurationCheckTally::finish(std::unique_lock<std::mutex>& lock) {
    ended_ = true;
    auto completion = std::move(completion_);
    completion_ = nullptr;
    auto summary = std::move(summary_);
    lock.unlock();
    if (completion) completion(std::move(summary));
}

ConfigurationCheckShare::~ConfigurationCheckShare() { fail(Summary::Reason::checkEnded); }

void ConfigurationCheckShare::partFailed(Summary::Reason reason) {
    std::lock_guard lock(mutex_);
    if (partFailure_ == Summary::Reason::none) partFailure_ = reason;
}

void ConfigurationCheckShare::finish(bool updated) {
    std::unique_lock lock(mutex_);
    if (reported_) return;
    reported_ = true;
    const auto failure = partFailure_;
    // Released before the tally is called, because the last base's report runs the check's
    // completion on this very thread.
    lock.unlock();
    // A failed part outweighs an update: if one part ended in serverError and finish(true)
    // follows, the base is reported as failed with "server-error".
    if (failure != Summary::Reason::none) tally_->report(index_, Summary::Outcome::failed, failure);
    else tally_->report(index_, updated ? Summary::Outcome::updated : Summary::Outcome::nothingNew);
}

// The reason given here is the one reported, even when partFailed has kept another. Whichever of
// finish and fail comes first decides, so the destructor's call changes nothing once an outcome is
// out.
void ConfigurationCheckShare::fail(Summary::Reason reason) {
    std::unique_lock lock(mutex_);
    if (reported_) return;
    reported_ = true;
    lock.unlock();
    tally_->report(index_, Summary::Outcome::failed, reason);
}

}  // namespace cloudkeeper
