// The agent's display mode, built as a module of its own that the agent program
// loads (dlopen) only when a display is present, so a headless agent maps none of
// Qt's libraries: the Qt application, whose event loop runs the program's main
// thread and drives the main queue in it, the tray icon as the status bar, and
// alerts as message boxes on the main queue.
//
// The module is the file `kAgentDisplayModule` beside the agent's executable; its
// one entry point, `korvel_agent_display_create` (C linkage), makes the display on
// the main thread before anything queues work on the main queue, or returns null.
#pragma once

#include <memory>

#include "Platform/StatusBar/StatusBar.h"
#include "SharedModel/Alerts.h"

namespace pelmorahelper {

class AgentDisplay {
public:
    // On the main thread, after `run` returned and the work of the main queue ended.
    virtual ~AgentDisplay() = default;
    // For the application delegate; on the main queue.
    virtual std::shared_ptr<platform::statusbar::StatusBar> statusBar() = 0;
    virtual std::shared_ptr<sharedmodel::AlertPresenter> alerts() = 0;
    // Runs the event loop, and the main queue inside it, until `quit`; main thread.
    virtual void run() = 0;
    // Ends `run` after the events already queued; any thread.
    virtual void quit() = 0;
};

inline constexpr const char* kAgentDisplayModule = "Korvel_Pelmora_Helper_Display.so";
inline constexpr const char* kAgentDisplayEntry = "korvel_agent_display_create";
// `argc` must outlive the display (the toolkit keeps a reference to it).
using AgentDisplayCreate = AgentDisplay* (*)(int* argc, char** argv);

}  // namespace pelmorahelper
