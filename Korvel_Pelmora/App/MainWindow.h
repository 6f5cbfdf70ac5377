// The application's one window. Its content is a view controller's view: the
// splash at start, later the web view. Closing asks the application delegate
// (`windowShouldClose`); a window that may close is destroyed.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include <functional>

namespace pelmora {

class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Replaces the content; the previous one is kept by its owner (not deleted).
    void setContentViewController(QWidget* content);
    QWidget* contentViewController() const { return content_; }

    // Asked on each close attempt; absent: the window closes.
    void setShouldClose(std::function<bool()> shouldClose) { shouldClose_ = std::move(shouldClose); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QPointer<QWidget> content_;
    std::function<bool()> shouldClose_;
};

}  // namespace pelmora
