/*
 * Runs the demo service as a child process inside a private folder and takes it down again. The
 * constructor makes the run folder, points this process's two XDG variables into the temporary
 * folder and sets the service search path. After that start hands the child the same locations and
 * waits for its control file. The destructor stops the processes first and then undoes the
 * settings.
 */
#include "support/DemoServiceProcess.h"

#include <chrono>
#include <thread>

#include "Platform/Xpc/Connection.h"
#include "Platform/Xpc/Internal.h"

namespace gearkeepertest {

namespace fs = std::filesystem;

ScopedVariable::ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because setenv may invalidate the pointer getenv
    // returned. The name is kept as a bare pointer, so the caller's text must outlive this object.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedVariable::~ScopedVariable() {
    // A variable that was absent is removed again; one that was set but empty gets its empty value
    // back.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
}

DemoServiceProcess::DemoServiceProcess(std::string executable, std::string serviceName, std::string folderPrefix)
    : executable_(std::move(executable)), serviceName_(std::move(serviceName)), folder_(folderPrefix) {
    fs::create_directories(folder_.path() / "run");
    fs::permissions(folder_.path() / "run", fs::perms::owner_all);
    runtime_.emplace("XDG_RUNTIME_DIR", (folder_.path() / "run").string());
    state_.emplace("XDG_STATE_HOME", (folder_.path() / "state").string());
    platform::xpc::setServiceSearchPath({fs::path(executable_).parent_path().string()});
}

DemoServiceProcess::~DemoServiceProcess() {
    stop();
    platform::xpc::setServiceSearchPath({});
    state_.reset();
    runtime_.reset();
}

bool DemoServiceProcess::start(std::vector<std::string> arguments) {
    platform::testsupport::ChildProcess::Options o;
    o.executable = executable_;
    o.arguments = std::move(arguments);
    o.environment = {{"XDG_RUNTIME_DIR", (folder_.path() / "run").string()},
                     {"XDG_STATE_HOME", (folder_.path() / "state").string()},
                     {"KORVEL_XPC_SERVICE", serviceName_}};
    o.stderrFile = folder_.path() / "service.log";
    process_.emplace(o);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The control file's appearance is the sign that the service is up. On a timeout the child
    // stays in process_ until stop or the destructor.
    while (!fs::exists(controlPath())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::size_t DemoServiceProcess::stop() {
    process_.reset();
    // A connect under way could still start a service, so it is waited for before the started ones
    // are ended and counted.
    platform::xpc::detail::waitForNoConnectUnderWay(std::chrono::seconds(10));
    return platform::xpc::detail::endServicesStartedHere(std::chrono::seconds(10));
}

fs::path DemoServiceProcess::controlPath() const {
    return folder_.path() / "run" / "korvel-xpc" / (serviceName_ + ".control");
}

}  // namespace gearkeepertest
