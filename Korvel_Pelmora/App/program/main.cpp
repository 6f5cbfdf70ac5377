// The main application: one instance per user, the main queue on Qt's event loop,
// the application delegate with its window, and the helper agent started as a
// login item from the bundle's LoginItems folder.
#include <QApplication>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Korvel_Pelmora/App/AppDelegate.h"
#include "Platform/Dispatch/Qt/MainQueueBridge.h"
#include "Platform/ProcessInfo/Executable.h"
#include "Korvel_Pelmora/App/ProgramShell.h"
#include "Korvel_Pelmora/App/SingleInstance.h"
#include "Korvel_Pelmora/App/program/WebViewControllerHost.h"
#include "Platform/CommandLine/CommandLine.h"
#include "Platform/LoginItems/LoginItems.h"
#include "Platform/Updater/Updater.h"
#include "SharedModel/GroupDefaults.h"
#include "SharedModel/MainAppInfo.h"

extern char** environ;

namespace {

// Splits each entry at its first '=', so "A=b=c" gives A the value "b=c". Entries without '=' are
// skipped, and of a repeated name the first stays, as emplace does not overwrite.
std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
}

// Two levels above the program: <bundle>/Korvel_Pelmora/Korvel_Pelmora gives <bundle>. The path is
// empty when the executable cannot be determined.
std::filesystem::path bundleLocation() {
    auto executable = platform::processinfo::ownExecutable();
    return executable ? executable->parent_path().parent_path() : std::filesystem::path();
}

}  // namespace

int main(int argc, char** argv) {
    // Read before Qt starts, so that --help needs no display. The application has no
    // options of its own; Qt's are handed to Qt as given.
    std::vector<std::string> qtWords;
    platform::commandline::Parser parser(
        "Korvel_Pelmora",
        "The Korvel application: its window shows the headset bases, their headsets and settings,\n"
        "and their firmware updates. One runs per user (a second start brings the first one's window\n"
        "forward); it starts its helper agent as a login item.");
    for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                             "qwindowicon", "qwindowtitle", "session", "display", "style", "stylesheet"})
        parser.passOn(name, true, qtWords);
    for (const char* name : {"reverse", "widgetcount"}) parser.passOn(name, false, qtWords);
    parser.note("Qt's own options are taken too: -platform NAME, -style NAME, -reverse, ...");
    if (auto exit = parser.parse(argc, argv)) return *exit;
    static char programName[] = "Korvel_Pelmora";
    std::vector<char*> qtArguments{argc > 0 && argv[0] ? argv[0] : programName};
    // These pointers lead into the strings of qtWords, which must therefore stay unchanged and
    // outlive the application object.
    for (auto& word : qtWords) qtArguments.push_back(word.data());
    qtArguments.push_back(nullptr);
    // Leaves out the closing null: with "-style" and "fusion" passed on, the vector holds four
    // pointers and the count is 3. QApplication keeps a reference to this variable, so it has to
    // live as long as the application.
    int qtCount = static_cast<int>(qtArguments.size()) - 1;

    QApplication application(qtCount, qtArguments.data());
    QApplication::setApplicationName(QStringLiteral("Korvel"));
    QApplication::setQuitOnLastWindowClosed(true);
    platform::dispatch::MainQueueBridge mainQueue;

    std::unique_ptr<pelmora::ProgramShell> shell;
    std::unique_ptr<pelmora::SingleInstance> instance;
    try {
        // The callback looks at `shell` when it runs, so a second start that arrives before the
        // shell exists, or after it is reset, does nothing.
        instance = pelmora::SingleInstance::claim([&shell] {
            if (shell) shell->raiseWindow();
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Korvel_Pelmora: %s\n", e.what());
        return 1;
    }
    // No instance means that another process holds the claim. That one is asked to come forward,
    // and the exit status tells whether this worked.
    if (!instance) return pelmora::SingleInstance::activateRunningInstance() ? 0 : 1;

    const auto& bundle = sharedmodel::MainAppBundle::mainAppBundle();
    pelmora::AppEnvironment environment;
    environment.bundle = bundle;
    environment.bundleLocation = bundleLocation();
    environment.loginItems = std::make_shared<platform::loginitems::XdgLoginItems>();
    environment.defaults = &sharedmodel::GroupDefaults::group();
    environment.gearkeeper = gearkeeper::Gearkeeper::shared();
    environment.processEnvironment = processEnvironment;
    environment.updater = platform::updater::Updater::create(
        {bundle.earlinkAppVersion(), environment.bundleLocation / "share" / "korvel" / "Certificates"});
    // Captures the shell by reference because it does not exist yet; the inner callbacks test it
    // at each call.
    environment.makeWebViewController = [&shell] {
        return pelmora::makeWebViewControllerHost(
            [&shell] {
                if (shell) shell->delegate()->checkForUpdatesByUser();
            },
            [&shell] {
                if (shell) shell->delegate()->relaunchAgent();
            });
    };

    // Construction and launch are separate steps: `shell` is assigned only once the constructor
    // has returned, so callbacks that run during launch() find it set.
    shell = std::make_unique<pelmora::ProgramShell>(std::move(environment));
    shell->launch();
    const int status = QApplication::exec();
    // Ends the shell while the application, the main queue bridge and the instance claim still
    // exist. Left to scope exit, the claim would go first, as it was declared after the shell.
    shell.reset();
    return status;
}
