// What the benchmarks read of a process from /proc: its threads' run time, its CPU
// time, its memory figures, and the processes that run a bundle's executables in one private
// runtime folder.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// The time each thread of the process has run, from the scheduler
// (/proc/<pid>/task/<tid>/schedstat, first field), in nanoseconds, by thread id.
inline std::map<pid_t, long long> threadRunNanoseconds(pid_t pid) {
    std::map<pid_t, long long> out;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(entry.path() / "schedstat");
        long long ns = -1;
        if (in >> ns && ns >= 0) out[static_cast<pid_t>(std::stoll(entry.path().filename().string()))] = ns;
    }
    return out;
}

// The run time of a process between two readings of its threads: the threads
// of the second reading, less what those of them that were there at the first
// had run by then. A thread that ended between the readings is not counted
// (`ended` tells how many).
inline long long runNanosecondsBetween(const std::map<pid_t, long long>& before,
                                       const std::map<pid_t, long long>& after, std::size_t* ended = nullptr) {
    long long total = 0;
    for (const auto& [tid, ns] : after) {
        auto it = before.find(tid);
        total += ns - (it == before.end() ? 0 : it->second);
    }
    if (ended) {
        *ended = 0;
        for (const auto& [tid, ns] : before)
            if (!after.count(tid)) ++*ended;
    }
    return total;
}

// The CPU time the process has used, its ended threads included (user and system
// time of /proc/<pid>/stat), in seconds; -1 when it cannot be read.
inline double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name (which may hold spaces) in parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = -1, stime = -1;
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    if (utime < 0 || stime < 0) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "VmRSS:"-like line of /proc/<pid>/status, in kB; -1 when missing.
inline long long statusKilobytes(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
    return -1;
}

// The largest parts of the process's resident memory from /proc/<pid>/smaps:
// mapped files by name, anonymous memory as "[anonymous]", largest first, in kB.
inline std::vector<std::pair<std::string, long long>> residentParts(pid_t pid, std::size_t count) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long long> parts;
    std::string mapping = "[anonymous]";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Rss:", 0) == 0) {
            parts[mapping] += std::stoll(line.substr(4));
        } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                   line.find('-') < line.find(' ')) {
            // "start-end perms offset dev inode [path]"
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, path);
            mapping = path.empty() || path[0] == '[' ? "[anonymous]" : std::filesystem::path(path).filename().string();
        }
    }
    std::vector<std::pair<std::string, long long>> sorted(parts.begin(), parts.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sorted.size() > count) sorted.resize(count);
    return sorted;
}

struct BundleProcess {
    pid_t pid;
    std::string name;  // the executable's file name
};

// The user's processes whose executable lies in `bundle` and whose
// XDG_RUNTIME_DIR is `runtime` (so a demo started elsewhere from the same bundle
// is left out), in pid order.
inline std::vector<BundleProcess> bundleProcesses(const std::filesystem::path& bundle,
                                                  const std::filesystem::path& runtime) {
    namespace fs = std::filesystem;
    std::vector<BundleProcess> found;
    const std::string prefix = bundle.string() + "/";
    const std::string variable = "XDG_RUNTIME_DIR=" + runtime.string();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const std::string exe = fs::read_symlink(entry.path() / "exe", linkError).string();
        if (linkError || exe.rfind(prefix, 0) != 0) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        bool ours = false;
        for (std::string item; std::getline(environ, item, '\0');)
            if (item == variable) ours = true;
        if (!ours) continue;
        std::string file = fs::path(exe).filename().string();
        if (auto deleted = file.find(" (deleted)"); deleted != std::string::npos) file.resize(deleted);
        found.push_back({static_cast<pid_t>(std::stol(name)), file});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return found;
}

}  // namespace bench
