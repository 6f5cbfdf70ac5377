/*
 * Passes alerts on to one presenter held for the whole process, and provides a presenter that
 * records them. Each `Alerts` call fetches the current presenter and does nothing when there is
 * none. One mutex guards the installed pointer; each capture guards its own list with another.
 */
#include "SharedModel/Alerts.h"

namespace sharedmodel {

namespace {
std::mutex presenterMutex;
std::shared_ptr<AlertPresenter> presenter;
}  // namespace

void setAlertPresenter(std::shared_ptr<AlertPresenter> p) {
    std::lock_guard lock(presenterMutex);
    presenter = std::move(p);
}

// The caller gets its own reference, so a presenter replaced meanwhile lives until the call on it
// returns. The lock is released before that call.
std::shared_ptr<AlertPresenter> alertPresenter() {
    std::lock_guard lock(presenterMutex);
    return presenter;
}

void Alerts::showSheetAlert(const std::string& title, const std::string& message) const {
    if (auto p = alertPresenter()) p->showSheetAlert(title, message);
}

void Alerts::showModalAlert(const std::string& title, const std::string& message) const {
    if (auto p = alertPresenter()) p->showModalAlert(title, message);
}

void Alerts::showSheetInformation(const std::string& title, const std::string& message) const {
    if (auto p = alertPresenter()) p->showSheetInformation(title, message);
}

void AlertCapture::showSheetAlert(const std::string& title, const std::string& message) {
    std::lock_guard lock(mutex_);
    alerts_.push_back({Kind::sheet, title, message});
}

void AlertCapture::showModalAlert(const std::string& title, const std::string& message) {
    std::lock_guard lock(mutex_);
    alerts_.push_back({Kind::modal, title, message});
}

void AlertCapture::showSheetInformation(const std::string& title, const std::string& message) {
    std::lock_guard lock(mutex_);
    alerts_.push_back({Kind::informationSheet, title, message});
}

// Returns a copy, which later alerts don't change.
std::vector<AlertCapture::Alert> AlertCapture::alerts() const {
    std::lock_guard lock(mutex_);
    return alerts_;
}

}  // namespace sharedmodel
