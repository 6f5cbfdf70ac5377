// Runs the process's main queue (Platform/Dispatch) on the Qt GUI thread, inside
// Qt's event loop: the main queue's run loop is attached to the GUI thread, and a
// socket notifier on its wake descriptor plus a one-shot timer for its next timer
// run it in turns. The wake descriptor of the attached loop also turns readable
// with the descriptors watched on it, so their callbacks run on the GUI thread in
// those turns. Make one, on the GUI thread, after the QApplication and before
// anything queues work on the main queue that must run.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

namespace platform::dispatch {

class RunLoop;

class MainQueueBridge final : public QObject {
    Q_OBJECT
public:
    explicit MainQueueBridge(QObject* parent = nullptr);
    ~MainQueueBridge() override;

    // One turn now (also what the notifier and the timer do). A turn asked for while
    // one runs (a nested event loop inside a block) waits for that one to end.
    void runPending();

private:
    std::shared_ptr<RunLoop> loop_;
    QSocketNotifier* notifier_;
    QTimer timer_;
    bool running_ = false;
    bool again_ = false;
};

}  // namespace platform::dispatch
