/*
 * Shows alerts as message boxes that do not block the caller and delete themselves when finished.
 * Warnings and information sheets share showSheet, which asks for the window on each call and only
 * logs the text if there is no window or a sheet is already visible. Modal alerts pass by both
 * checks and are not remembered as the current sheet.
 */
#include "Korvel_Pelmora/App/SheetAlerts.h"

#include <QMessageBox>

#include <fmt/format.h>

#include "Platform/Logging/OutsideText.h"
#include "SharedModel/Logger.h"

namespace pelmora {

using platform::logging::outsideText;
using sharedmodel::Log;
using sharedmodel::LogsScope;

SheetAlerts::SheetAlerts(std::function<QWidget*()> window) : window_(std::move(window)) {}

void SheetAlerts::showSheetAlert(const std::string& title, const std::string& message) {
    showSheet(false, title, message);
}

void SheetAlerts::showSheetInformation(const std::string& title, const std::string& message) {
    showSheet(true, title, message);
}

void SheetAlerts::showSheet(bool information, const std::string& title, const std::string& message) {
    QWidget* window = window_ ? window_() : nullptr;
    if (!window) {
        Log(fmt::format("Alert without a window: {}: {}", outsideText(title), outsideText(message)), LogsScope{0},
            sharedmodel::logs::warning);
        return;
    }
    // A refused alert is not queued: its text reaches the log and is not shown once the present
    // sheet closes.
    if (currentSheet()) {
        Log(fmt::format("Alert not shown while another is shown: {}: {}", outsideText(title), outsideText(message)),
            LogsScope{0}, sharedmodel::logs::warning);
        return;
    }
    auto* box =
        new QMessageBox(information ? QMessageBox::Information : QMessageBox::Warning, QString::fromStdString(title),
                        QString::fromStdString(message), QMessageBox::Ok, window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // deleteLater waits for the event loop, so the box is not destroyed while it is still emitting
    // this signal.
    QObject::connect(box, &QMessageBox::finished, box, &QObject::deleteLater);
    // A non-owning pointer that turns null by itself once the box is deleted.
    sheet_ = box;
    box->open();
}

// Works without a window too; the box then has no parent.
void SheetAlerts::showModalAlert(const std::string& title, const std::string& message) {
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(message),
                                QMessageBox::Ok, window_ ? window_() : nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    QObject::connect(box, &QMessageBox::finished, box, &QObject::deleteLater);
    box->open();
}

// A closed box exists until the event loop deletes it. Testing visibility as well lets a new sheet
// open in that interval.
QMessageBox* SheetAlerts::currentSheet() const { return sheet_ && sheet_->isVisible() ? sheet_.data() : nullptr; }

}  // namespace pelmora
