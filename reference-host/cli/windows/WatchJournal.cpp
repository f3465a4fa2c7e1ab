// Windows only. The watch journal's file on Windows: a handle that appends, never opened
// through a link, and only when the private files find it private to the user.
#include "../WatchJournal.h"

#include <windows.h>

#include "tuqfoundation/windows/VSystemText.h"
#include "../Translate.h"

namespace Marigold::Cli::Platform {

using WindowsText::ErrorText;
using WindowsText::Wide;

namespace {
// The class keeps its handle as an integer, and -1, the value of INVALID_HANDLE_VALUE, marks that
// no file is open.
HANDLE Handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
}  // namespace

VJournalFile::~VJournalFile() { Close(); }

// Setting -1 afterwards lets this run twice, as when the destructor follows an explicit Close: a
// handle is closed once only.
void VJournalFile::Close() {
    if (handle_ != -1) CloseHandle(Handle(handle_));
    handle_ = -1;
}

// The file held before is dropped first, so a failed Open leaves the object with no file rather
// than with the earlier one. Each failure sets error.
bool VJournalFile::Open(const std::string& path, std::string& error) {
    Close();
    // The problem is a phrase that continues a sentence begun by the path, and an empty one means
    // there is no objection.
    if (const std::string problem = PrivateFiles::VFileTrustProblem(path); !problem.empty()) {
        error = VFill(VTr("{path} {problem}; it is not used"), {{"path", path}, {"problem", problem}});
        return false;
    }
    // Appending only: every write goes to the end, whatever another handle did. Deleting is
    // shared, so that a compacted journal can take the name while this one is open.
    const HANDLE file =
        CreateFileW(Wide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = VFill(VTr("cannot open {path}: {reason}"), {{"path", path}, {"reason", ErrorText(GetLastError())}});
        return false;
    }
    // The open above does not follow a link but opens the link itself, so its reparse attribute
    // shows here and the file is refused. A failure to read the attributes is refused in the same
    // way.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(file);
        error = VFill(VTr("{path} is not a regular file"), {{"path", path}});
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

// Writes in parts of at most 1 MiB and moves on by what the system took: 2.5 MiB go out as 1 MiB,
// 1 MiB and 0.5 MiB. When a part fails, the parts before it stay in the file. Empty bytes write
// nothing, yet are still flushed when sync is set.
bool VJournalFile::Append(const std::string& bytes, bool sync, std::string& error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (!WriteFile(Handle(handle_), bytes.data() + done, part, &written, nullptr)) {
            error = ErrorText(GetLastError());
            return false;
        }
        done += written;
    }
    return !sync || Sync(error);
}

bool VJournalFile::Sync(std::string& error) {
    if (FlushFileBuffers(Handle(handle_))) return true;
    error = ErrorText(GetLastError());
    return false;
}

// The offset travels in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1. One call
// reads 1 MiB at most, so a caller that wants more has to go on from offset plus got. Reading at
// or past the end succeeds with got 0, while a real failure leaves got untouched.
bool VJournalFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& got) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!ReadFile(Handle(handle_), buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)), &read, &at)) {
        if (GetLastError() != ERROR_HANDLE_EOF) return false;
        read = 0;
    }
    got = read;
    return true;
}

// A failed query also gives 0, so the result does not tell it from an empty file.
std::uint64_t VJournalFile::Size() const {
    LARGE_INTEGER size{};
    return GetFileSizeEx(Handle(handle_), &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

bool VJournalFile::Truncate(std::uint64_t size, std::string& error) {
    // An appending handle may not cut the file: a handle of its own that may write does.
    std::wstring path(32768, L'\0');
    // The name is asked of the open handle, since the file may have been renamed after Open. A
    // length of 32768 or more means that the buffer was too small.
    const DWORD length = GetFinalPathNameByHandleW(Handle(handle_), path.data(), 32768, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= 32768) {
        error = ErrorText(GetLastError());
        return false;
    }
    path.resize(length);
    const HANDLE writer =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (writer == INVALID_HANDLE_VALUE) {
        error = ErrorText(GetLastError());
        return false;
    }
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    const bool cut =
        SetFilePointerEx(writer, end, nullptr, FILE_BEGIN) && SetEndOfFile(writer) && FlushFileBuffers(writer);
    // The reason is read before CloseHandle, which could replace the thread's last error.
    if (!cut) error = ErrorText(GetLastError());
    CloseHandle(writer);
    return cut;
}

// Without leave to copy, the move works only within one volume. On failure the source file is
// deleted too, so the caller cannot try again with it; the message is built first, while the last
// error is still the move's.
bool ReplaceWith(const std::string& from, const std::string& to, std::string& error) {
    if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    error = VFill(VTr("cannot rename {path}: {reason}"), {{"path", from}, {"reason", ErrorText(GetLastError())}});
    DeleteFileW(Wide(from).c_str());
    return false;
}

}  // namespace Marigold::Cli::Platform
