// Fuzz target: the defaults file as any program may leave it. The bytes become the
// file; the store must read a dictionary (an unreadable file is set aside) and
// still take a write.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Platform/Defaults/Defaults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One private folder per run, taken away when the run ends.
    static const struct Folder {
        std::filesystem::path path;
        Folder() {
            std::string pattern = (std::filesystem::temp_directory_path() / "korvel-defaults-fuzz-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) std::abort();
            path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } run;
    const std::filesystem::path& folder = run.path;
    for (auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
    const auto file = folder / "group.json";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    // No settle: a broken input is final (nobody is writing it).
    platform::defaults::FileStore store(file, std::chrono::milliseconds(0));
    auto dictionary = store.dictionary();
    if (!dictionary.is_object()) std::abort();
    store.set("fuzz", platform::defaults::Value(1));
    if (store.value("fuzz") != platform::defaults::Value(1)) std::abort();
    dictionary["fuzz"] = 1;
    if (store.dictionary() != dictionary) std::abort();
    return 0;
}
