// The watch command's journal: which files of one watched folder have been delivered to one
// server, each with its size, modification time and the check it passed, so that a file is
// sent once, also across restarts. One file a folder and server, in the user's state
// directory, written with the store's rules for private files (mode 0600 in a 0700
// directory, trusted only when private). Each entry is one line, appended; a delivery is
// on disk before the file counts as delivered (a kill at any moment loses at most the line
// being written, which the next start recognises as cut short and drops). A journal that is
// damaged elsewhere is kept aside and rebuilt from the lines that can still be read.
//
// Only an index is held in memory (a hash of each delivered path and where its latest line
// is); a line is read back from the file when its path is asked about, so memory grows by
// sixteen bytes a delivered file, whatever the paths' lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FolderWatch.h"
#include "FTP/host/VPrivateFiles.h"

namespace Marigold::Cli {

// What a journal is the journal of: the folder and where its files go.
struct VJournalTarget {
    std::string folder;  // absolute
    std::string server;
    std::uint32_t port = 0;
    std::string directory;  // the remote directory
    std::string user;
    bool operator==(const VJournalTarget& other) const {
        return folder == other.folder && server == other.server && port == other.port && directory == other.directory &&
               user == other.user;
    }
    bool operator!=(const VJournalTarget& other) const { return !(*this == other); }
};

namespace Platform {
// The journal's file, open for appending and for reading at any offset. Open takes a file
// that exists (the journal makes it through the private files, which give it its mode or
// access list), never through a symbolic link, and only when it is private to the user.
class VJournalFile {
public:
    VJournalFile() = default;
    ~VJournalFile();
    VJournalFile(const VJournalFile&) = delete;
    VJournalFile& operator=(const VJournalFile&) = delete;

    bool Open(const std::string& path, std::string& error);
    void Close();
    // Appends the bytes at the end; with sync, returns only once they are on the disk.
    bool Append(const std::string& bytes, bool sync, std::string& error);
    bool Sync(std::string& error);
    // Reads up to size bytes from offset; got is 0 at the end.
    bool ReadAt(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& got);
    std::uint64_t Size() const;
    bool Truncate(std::uint64_t size, std::string& error);

private:
    std::intptr_t handle_ = -1;  // a descriptor (POSIX) or a HANDLE (Windows)
};
// Gives from the name to, replacing what is there, and waits until the new name is on disk.
bool ReplaceWith(const std::string& from, const std::string& to, std::string& error);
}  // namespace Platform

class VWatchJournal {
public:
    // Opens, or creates, the journal of target in directory (made private when missing) and
    // takes its lock, waiting 30 s at most for another watcher of the same folder and server
    // to end (waiting is told who holds it before the wait). notes: lines for the user about what was found
    // (a last line cut short, a damaged journal kept aside and rebuilt). False, with error,
    // when the journal cannot be used; nothing is then sent.
    bool Open(const std::string& directory, const VJournalTarget& target, std::vector<std::string>& notes,
              std::string& error, const std::function<void(const std::string& holder)>& waiting = {});

    const std::string& Path() const { return path_; }
    std::size_t DeliveredCount() const { return sorted_.size() + recent_.size(); }

    // Whether the latest delivery of path (relative to the folder) was of these size and
    // modification time.
    bool Delivered(const std::string& path, const Platform::VFileFacts& facts);
    // The files whose sending began and never ended when the journal was opened: the
    // watcher was stopped, or killed, while it sent them.
    const std::vector<std::string>& InFlight() const { return inFlight_; }

    // The file is about to be sent (not waited for: it only serves the next start).
    bool RecordSending(const std::string& path, const Platform::VFileFacts& facts, std::string& error);
    // The file was delivered and passed check ("size", "sha-256", "none"): on the disk when
    // this returns true.
    bool RecordDelivered(const std::string& path, const Platform::VFileFacts& facts, const std::string& check,
                         std::string& error);
    // The file whose sending was recorded was not delivered.
    bool RecordNotSent(const std::string& path, std::string& error);

    // The journal's file name for a target: a digest of the target, so that one folder sent
    // to two servers has two journals.
    static std::string FileName(const VJournalTarget& target);

private:
    struct VIndexEntry {
        std::uint64_t hash;
        std::uint64_t offset;
    };
    struct VRecordView {
        char kind = 0;
        std::vector<std::string> fields;
    };

    bool Load(std::vector<std::string>& notes, std::string& damage, std::string& error);
    bool Rewrite(const std::string& from, bool keepAll, std::size_t& kept, std::string& error);
    bool CreateEmpty(const std::string& path, std::string& error);
    bool ReadLine(std::uint64_t offset, VRecordView& record);
    // The offset of the latest delivery line of path in the index, and that line.
    std::uint64_t* FindEntry(const std::string& path, VRecordView* found);
    void PutEntry(const std::string& path, std::uint64_t offset);
    bool Append(char kind, const std::vector<std::string>& fields, bool sync, std::string& error,
                std::uint64_t* offset = nullptr);

    std::string path_;
    VJournalTarget target_;
    PrivateFiles::VExclusiveLock lock_;
    Platform::VJournalFile file_;
    std::vector<VIndexEntry> sorted_;  // sorted by hash
    std::vector<VIndexEntry> recent_;  // added since the last sort
    std::size_t records_ = 0;          // lines in the file, the header included
    std::vector<std::string> inFlight_;
    std::uint64_t end_ = 0;  // where the next line goes
};

}  // namespace Marigold::Cli
