// Windows implementation only. The user's private files: under the roaming application
// data folder (%APPDATA%), made with a DACL that lets the user alone in. Paths are UTF-8;
// the error values are Windows system error codes.
#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>

#include <memory>
#include <system_error>
#include <vector>

#include "../VUserFiles.h"
#include "VWindowsSupport.h"

namespace Marigold {

namespace {

// unique_ptr skips its deleter only for null, but CreateFileW reports failure with
// INVALID_HANDLE_VALUE, which is not null, so that value has to be filtered out here.
struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using VFileHandle = std::unique_ptr<void, HandleCloser>;

// Sets error only on failure. An empty path counts as an invalid name, so callers never hand an
// empty string to the file functions.
bool WidePath(const std::string& path, std::wstring& wide, int& error) {
    if (VWindows::ToWide(path, wide) && !wide.empty()) return true;
    error = ERROR_INVALID_NAME;
    return false;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Tries the full path first and climbs to the parent only when that is missing. With only C:\a
// present, C:\a\b\c fails, the recursion makes C:\a\b, then c is made. The security attributes
// reach just the directories created here; existing ones keep their own.
bool CreateDirectories(const std::wstring& path, SECURITY_ATTRIBUTES* security, int& error) {
    if (CreateDirectoryW(path.c_str(), security)) return true;
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS) {
        // The same error comes back when a plain file holds the name, so only a real directory
        // counts as success.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
        error = ERROR_ALREADY_EXISTS;
        return false;
    }
    if (code != ERROR_PATH_NOT_FOUND) {
        error = static_cast<int>(code);
        return false;
    }
    std::size_t end = path.size();
    while (end > 0 && !IsSeparator(path[end - 1])) --end;
    while (end > 0 && IsSeparator(path[end - 1])) --end;
    // Nothing is left to climb to, which ends the recursion.
    if (end == 0) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (!CreateDirectories(path.substr(0, end), security, error)) return false;
    // The name may exist by now: another process made it, or the recursion did because the path
    // ended in a separator.
    if (CreateDirectoryW(path.c_str(), security) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
    error = static_cast<int>(GetLastError());
    return false;
}

}  // namespace

std::optional<std::string> VGetEnvironment(const char* name) {
    std::wstring wideName;
    if (!VWindows::ToWide(name, wideName)) return std::nullopt;
    // With no buffer the call returns the size including the terminating NUL, while the second
    // call returns the length without it: 4 and then 3 for "abc".
    const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (needed == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), needed);
    // A length that reaches needed means the value grew between the two calls and did not fit.
    if (length == 0 || length >= needed) return std::nullopt;
    value.resize(length);
    std::string utf8;
    if (!VWindows::ToUtf8(value, utf8)) return std::nullopt;
    return utf8;
}

std::string VUserConfigDirectory() {
    PWSTR folder = nullptr;
    std::string utf8;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder))) {
        const bool converted = VWindows::ToUtf8(folder, utf8);
        CoTaskMemFree(folder);
        if (converted && !utf8.empty()) return utf8;
    } else if (folder != nullptr) {
        CoTaskMemFree(folder);
    }
    // Reached when the shell gives no folder or its path does not convert to UTF-8. An empty
    // result tells the caller that no directory was found.
    if (auto appData = VGetEnvironment("APPDATA"); appData && !appData->empty()) return *appData;
    return {};
}

VFileResult VReadSmallFile(const std::string& path, std::size_t limit, std::string& text, int& error) {
    text.clear();
    std::wstring wide;
    if (!WidePath(path, wide, error)) return VFileResult::Failed;
    VFileHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        error = static_cast<int>(code);
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? VFileResult::Missing
                                                                            : VFileResult::Failed;
    }
    // One byte beyond the limit is read so that the caller can recognise a file that is too large:
    // with a limit of 100, a file of 5000 bytes yields 101.
    std::vector<char> buffer(limit + 1);
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer.data() + filled, static_cast<DWORD>(buffer.size() - filled), &got,
                      nullptr)) {
            error = static_cast<int>(GetLastError());
            return VFileResult::Failed;
        }
        // A successful read of no bytes marks the end of the file.
        if (got == 0) break;
        filled += got;
    }
    text.assign(buffer.data(), filled);
    return VFileResult::Done;
}

bool VCreatePrivateDirectories(const std::string& path, int& error) {
    std::wstring wide;
    if (!WidePath(path, wide, error)) return false;
    SECURITY_ATTRIBUTES* security = VWindows::OwnerOnly().Get();
    // Null attributes would make Windows apply the default security, so the call fails instead of
    // creating directories without the private DACL.
    if (security == nullptr) {
        error = ERROR_ACCESS_DENIED;
        return false;
    }
    return CreateDirectories(wide, security, error);
}

VFileResult VCreatePrivateFile(const std::string& path, std::string_view content, int& error) {
    std::wstring wide;
    if (!WidePath(path, wide, error)) return VFileResult::Failed;
    SECURITY_ATTRIBUTES* security = VWindows::OwnerOnly().Get();
    if (security == nullptr) {
        error = ERROR_ACCESS_DENIED;
        return VFileResult::Failed;
    }
    // Written whole under a name of its own, then renamed to its name without replacing:
    // the first of two creators wins and the other reads its file.
    unsigned char suffix[8];
    try {
        VRandomBytes(suffix, sizeof suffix);
    } catch (const std::system_error&) {
        error = ERROR_GEN_FAILURE;
        return VFileResult::Failed;
    }
    // The suffix adds 16 hex digits, two per byte (0xA7 gives a7). The temporary file lies in the
    // same directory as its target, so the rename stays on one volume.
    std::wstring temporary = wide + L".";
    for (unsigned char byte : suffix) {
        temporary += L"0123456789abcdef"[byte >> 4];
        temporary += L"0123456789abcdef"[byte & 0x0F];
    }
    {
        // CREATE_NEW refuses an existing file, whose own DACL would otherwise stay in force. The
        // handle shares nothing, so the enclosing block must close it before the rename.
        VFileHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE) {
            error = static_cast<int>(GetLastError());
            return VFileResult::Failed;
        }
        DWORD written = 0;
        // The flush puts the content on disk before the final name can appear.
        const bool whole = WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                                     nullptr) &&
                           written == content.size() && FlushFileBuffers(file.get());
        if (!whole) {
            // The error is taken before the cleanup calls can overwrite it, and the handle is
            // closed first because an unshared open file cannot be deleted.
            error = static_cast<int>(GetLastError());
            file.reset();
            DeleteFileW(temporary.c_str());
            return VFileResult::Failed;
        }
    }
    if (MoveFileExW(temporary.c_str(), wide.c_str(), MOVEFILE_WRITE_THROUGH)) return VFileResult::Done;
    const DWORD code = GetLastError();
    DeleteFileW(temporary.c_str());
    error = static_cast<int>(code);
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? VFileResult::Exists : VFileResult::Failed;
}

void VRandomBytes(void* buffer, std::size_t count) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (count != 0) {
        // BCryptGenRandom takes a 32-bit count, so larger requests go in pieces: 0x10000001 bytes
        // take two rounds, the second for one byte.
        const ULONG chunk = count > 0x10000000 ? 0x10000000 : static_cast<ULONG>(count);
        const NTSTATUS status = BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0)
            throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
        at += chunk;
        count -= chunk;
    }
}

std::string VErrorText(int error) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in text, hence the
    // cast, and LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone, as
    // no arguments are passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = length != 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
    if (text != nullptr) LocalFree(text);
    // System messages usually end in a full stop and a line break; trimming lets the text stand
    // inside a longer message.
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.' ||
                             wide.back() == L' '))
        wide.pop_back();
    std::string utf8;
    // An unknown code still gives a usable text, such as "error 12345".
    if (wide.empty() || !VWindows::ToUtf8(wide, utf8)) return "error " + std::to_string(error);
    return utf8;
}

}  // namespace Marigold
