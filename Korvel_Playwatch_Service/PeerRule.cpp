#include "Korvel_Playwatch_Service/PeerRule.h"

#include "Platform/Xpc/Listener.h"

namespace playwatch {

std::vector<std::filesystem::path> helperAgentExecutables(const std::filesystem::path& serviceFolder,
                                                          const sharedmodel::MainAppBundle& bundle) {
    const std::string name = bundle.infoValueForKey(kHelperProductNameKey);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
    return {serviceFolder / name, serviceFolder.parent_path() / name / name};
}

std::function<bool(const platform::xpc::PeerCredentials&)> executablePeerCheck(
    std::vector<std::filesystem::path> executables) {
    for (auto& e : executables) {
        std::error_code ec;
        auto resolved = std::filesystem::weakly_canonical(e, ec);
        if (!ec) e = resolved;
    }
    return [executables = std::move(executables)](const platform::xpc::PeerCredentials& peer) {
        auto exe = platform::xpc::executableOf(peer.pid);
        if (!exe) return false;
        for (const auto& e : executables)
            if (*exe == e) return true;
        return false;
    };
}

}  // namespace playwatch
