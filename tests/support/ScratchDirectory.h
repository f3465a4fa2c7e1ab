// A directory of the test's own under the system's temporary directory, removed with all
// it holds when the object goes.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Marigold::Testing {

class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& prefix = "ftp-test") : path_(MakeUnique(prefix)) {}

    // Makes a directory of a name no other has under the temporary directory.
    static std::filesystem::path MakeUnique(const std::string& prefix) {
#if defined(_WIN32)
        // No mkdtemp: a random name, made only when it is not there yet.
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(random()));
            const auto candidate = std::filesystem::temp_directory_path() / (prefix + suffix);
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) return candidate;
        }
        throw std::runtime_error("no scratch directory could be made");
#else
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return pattern;
#endif
    }

    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace Marigold::Testing
