// The web view tests' program: one application (and so one web engine) for all
// of its tests, and the dispatch main queue on a thread of its own, where
// Gearkeeper answers. HOME and the XDG folders are the program's own (the web
// engine keeps its profile data and caches there), so any number of these
// programs can run at once.
#include <gtest/gtest.h>

#include <QApplication>

#include <thread>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/TestSupport/PrivateRuntime.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    platform::testsupport::PrivateFolders folders("pelmora-web-test");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    std::thread mainQueue([] { platform::dispatch::runMain(); });
    int result = RUN_ALL_TESTS();
    platform::dispatch::stopMain();
    mainQueue.join();
    return result;
}
