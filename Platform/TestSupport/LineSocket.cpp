/*
 * Sends command lines over a Unix stream socket and collects one answer line for each, on a
 * connection made for that call and closed at its end.
 */
#include "Platform/TestSupport/LineSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace platform::testsupport {

std::vector<std::string> socketCommands(const std::filesystem::path& path, const std::vector<std::string>& lines) {
    std::vector<std::string> answers;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return answers;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is not written, so the path stays terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
        std::string answer;
        char c;
        // Stops at the last expected answer without waiting for the daemon to close. An answer cut
        // off before its newline is dropped.
        while (answers.size() < lines.size() && ::read(fd, &c, 1) == 1) {
            if (c != '\n') {
                answer += c;
                continue;
            }
            answers.push_back(std::move(answer));
            answer.clear();
        }
    }
    ::close(fd);
    return answers;
}

std::string socketCommand(const std::filesystem::path& path, const std::string& line) {
    auto answers = socketCommands(path, {line});
    // An empty answer line and no answer at all look the same to the caller.
    return answers.empty() ? std::string() : std::move(answers.front());
}

}  // namespace platform::testsupport
