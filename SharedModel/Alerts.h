// `Alerts`: the mixin by which the applications' delegates show an alert with a
// title and a message, as a sheet on the main window or as a modal panel. A sheet
// alert warns; an information sheet tells what happens, with no warning.
//
// The mixin hands each alert to the process's presenter, which the program
// installs at start-up (the GUI programs install their toolkit's presenter; tests
// install `AlertCapture`). Without a presenter an alert is not shown. Call on the
// main queue, as the presenters expect.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sharedmodel {

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual void showSheetAlert(const std::string& title, const std::string& message) = 0;
    virtual void showModalAlert(const std::string& title, const std::string& message) = 0;
    // A presenter without a look of its own for it shows it as its sheet alert.
    virtual void showSheetInformation(const std::string& title, const std::string& message) {
        showSheetAlert(title, message);
    }
};

// Installs the process's presenter (none removes it).
void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);
std::shared_ptr<AlertPresenter> alertPresenter();

class Alerts {
public:
    void showSheetAlert(const std::string& title, const std::string& message) const;
    void showModalAlert(const std::string& title, const std::string& message) const;
    void showSheetInformation(const std::string& title, const std::string& message) const;

protected:
    ~Alerts() = default;
};

// A presenter that records the alerts instead of showing them.
class AlertCapture final : public AlertPresenter {
public:
    enum class Kind { sheet, modal, informationSheet };
    struct Alert {
        Kind kind;
        std::string title;
        std::string message;
        bool operator==(const Alert&) const = default;
    };

    void showSheetAlert(const std::string& title, const std::string& message) override;
    void showModalAlert(const std::string& title, const std::string& message) override;
    void showSheetInformation(const std::string& title, const std::string& message) override;
    std::vector<Alert> alerts() const;

private:
    mutable std::mutex mutex_;
    std::vector<Alert> alerts_;
};

}  // namespace sharedmodel
