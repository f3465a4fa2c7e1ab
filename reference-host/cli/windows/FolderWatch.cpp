// Windows only. The watched folder on Windows: ReadDirectoryChangesW, read by a thread of
// its own, and an open that shares nothing to tell whether a writer still has a file open
// (Windows tells no one when a file is closed).
#include "../FolderWatch.h"

#include <windows.h>

#include <thread>

#include "FTP/host/windows/VHandles.h"
#include "tuqfoundation/windows/VSystemText.h"
#include "../Translate.h"

namespace Marigold::Cli::Platform {

using WindowsText::ErrorText;
using WindowsText::Utf8;
using WindowsText::Wide;

namespace {

// Watches a folder with overlapped ReadDirectoryChangesW and supplies the path and file operations
// that go with it. VFolderEvents::Open starts a VDirectoryChanges, whose reader thread waits for a
// stop or a finished request, turns the records into events and asks again. The events pass
// through pending_ to whoever calls Wait. While a request is outstanding the system writes to
// buffer_ and overlapped_, so the records are handled before the next request, and the destructor
// joins the reader before those members go.
std::int64_t Ticks(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// A relative path as the system gives it, with '/' between its parts as the watch keeps them.
std::string Forward(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// True when some part of the path starts with a dot. "a/.git/b" is tested at 0 and then at 2,
// where the dot is found; "a.b/c" is tested at 0 and 4 and gives false. The bound check covers an
// empty path and one ending in '/'.
bool DotInPath(const std::string& relative) {
    std::size_t start = 0;
    for (;;) {
        if (start < relative.size() && relative[start] == '.') return true;
        const std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

VFileFacts FileFacts(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    VFileFacts facts;
    // Any failure ends here, a path that may not be queried as well as a missing one.
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return facts;
    facts.exists = true;
    // A link (a reparse point) is neither: the watch never follows one.
    const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts.folder = !link && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.regular = !link && !facts.folder && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. The cast comes before
    // the shift, which would otherwise be done in 32 bits.
    facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    facts.modified = Ticks(data.ftLastWriteTime);
    return facts;
}

VFileUse FileInUse(const std::string& path) {
    // Sharing nothing: the open fails while anyone, a writer above all, has the file open.
    const VKernelHandle file(CreateFileW(Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file) return VFileUse::Free;
    // A program that merely reads the file causes the same violation, so Writing means that
    // someone has it open. Other failures, such as a missing file or denied access, are Unknown.
    return GetLastError() == ERROR_SHARING_VIOLATION ? VFileUse::Writing : VFileUse::Unknown;
}

bool ListFolder(const std::string& path, const std::function<void(const std::string& name, bool folder)>& entry,
                std::string& error) {
    WIN32_FIND_DATAW found{};
    const VSearchHandle search(FindFirstFileW(Wide(path + "\\*").c_str(), &found));
    if (!search) {
        error = ErrorText(GetLastError());
        return false;
    }
    // FindFirstFileW has already filled in the first entry, so the test for another comes after
    // the body.
    do {
        const std::string name = Utf8(found.cFileName);
        if (name == "." || name == "..") continue;
        // A link to a folder is reported as no folder, which keeps RemoveTree from descending into
        // the link's target.
        const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        entry(name, folder);
    } while (FindNextFileW(search.Get(), &found));
    return true;
}

std::string AbsoluteFolder(const std::string& path, std::string& error) {
    std::wstring full(32768, L'\0');
    const DWORD length = GetFullPathNameW(Wide(path).c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // On success the length leaves out the terminating zero; when the buffer is too small it is
    // the size needed, so a length that reaches the buffer's size means no path was written.
    if (length == 0 || length >= full.size()) {
        error = ErrorText(GetLastError());
        return {};
    }
    // Drops the unused zeros first, so that back() sees the path's last character. "C:\data\" then
    // loses its final separator, while "C:\", three characters long, keeps it: a bare "C:" would
    // mean the current folder on that drive.
    full.resize(length);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    // GetFullPathNameW works on the text alone, so whether the folder exists is asked here.
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = ErrorText(GetLastError());
        return {};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = VTr("not a folder");
        return {};
    }
    return Utf8(full);
}

std::string UserStateDirectory(std::string& error) {
    wchar_t folder[32768];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", folder, 32768);
    if (length == 0 || length >= 32768) {
        error = VTr("cannot find the user's state directory: LOCALAPPDATA is not set");
        return {};
    }
    return Utf8(std::wstring(folder, length));
}

std::string PathKey(std::string path) { return Forward(std::move(path)); }

// A hard link is a second name for the same file, not a copy. Both names must be on one volume,
// and the call fails if link already exists.
bool LinkFile(const std::string& existing, const std::string& link, std::string& error) {
    if (CreateHardLinkW(Wide(link).c_str(), Wide(existing).c_str(), nullptr)) return true;
    error = ErrorText(GetLastError());
    return false;
}

void RemoveTree(const std::string& path) {
    std::string ignored;
    // Entries are gathered before anything is deleted, so ListFolder's search handle is closed by
    // the time the folder itself is removed.
    std::vector<std::pair<std::string, bool>> entries;
    if (!ListFolder(
            path, [&](const std::string& name, bool folder) { entries.emplace_back(name, folder); }, ignored))
        return;
    for (const auto& [name, folder] : entries) {
        const std::string inside = path + "\\" + name;
        if (folder)
            RemoveTree(inside);
        else
            DeleteFileW(Wide(inside).c_str());
    }
    // Only an empty folder can be removed, so this comes last; if something inside could not be
    // deleted, the folder stays.
    RemoveDirectoryW(Wide(path).c_str());
}

bool MakeFolder(const std::string& path, std::string& error) {
    if (CreateDirectoryW(Wide(path).c_str(), nullptr)) return true;
    const DWORD code = GetLastError();
    // An existing folder counts as success, but a file or a link of that name does not. The code
    // was saved above because FileFacts can change the last error.
    if (code == ERROR_ALREADY_EXISTS && FileFacts(path).folder) return true;
    error = ErrorText(code);
    return false;
}

namespace {

class VDirectoryChanges final : public VFolderEvents {
public:
    VDirectoryChanges(std::string folder, bool recursive) : folder_(std::move(folder)), recursive_(recursive) {}

    ~VDirectoryChanges() override {
        // stop_ is empty if Start failed before creating it, and then no reader was started
        // either.
        if (stop_) SetEvent(stop_.Get());
        if (reader_.joinable()) reader_.join();
    }

    bool Start(std::string& error) {
        // Backup semantics are what lets CreateFileW open a folder, and overlapped mode lets the
        // reader wait for changes and for stop_ together. Full sharing leaves others free to
        // write, rename and delete.
        directory_.Reset(CreateFileW(Wide(folder_).c_str(), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
        if (!directory_) {
            error = ErrorText(GetLastError());
            return false;
        }
        // Both events are manual-reset and start unset: stop_ stays set once signalled, and done_
        // is cleared by Ask.
        stop_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        done_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop_ || !done_) {
            error = ErrorText(GetLastError());
            return false;
        }
        // The first request is made on the caller's thread, so its error can be returned, and
        // changes are being recorded before Start returns.
        if (!Ask(error)) return false;
        reader_ = std::thread([this] { Read(); });
        return true;
    }

    std::vector<VFolderEvent> Wait(std::chrono::steady_clock::time_point until) override {
        return pending_.Wait(until);
    }

    void Wake() override { pending_.Wake(); }

private:
    static constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                     FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

    // Asks for the next changes; they arrive in buffer_ when done_ is set.
    bool Ask(std::string& error) {
        // Cleared before the request: clearing it afterwards could erase the signal of one that
        // had already finished.
        ResetEvent(done_.Get());
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = done_.Get();
        if (ReadDirectoryChangesW(directory_.Get(), buffer_, sizeof buffer_, recursive_ ? TRUE : FALSE, kFilter,
                                  nullptr, &overlapped_, nullptr))
            return true;
        error = ErrorText(GetLastError());
        return false;
    }

    void Push(VFolderEvent event) { pending_.Push(std::move(event)); }

    void Handle(const FILE_NOTIFY_INFORMATION& change) {
        // FileNameLength counts bytes and the name has no terminating zero: 10 bytes are 5
        // characters.
        const std::string path = Forward(Utf8(std::wstring(change.FileName, change.FileNameLength / sizeof(wchar_t))));
        if (path.empty()) return;
        switch (change.Action) {
        case FILE_ACTION_ADDED:
        case FILE_ACTION_MODIFIED:
        case FILE_ACTION_RENAMED_NEW_NAME: {
            // Looked up when the record is handled, by which time the item may have changed again
            // or gone.
            const VFileFacts facts = FileFacts(folder_ + "\\" + path);
            // A folder moved in whole gives a record for itself but none for the files already
            // inside, so it has an event of its own. In a recursive watch "a/new" is reported,
            // while "a/.git" is not.
            if (facts.folder) {
                // A folder's own changes (its time, as files come and go in it) say nothing.
                if (change.Action != FILE_ACTION_MODIFIED && recursive_ && !DotInPath(path))
                    Push({VFolderEvent::FolderAdded, path, true});
                return;
            }
            // Renaming "a.tmp" to "a.txt" thus yields Removed for the old name and Arrived for the
            // new one.
            Push({change.Action == FILE_ACTION_RENAMED_NEW_NAME ? VFolderEvent::Arrived : VFolderEvent::Written, path});
            return;
        }
        case FILE_ACTION_REMOVED:
        case FILE_ACTION_RENAMED_OLD_NAME:
            Push({VFolderEvent::Removed, path});
            return;
        default:
            return;
        }
    }

    void Read() {
        for (;;) {
            HANDLE waited[2] = {stop_.Get(), done_.Get()};
            // With both events set the lower index is returned, so stop_ wins over waiting
            // changes.
            const DWORD which = WaitForMultipleObjects(2, waited, FALSE, INFINITE);
            // A failed wait is treated like a stop, so the loop cannot spin on it.
            if (which != WAIT_OBJECT_0 + 1) {
                CancelIoEx(directory_.Get(), &overlapped_);
                DWORD ignored = 0;
                // CancelIoEx only asks for the cancellation. Waiting here (TRUE) makes sure the
                // system has finished with buffer_ and overlapped_ before the thread ends and the
                // destructor frees them.
                GetOverlappedResult(directory_.Get(), &overlapped_, &ignored, TRUE);
                return;
            }
            DWORD got = 0;
            if (!GetOverlappedResult(directory_.Get(), &overlapped_, &got, FALSE)) {
                const DWORD code = GetLastError();
                // Changes were lost but the folder can still be read, so the watch goes on with a
                // new request.
                if (code == ERROR_NOTIFY_ENUM_DIR) {
                    Push({VFolderEvent::Overflow});
                } else {
                    // The folder itself went (removed, or its volume), or can no longer be read.
                    Push({VFolderEvent::WatchedGone});
                    return;
                }
            } else if (got == 0) {
                // More changes than the buffer holds: the system kept none of them.
                Push({VFolderEvent::Overflow});
            } else {
                // Each offset counts bytes from the current record, and 0 marks the last: offsets
                // 32, 48, 0 place records at 0, 32 and 80.
                for (DWORD at = 0;;) {
                    const auto* change = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
                    Handle(*change);
                    if (change->NextEntryOffset == 0) break;
                    at += change->NextEntryOffset;
                }
            }
            // The open handle stays with the folder even when it is renamed, so the path is asked
            // whether it still leads anywhere.
            if (GetFileAttributesW(Wide(folder_).c_str()) == INVALID_FILE_ATTRIBUTES) {
                Push({VFolderEvent::WatchedGone});
                return;
            }
            std::string error;
            if (!Ask(error)) {
                Push({VFolderEvent::WatchedGone});
                return;
            }
        }
    }

    const std::string folder_;
    const bool recursive_;
    VKernelHandle directory_;
    VKernelHandle stop_;
    VKernelHandle done_;
    OVERLAPPED overlapped_{};
    // ReadDirectoryChangesW requires DWORD alignment, and for a folder on a network share it
    // accepts no more than 64 KB.
    alignas(DWORD) BYTE buffer_[64 * 1024];
    std::thread reader_;

    // Declared after reader_ and so destroyed before it; the join in the destructor's body is what
    // keeps the thread from using it too late.
    VPendingFolderEvents pending_;
};

}  // namespace

std::unique_ptr<VFolderEvents> VFolderEvents::Open(const std::string& folder, bool recursive, std::string& error) {
    auto events = std::make_unique<VDirectoryChanges>(folder, recursive);
    // On failure events is destroyed on return, and its destructor copes with a watch that only
    // partly started.
    if (!events->Start(error)) return nullptr;
    return events;
}

}  // namespace Marigold::Cli::Platform
