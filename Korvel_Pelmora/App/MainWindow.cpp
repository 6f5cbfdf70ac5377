#include "Korvel_Pelmora/App/MainWindow.h"

#include <QCloseEvent>

#include "Korvel_Pelmora/App/Splash.h"

namespace pelmora {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Korvel"));
    resize(1024, 720);
}

void MainWindow::setContentViewController(QWidget* content) {
    if (content == content_) return;
    if (auto* previous = takeCentralWidget()) {
        previous->hide();
        // The splash ends with its swap (and its animation with it); another
        // controller's view stays its controller's.
        if (qobject_cast<SplashViewController*>(previous)) {
            previous->deleteLater();
        } else {
            previous->setParent(nullptr);
        }
    }
    content_ = content;
    setCentralWidget(content);
    content->show();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (shouldClose_ && !shouldClose_()) {
        event->ignore();
        return;
    }
    event->accept();
}

}  // namespace pelmora
