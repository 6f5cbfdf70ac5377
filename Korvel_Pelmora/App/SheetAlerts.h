// The alert presenter of the main application: a sheet alert is a window-modal
// message box on the main window, one at a time (an alert raised while one is
// shown is logged and not stacked); with no window the alert is logged only. A
// sheet alert and a modal alert (an application-modal message box) show the warning
// icon, an information sheet the information icon. Main queue (GUI thread).
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "SharedModel/Alerts.h"

class QMessageBox;

namespace pelmora {

class SheetAlerts final : public sharedmodel::AlertPresenter {
public:
    // `window` answers the window sheets go on (none: no window).
    explicit SheetAlerts(std::function<QWidget*()> window);

    void showSheetAlert(const std::string& title, const std::string& message) override;
    void showModalAlert(const std::string& title, const std::string& message) override;
    void showSheetInformation(const std::string& title, const std::string& message) override;

    // The sheet shown now, if any.
    QMessageBox* currentSheet() const;

private:
    void showSheet(bool information, const std::string& title, const std::string& message);

    std::function<QWidget*()> window_;
    QPointer<QMessageBox> sheet_;
};

}  // namespace pelmora
