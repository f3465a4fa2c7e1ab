#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HostServices.h"

namespace Marigold::Host {

namespace {

// Makes each missing directory of path, the last one with mode 0700.
bool MakeDirectories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool WriteAll(int descriptor, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

VDiskBlockStore::VDiskBlockStore(std::string directory) : directory_(std::move(directory)) {
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

std::string VDiskBlockStore::DefaultDirectory() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr ? home : ".") + "/.config";
    }
    return base + "/postencode-host/store";
}

std::string VDiskBlockStore::PathOf(std::uint32_t tag) const {
    char name[32];
    std::snprintf(name, sizeof name, "/%08x.block", tag);
    return directory_ + name;
}

bool VDiskBlockStore::Store(std::uint32_t tag, const std::uint8_t* data, std::uint32_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::string target = PathOf(tag);
    std::string temporary = target + ".XXXXXX";
    int descriptor = -1;
    const char* failure = nullptr;
    if (!MakeDirectories(directory_)) {
        failure = "cannot create the store directory";
    } else if ((descriptor = mkstemp(temporary.data())) < 0) {
        failure = "cannot create a file in the store directory";
    } else if (fchmod(descriptor, 0600) != 0 || !WriteAll(descriptor, data, size) || fsync(descriptor) != 0) {
        failure = "cannot write the block";
    }
    if (descriptor >= 0 && close(descriptor) != 0 && failure == nullptr) failure = "cannot write the block";
    if (failure == nullptr && rename(temporary.c_str(), target.c_str()) != 0) failure = "cannot replace the block";
    if (failure != nullptr) {
        const int error = errno;
        if (descriptor >= 0) unlink(temporary.c_str());
        std::fprintf(stderr, "postencode-host: settings not saved to %s: %s (%s)\n", target.c_str(), failure,
                     std::strerror(error));
    }
    return failure == nullptr;
}

std::optional<std::vector<std::uint8_t>> VDiskBlockStore::Fetch(std::uint32_t tag) {
    std::lock_guard<std::mutex> guard(lock_);
    const int descriptor = open(PathOf(tag).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    std::vector<std::uint8_t> block;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t got = read(descriptor, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        block.insert(block.end(), chunk, chunk + got);
    }
    close(descriptor);
    return block;
}

}  // namespace Marigold::Host
