// Opening a link in the user's web browser through the desktop's opener
// ("xdg-open"), with its outcome: the opener is started without a shell and the
// answer waits for it. Ending with status 0 is "opened"; failing to start, ending
// otherwise, or a crash is "not opened" (no browser set up, say). An opener that
// still runs after `patience` is running the browser in front of it (the generic
// desktop does that until the browser exits): that is "opened", and the opener
// runs on by itself.
//
// Without an "xdg-open" on PATH, Qt's own URL handler decides.
//
// GUI thread: `done` is called there, once.
#pragma once

#include <QUrl>

#include <chrono>
#include <functional>

namespace pelmoraweb {

void openLinkWithDesktop(const QUrl& url, std::function<void(bool opened)> done,
                         std::chrono::milliseconds patience = std::chrono::seconds(3));

}  // namespace pelmoraweb
