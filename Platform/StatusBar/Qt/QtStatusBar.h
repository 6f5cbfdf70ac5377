// The status bar as a tray icon through Qt Widgets (QSystemTrayIcon), for a
// session with a display. The QApplication must exist and run its event loop on
// its own thread; the calls here may come from any thread and are carried to
// Qt's thread, and menu actions are handed to the queue given (the main queue).
#pragma once

#include <memory>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/StatusBar/StatusBar.h"

namespace platform::statusbar {

class QtStatusBar final : public StatusBar {
public:
    explicit QtStatusBar(std::shared_ptr<dispatch::Queue> actionQueue = dispatch::mainQueue());
    std::shared_ptr<StatusItem> statusItem() override;
    void removeStatusItem(const std::shared_ptr<StatusItem>& item) override;

private:
    std::shared_ptr<dispatch::Queue> actionQueue_;
};

}  // namespace platform::statusbar
