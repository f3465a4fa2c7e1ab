// POSIX only.
// The watch journal's file on POSIX: a descriptor opened for appending, never through a
// symbolic link, checked to be a private file of the user's.
#include "../WatchJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FTP/host/posix/VHandles.h"
#include "../Translate.h"

namespace Marigold::Cli::Platform {

// Holds one descriptor to a journal file, vetted when it is opened, and appends, syncs, reads by
// position, measures and truncates through it. These operations need a successful Open first; a
// handle_ of -1 means that no file is open. ReplaceWith works on paths instead: it renames one
// file over another, then syncs the folder that holds the new name.
VJournalFile::~VJournalFile() { Close(); }

void VJournalFile::Close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

bool VJournalFile::Open(const std::string& path, std::string& error) {
    // The earlier file is given up first, so a failed Open leaves none open rather than the old
    // one.
    Close();
    VFileDescriptor file(::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        // Copied at once, since the calls that build the message may change errno.
        const int code = errno;
        error = VFill(VTr("cannot open {path}: {reason}"),
                      {{"path", path}, {"reason", code == ELOOP ? VTr("it is a symbolic link") : std::strerror(code)}});
        return false;
    }
    struct stat info {};
    // The open descriptor is examined, not the path, so the file checked is the very one used
    // later.
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = VFill(VTr("{path} is not a regular file"), {{"path", path}});
        return false;
    }
    // The store's rule: the user's (or root's), and no one else may write it.
    if ((info.st_uid != ::geteuid() && info.st_uid != 0) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Mode 0664 has the group's write bit (0020) and is refused with "0664" in the message;
        // 0644 passes.
        error = path + " is not private to the user (owner " + std::to_string(info.st_uid) + ", mode " + [&] {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            return std::string(mode);
        }() + "); it is not used";
        return false;
    }
    // Until here file closes the descriptor on each early return; from here Close must.
    handle_ = file.Detach();
    return true;
}

bool VJournalFile::Append(const std::string& bytes, bool sync, std::string& error) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    // write may take only part: of 100 bytes with 60 written, the next turn offers the other 40.
    while (left > 0) {
        const ssize_t written = ::write(static_cast<int>(handle_), data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // When only the sync fails the result is false although the bytes are already in the file.
    return !sync || Sync(error);
}

bool VJournalFile::Sync(std::string& error) {
    if (::fdatasync(static_cast<int>(handle_)) == 0) return true;
    error = std::strerror(errno);
    return false;
}

bool VJournalFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& got) {
    for (;;) {
        // pread leaves the file position alone. A got smaller than size is no failure, and 0 means
        // offset is at or past the end.
        const ssize_t read = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return false;
        got = static_cast<std::size_t>(read);
        return true;
    }
}

std::uint64_t VJournalFile::Size() const {
    struct stat info {};
    return ::fstat(static_cast<int>(handle_), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

bool VJournalFile::Truncate(std::uint64_t size, std::string& error) {
    if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0 &&
        ::fdatasync(static_cast<int>(handle_)) == 0)
        return true;
    error = std::strerror(errno);
    return false;
}

bool ReplaceWith(const std::string& from, const std::string& to, std::string& error) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        // Built before the unlink below, which could replace the rename's errno.
        error = VFill(VTr("cannot rename {path}: {reason}"), {{"path", from}, {"reason", std::strerror(errno)}});
        ::unlink(from.c_str());
        return false;
    }
    const std::size_t slash = to.rfind('/');
    // "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
    const VFileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename is an entry in the folder, so the folder is what must reach the disk. A failure
    // here leaves the result true, as the rename has already taken effect.
    if (directory) ::fsync(directory.Get());
    return true;
}

}  // namespace Marigold::Cli::Platform
