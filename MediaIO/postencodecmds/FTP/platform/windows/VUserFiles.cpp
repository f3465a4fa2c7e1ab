// Windows only. The user's private files: under the roaming application
// data folder (%APPDATA%), made with an access list that lets the user alone in, and
// trusted only when no other account owns them or may open them. Paths are UTF-8.
#include <windows.h>
#include <bcrypt.h>
#include <aclapi.h>
#include <shlobj.h>

#include <system_error>
#include <vector>

#include "../VUserFiles.h"
#include "VSystemSupport.h"

namespace Marigold {

namespace {

// An empty path converts without error but names nothing, so it is refused as well. error is
// written only on failure.
bool WidePath(const std::string& path, std::wstring& wide, int& error) {
    if (VWindows::ToWide(path, wide) && !wide.empty()) return true;
    error = ERROR_INVALID_NAME;
    return false;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Tries the whole path first and turns to the parent only when that is missing. With only C:\a
// there, C:\a\b\c fails, the call for C:\a\b makes that directory, and then c is made. Each
// directory made on the way gets the same security attributes.
bool CreateDirectories(const std::wstring& path, SECURITY_ATTRIBUTES* security, int& error) {
    if (CreateDirectoryW(path.c_str(), security)) return true;
    DWORD code = GetLastError();
    // A directory that is already there is a success and keeps its access list; a file of that
    // name is an error.
    if (code == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
        error = ERROR_ALREADY_EXISTS;
        return false;
    }
    if (code != ERROR_PATH_NOT_FOUND) {
        error = static_cast<int>(code);
        return false;
    }
    // Cuts off the last name and the separators before it: for "C:\a\b" end goes from 6 to 5 and
    // then to 4, leaving "C:\a". With a separator at the end, "C:\a\b\" is cut to "C:\a\b", the
    // same directory.
    std::size_t end = path.size();
    while (end > 0 && !IsSeparator(path[end - 1])) --end;
    while (end > 0 && IsSeparator(path[end - 1])) --end;
    if (end == 0) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (!CreateDirectories(path.substr(0, end), security, error)) return false;
    // The directory may have come into being since the first try, made by another process or, for
    // a path ending in a separator, by the call just above. So ERROR_ALREADY_EXISTS is a success
    // here.
    if (CreateDirectoryW(path.c_str(), security) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
    error = static_cast<int>(GetLastError());
    return false;
}

}  // namespace

std::optional<std::string> VGetEnvironment(const char* name) {
    std::wstring wideName;
    if (!VWindows::ToWide(name, wideName)) return std::nullopt;
    // Asked without a buffer, the system counts the closing NUL; asked with one that is large
    // enough, it does not. For "abc" needed is 4 and length is 3.
    const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (needed == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), needed);
    // A length of needed or more means that the value grew between the two calls.
    if (length == 0 || length >= needed) return std::nullopt;
    value.resize(length);
    std::string utf8;
    if (!VWindows::ToUtf8(value, utf8)) return std::nullopt;
    return utf8;
}

bool VUserConfigDirectory(std::string& directory, std::string& problem) {
    PWSTR folder = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    if (SUCCEEDED(found)) {
        // The conversion makes its own copy, so the folder's memory can be freed before the result
        // is looked at. That memory is the caller's to free even when the call failed.
        const bool converted = VWindows::ToUtf8(folder, directory);
        CoTaskMemFree(folder);
        if (converted && !directory.empty()) return true;
    } else if (folder != nullptr) {
        CoTaskMemFree(folder);
    }
    // Reached when the system does not name the folder, and also when its name is empty or does
    // not convert to UTF-8.
    if (auto appData = VGetEnvironment("APPDATA"); appData && !appData->empty()) {
        directory = *appData;
        return true;
    }
    directory.clear();
    problem = "the roaming application data folder is not known (APPDATA is not set)";
    return false;
}

namespace {

// The directory's and its file's paths as wide strings; false, with the problem said, when
// either is not a valid path.
bool WideFilePaths(const std::string& directory, const std::string& name, std::wstring& folder, std::wstring& file,
                   std::string& problem) {
    int error = 0;
    if (WidePath(directory, folder, error) && WidePath(directory + "\\" + name, file, error)) return true;
    problem = directory + ": not a valid path";
    return false;
}

// The paths that come here were made by ToWide from well-formed UTF-8, some with an ASCII ending
// added, so they convert back.
std::string Problem(const std::wstring& path, const std::string& what) {
    std::string utf8;
    VWindows::ToUtf8(path, utf8);
    return utf8 + ": " + what;
}

// Why a file or directory could have been written, or be read, by someone other than the
// user: its owner is another account, or its access list lets another account in. Empty
// when only the user, the system and the administrators have access.
std::string TrustProblem(const std::wstring& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS)
        return Problem(path, "its access list cannot be read (" + VErrorText(static_cast<int>(status)) + ")");
    // owner and dacl point into the descriptor and are not freed on their own. It has to be held
    // until the last entry has been looked at.
    const VLocalMemory owned(descriptor);
    // No access list at all lets everyone in, whereas an empty one lets nobody in and passes the
    // loop below without a finding.
    if (dacl == nullptr) return Problem(path, "everyone may change it (it has no access list)");
    // The owner rights entry names no account of its own: it stands for whoever owns the file, and
    // the owner is tested separately.
    const auto trusted = [](PSID sid) {
        return VWindows::IsCurrentUser(sid) || IsWellKnownSid(sid, WinLocalSystemSid) ||
               IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
    };
    if (owner != nullptr && !trusted(owner)) return Problem(path, "is owned by another account");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        // A deny entry only takes access away, so it cannot let another account in.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        // The entry's rights are not looked at: an account that may only read is already one too
        // many. The SID lies within the entry and begins at SidStart, hence the address.
        if (!trusted(reinterpret_cast<PSID>(&allowed->SidStart)))
            return Problem(path, "another account may open it (its access list lets others in)");
    }
    return {};
}

}  // namespace

// The checks run from the name to the open handle: attributes, then the access lists of directory
// and file, then the type of what was opened. text is filled only for Done, so no part of a file
// is handed out after a failed read.
VFileResult VReadPrivateFile(const std::string& directory, const std::string& name, std::size_t limit,
                             std::string& text, std::string& problem) {
    text.clear();
    std::wstring folder;
    std::wstring file;
    if (!WideFilePaths(directory, name, folder, file, problem)) return VFileResult::Failed;
    // No link, no directory, nothing but a file of the user's, in a directory of the user's.
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        // A missing directory counts as a missing file too, not as a failure.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return VFileResult::Missing;
        problem = Problem(file, VErrorText(static_cast<int>(code)));
        return VFileResult::Failed;
    }
    if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        problem = Problem(file, "is not a regular file");
        return VFileResult::Unsafe;
    }
    // The directory comes first, because whoever may write to it could put another file in place
    // of this one.
    problem = TrustProblem(folder);
    if (problem.empty()) problem = TrustProblem(file);
    if (!problem.empty()) return VFileResult::Unsafe;

    // Sharing for reading only keeps others from opening the file to write while it is read. If a
    // link has taken the name since the attributes were read, the flag opens the link itself, not
    // its target.
    VKernelHandle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return VFileResult::Missing;
        problem = Problem(file, VErrorText(static_cast<int>(code)));
        return VFileResult::Failed;
    }
    if (GetFileType(handle.Get()) != FILE_TYPE_DISK) {
        problem = Problem(file, "is not a regular file");
        return VFileResult::Unsafe;
    }
    // The one byte over the limit shows that a file is too large without asking for its size. With
    // a limit of 100, a file of 100 bytes fills 100 and passes; a longer one fills 101 and is
    // refused.
    std::vector<char> buffer(limit + 1);
    std::size_t filled = 0;
    // One read may bring less than was asked for; a read of 0 bytes marks the end.
    while (filled < buffer.size()) {
        DWORD got = 0;
        if (!ReadFile(handle.Get(), buffer.data() + filled, static_cast<DWORD>(buffer.size() - filled), &got,
                      nullptr)) {
            problem = Problem(file, VErrorText(static_cast<int>(GetLastError())));
            return VFileResult::Failed;
        }
        if (got == 0) break;
        filled += got;
    }
    if (filled > limit) {
        problem = Problem(file, "is larger than " + std::to_string(limit) + " bytes");
        return VFileResult::Failed;
    }
    text.assign(buffer.data(), filled);
    return VFileResult::Done;
}

bool VCreatePrivateDirectories(const std::string& path, std::string& problem) {
    std::wstring wide;
    int error = 0;
    if (!WidePath(path, wide, error)) {
        problem = path + ": not a valid path";
        return false;
    }
    SECURITY_ATTRIBUTES* security = VWindows::OwnerOnly().Get();
    // Going on with a null pointer would make the directories with the default access list, so the
    // call stops here.
    if (security == nullptr) {
        problem = "the user's identity cannot be read, so nothing private can be made";
        return false;
    }
    if (CreateDirectories(wide, security, error)) return true;
    problem = Problem(wide, VErrorText(error));
    return false;
}

VFileResult VCreatePrivateFile(const std::string& directory, const std::string& name, std::string_view content,
                               std::string& problem) {
    std::wstring folder;
    std::wstring wide;
    if (!WideFilePaths(directory, name, folder, wide, problem)) return VFileResult::Failed;
    // The directory has to be there already, for instance from VCreatePrivateDirectories. For a
    // missing one the access list cannot be read and the result is Unsafe.
    problem = TrustProblem(folder);
    if (!problem.empty()) return VFileResult::Unsafe;
    SECURITY_ATTRIBUTES* security = VWindows::OwnerOnly().Get();
    if (security == nullptr) {
        problem = "the user's identity cannot be read, so nothing private can be made";
        return VFileResult::Failed;
    }
    // Written whole under a name of its own, then renamed to its name without replacing:
    // the first of two creators wins and the other reads its file.
    unsigned char suffix[8];
    // VRandomBytes reports failure by throwing; here it becomes a result like the others.
    try {
        VRandomBytes(suffix, sizeof suffix);
    } catch (const std::system_error& failure) {
        problem = failure.what();
        return VFileResult::Failed;
    }
    std::wstring temporary = wide + L".tmp-";
    // Two hexadecimal digits for each byte, so 0xA7 adds "a7" and the eight bytes add 16
    // characters.
    for (unsigned char byte : suffix) {
        temporary += L"0123456789abcdef"[byte >> 4];
        temporary += L"0123456789abcdef"[byte & 0x0F];
    }
    {
        // The handle shares nothing, so the file could not be renamed while it is open; the block
        // closes it before the move. CREATE_NEW fails rather than open a file that already has
        // this name.
        VKernelHandle file(
            CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            problem = Problem(temporary, VErrorText(static_cast<int>(GetLastError())));
            return VFileResult::Failed;
        }
        DWORD written = 0;
        // The flush puts the content on the disk before the file gets its final name, so that name
        // does not stand for a file half written.
        const bool whole =
            WriteFile(file.Get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
            written == content.size() && FlushFileBuffers(file.Get());
        if (!whole) {
            // The error is read first, because closing and deleting may change it.
            problem = Problem(temporary, VErrorText(static_cast<int>(GetLastError())));
            file.Reset();
            DeleteFileW(temporary.c_str());
            return VFileResult::Failed;
        }
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken, and this decides
    // between two creators.
    if (MoveFileExW(temporary.c_str(), wide.c_str(), MOVEFILE_WRITE_THROUGH)) return VFileResult::Done;
    const DWORD code = GetLastError();
    DeleteFileW(temporary.c_str());
    // Not a failure: problem stays empty, and the file that is there is left as it was.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return VFileResult::Exists;
    problem = Problem(wide, VErrorText(static_cast<int>(code)));
    return VFileResult::Failed;
}

// Asks for at most 256 MiB at a time, as the system takes a 32-bit count: 600 MiB goes as 256, 256
// and 88. When it throws, the buffer may be filled in part.
void VRandomBytes(void* buffer, std::size_t count) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (count != 0) {
        const ULONG chunk = count > 0x10000000 ? 0x10000000 : static_cast<ULONG>(count);
        const NTSTATUS status = BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
        at += chunk;
        count -= chunk;
    }
}

std::string VErrorText(int error) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the argument, which is why a pointer to a pointer is cast to wchar_t*. Inserts are
    // ignored because no arguments are passed for them.
    VLocalText text;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(text.Put()), 0, nullptr);
    std::wstring wide = length != 0 && text ? std::wstring(text.Get(), length) : std::wstring();
    text.Reset();
    // System messages end in a full stop and a line break. "Access is denied.\r\n" becomes "Access
    // is denied", which fits inside a longer sentence, as in TrustProblem.
    while (!wide.empty() &&
           (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.' || wide.back() == L' '))
        wide.pop_back();
    std::string utf8;
    // A code the system has no text for still gives a message, such as "error 1234".
    if (wide.empty() || !VWindows::ToUtf8(wide, utf8)) return "error " + std::to_string(error);
    return utf8;
}

}  // namespace Marigold
