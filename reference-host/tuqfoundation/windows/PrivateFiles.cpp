// Windows only. The host's private files: the roaming application data
// folder (%APPDATA%), reading without following a link in the file's place, trust judged by
// the owner and the access list, directories and files made with an access list that lets
// the user alone in, whole-file replacement by rename, and an exclusive lock by LockFileEx.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>

#include "FTP/host/windows/VHandles.h"
#include "../VPrivateFiles.h"
#include "VSystemText.h"

namespace Marigold::PrivateFiles {

namespace {

using WindowsText::ErrorText;
using WindowsText::Utf8;
using WindowsText::Wide;

// TOKEN_USER holds a pointer to a SID stored further on in the same buffer, so the whole buffer is
// returned and must outlive every use of that SID. Empty when the token cannot be opened or read.
std::vector<unsigned char> UserToken() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    const VKernelHandle token(raw);
    DWORD size = 0;
    // Called without a buffer, this fails by design and leaves the needed size in size.
    GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

PSID UserSid() {
    // Read once and kept until the process ends, so the pointer handed out stays valid. A failed
    // read is kept too: UserSid then gives null on every later call.
    static const std::vector<unsigned char> token = UserToken();
    return token.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(token.data())->User.Sid;
}

// With the user's SID unknown, only the well-known accounts pass. The owner-rights SID stands for
// whoever owns the object, and TrustProblem checks the owner before it reads the entries.
bool Trusted(PSID sid) {
    const PSID user = UserSid();
    return (user != nullptr && EqualSid(user, sid)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

// Why someone other than the user could have written the file or directory: another
// account owns it, or its access list lets another account write. Empty when only the
// user, the system and the administrators may.
std::string TrustProblem(const std::wstring& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return "cannot be used: " + ErrorText(status);
    // owner and dacl point into this one block, so they are valid only while it is held.
    const VLocalMemory owned(descriptor);
    // A null list grants everyone full access, unlike a list without entries, which grants nothing
    // and passes the loop below.
    if (dacl == nullptr) return "may be changed by everyone (it has no access list)";
    if (owner != nullptr && !Trusted(owner)) return "is owned by another account";
    // The rights to change the list or the owner count as writing, since their holder could grant
    // itself the rest. FILE_ADD_FILE and FILE_ADD_SUBDIRECTORY share their bits with
    // FILE_WRITE_DATA and FILE_APPEND_DATA, so one mask serves files and directories.
    constexpr ACCESS_MASK kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE |
                                     GENERIC_WRITE | GENERIC_ALL | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        // Deny entries only take rights away, so passing over them can make the verdict stricter
        // but not looser.
        if (static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        // The SID lies inside the entry itself, starting at SidStart. Entries that let others
        // merely read are accepted.
        if ((allowed->Mask & kWriting) != 0 && !Trusted(reinterpret_cast<PSID>(&allowed->SidStart)))
            return "may be written by another account (its access list lets others write)";
    }
    return {};
}

// The user alone, nothing inherited from the parent.
struct VPrivateSecurity {
    // Leaves descriptor empty when the user's SID cannot be had or the text cannot be converted;
    // Get then gives null, which tells the callers that there is no private access list to use.
    VPrivateSecurity() {
        std::wstring sddl;
        {
            VLocalText sid;
            if (UserSid() == nullptr || !ConvertSidToStringSidW(UserSid(), sid.Put())) return;
            // D:P is a list protected from inheritance. Its one entry allows (A) full file access
            // (FA) to the user's SID, and OICI passes that entry on to files and folders made
            // inside a directory.
            sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid.Get() + L")";
        }
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.Put(),
                                                                  nullptr))
            descriptor.Detach();
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = descriptor.Get();
    }
    SECURITY_ATTRIBUTES* Get() { return descriptor ? &attributes : nullptr; }
    VLocalMemory descriptor;
    SECURITY_ATTRIBUTES attributes{};
};

// Built on first use and shared by all the callers, which must not change or free it.
// VMakePrivateDirectories and VWriteFileAtomically turn null into an error before they create
// anything.
SECURITY_ATTRIBUTES* PrivateSecurity() {
    static VPrivateSecurity security;
    return security.Get();
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool VUserConfigDirectory(std::string& directory, std::string& error) {
    PWSTR folder = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder))) {
        directory = Utf8(folder);
        // The shell allocates the path, and the caller must free it whether or not the call
        // succeeded, hence the second branch.
        CoTaskMemFree(folder);
        if (!directory.empty()) return true;
    } else if (folder != nullptr) {
        CoTaskMemFree(folder);
    }
    // Reached when the shell gives no folder, or one whose name comes out empty as UTF-8.
    if (const char* appData = std::getenv("APPDATA"); appData != nullptr && appData[0] != '\0') {
        directory = appData;
        return true;
    }
    error = "cannot find the user's configuration directory: the roaming application data folder is not known";
    return false;
}

VReadStatus VReadFile(const std::string& path, const VReadOptions& options, std::vector<std::uint8_t>& bytes,
                      std::string& reason) {
    bytes.clear();
    const std::wstring wide = Wide(path);
    // These are the attributes of the link itself, not of its target, so the reparse point test
    // below can see it.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // A missing parent directory counts as an absent file too.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return VReadStatus::Absent;
        reason = ErrorText(error);
        return VReadStatus::Unreadable;
    }
    if (!options.followLinks && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        reason = "is a symbolic link, not a file";
        return VReadStatus::Unreadable;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        reason = "is a directory, not a file";
        return VReadStatus::Unreadable;
    }
    if (options.requirePrivate) {
        // Judged before the file is opened, so an Untrusted result leaves bytes empty.
        reason = TrustProblem(wide);
        if (!reason.empty()) return VReadStatus::Untrusted;
    }
    // Sharing for reading only: a file that another process has open for writing fails to open
    // here and is Unreadable, and no one can open it for writing while it is being read.
    const VKernelHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        // The file may have gone since its attributes were read, and that is still Absent rather
        // than an error.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return VReadStatus::Absent;
        reason = ErrorText(error);
        return VReadStatus::Unreadable;
    }
    // A path can also open a device or a pipe, which has no size to check and might never end.
    if (GetFileType(file.Get()) != FILE_TYPE_DISK) {
        reason = "is a device, not a file";
        return VReadStatus::Unreadable;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size)) {
        reason = ErrorText(GetLastError());
        return VReadStatus::Unreadable;
    }
    if (static_cast<std::uintmax_t>(size.QuadPart) > options.limit) {
        reason = "is larger than " + std::to_string(options.limit) + " bytes";
        return VReadStatus::Unreadable;
    }
    // The size is checked again while reading: the file may grow under the reader.
    bytes.resize(options.limit + 1);
    // The buffer has one byte more than the limit, so that too much can be told from just enough:
    // with the default limit of 1048576, a file that yields 1048577 bytes fills it and is refused
    // after the loop, while one of exactly 1048576 is accepted.
    std::size_t done = 0;
    for (;;) {
        DWORD got = 0;
        if (done == bytes.size()) break;
        if (!ReadFile(file.Get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got, nullptr)) {
            reason = ErrorText(GetLastError());
            bytes.clear();
            return VReadStatus::Unreadable;
        }
        // A successful read of zero bytes is the end of the file.
        if (got == 0) break;
        done += got;
    }
    if (done > options.limit) {
        reason = "is larger than " + std::to_string(options.limit) + " bytes";
        bytes.clear();
        return VReadStatus::Unreadable;
    }
    bytes.resize(done);
    return VReadStatus::Read;
}

namespace {

// The attributes of what is at the path, for the two trust checks below. False when there
// is nothing to check: nothing is there (problem stays empty), or it cannot be looked at
// (problem says why).
bool ExistingAttributes(const std::wstring& path, DWORD& attributes, std::string& problem) {
    attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD error = GetLastError();
    // problem is written only here, so the caller must pass it in empty for "nothing is there" to
    // come out as no problem.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) problem = "cannot be used: " + ErrorText(error);
    return false;
}

}  // namespace

std::string VDirectoryTrustProblem(const std::string& path) {
    const std::wstring wide = Wide(path);
    DWORD attributes = 0;
    std::string problem;
    if (!ExistingAttributes(wide, attributes, problem)) return problem;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return "is not a directory";
    return TrustProblem(wide);
}

std::string VFileTrustProblem(const std::string& path) {
    const std::wstring wide = Wide(path);
    DWORD attributes = 0;
    std::string problem;
    if (!ExistingAttributes(wide, attributes, problem)) return problem;
    // Every reparse point ends here, junctions included; its target is not looked at.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {};
    return TrustProblem(wide);
}

bool VMakePrivateDirectories(const std::string& path, std::string& error) {
    SECURITY_ATTRIBUTES* security = PrivateSecurity();
    if (security == nullptr) {
        error = "the user's identity cannot be read, so nothing private can be made";
        return false;
    }
    // One CreateDirectoryW per component, from the top (a drive or share is there already).
    for (std::size_t at = 0; at <= path.size(); ++at) {
        // The loop runs to path.size() inclusive so that the last component is made as well. For
        // "C:\a\b" it stops at 2, 4 and 6: "C:" is skipped, then "C:\a" and "C:\a\b" are made.
        // Doubled or trailing separators leave a part that ends in one, which is skipped too.
        if (at != path.size() && !IsSeparator(path[at])) continue;
        const std::string part = path.substr(0, at);
        if (part.empty() || part.back() == ':' || IsSeparator(part.back())) continue;
        // A directory that exists keeps the access list it has. Access denied is let through
        // because an upper component may refuse creation although it exists; the check after the
        // loop settles whether the whole path is there.
        if (!CreateDirectoryW(Wide(part).c_str(), security) && GetLastError() != ERROR_ALREADY_EXISTS &&
            GetLastError() != ERROR_ACCESS_DENIED) {
            error = "cannot create " + part + ": " + ErrorText(GetLastError());
            return false;
        }
    }
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = path + " is not a directory";
        return false;
    }
    return true;
}

bool VWriteFileAtomically(const std::string& path, const void* data, std::size_t size, std::string& error) {
    SECURITY_ATTRIBUTES* security = PrivateSecurity();
    if (security == nullptr) {
        error = "the user's identity cannot be read, so nothing private can be made";
        return false;
    }
    // A temporary beside the target, written whole and flushed, then renamed over it.
    std::random_device random;
    std::wstring temporary;
    VKernelHandle file;
    // CREATE_NEW fails when the name is taken, so another process's file is never opened. Only
    // that failure is retried, with a new random number; any other ends the loop at once.
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = Wide(path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random()));
        // Share mode 0 keeps everyone else out while the file is incomplete. The private access
        // list is there from creation and goes with the file when it is renamed, so it also
        // replaces the old file's list.
        HANDLE made =
            CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (made != INVALID_HANDLE_VALUE)
            file.Reset(made);
        else if (GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (!file) {
        error = "cannot create a file beside " + path + ": " + ErrorText(GetLastError());
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    std::size_t left = size;
    bool written = true;
    while (written && left > 0) {
        // WriteFile takes a 32-bit count, so the data goes in pieces of at most 1 GiB: 2.5 GiB
        // makes two full pieces and one of half a GiB.
        DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD done = 0;
        // A short write counts as failure, as on a full disk.
        written = WriteFile(file.Get(), bytes, chunk, &done, nullptr) && done == chunk;
        bytes += done;
        left -= done;
    }
    // Flushed before the rename, so that the target's name does not come to stand for data that is
    // not yet on disk.
    written = written && FlushFileBuffers(file.Get());
    // Saved now because closing the handle may change the last error.
    const DWORD writeError = GetLastError();
    // Must come before the rename and the deletions: the handle shares nothing, so either would
    // fail while it is open.
    file.Reset();
    if (!written) {
        error = "cannot write the file (" + ErrorText(writeError) + ")";
        DeleteFileW(temporary.c_str());
        return false;
    }
    // Write-through makes the call return only once the move is on disk. A failure leaves the old
    // file in place, and only the temporary is removed.
    if (!MoveFileExW(temporary.c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = "cannot replace the file (" + ErrorText(GetLastError()) + ")";
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

std::string VMoveAside(const std::string& path, const std::string& label, std::string& error) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_s(&utc, &now);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path + "." + label + "-" + stamp;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        // The stamp counts whole seconds, so two moves within one second want the same name; the
        // second gets "-2", and so on up to "-100".
        const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        // Without MOVEFILE_REPLACE_EXISTING nothing is replaced.
        if (MoveFileExW(Wide(path).c_str(), Wide(aside).c_str(), 0)) return aside;
        const DWORD code = GetLastError();
        // Only a taken name is worth another try; other failures, such as a missing source, would
        // repeat.
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) continue;
        error = "cannot move " + path + " aside: " + ErrorText(code);
        return {};
    }
    error = "cannot move " + path + " aside: too many copies named " + base;
    return {};
}

// CreateFileW reports failure with INVALID_HANDLE_VALUE, not with 0, so file_ may be given only a
// handle already checked, as Acquire does.
std::intptr_t VExclusiveLock::LockFileTraits::Invalid() { return 0; }
void VExclusiveLock::LockFileTraits::Release(std::intptr_t file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

VExclusiveLock::~VExclusiveLock() { Release(); }

bool VExclusiveLock::Acquire(const std::string& path, std::string& error, const std::function<void()>& waiting) {
    // The old lock goes first, even for the same path: locks belong to a handle, so a second
    // handle would wait for the first without end. A failed Acquire therefore leaves nothing
    // locked.
    Release();
    SECURITY_ATTRIBUTES* security = PrivateSecurity();
    // Sharing for reading and writing lets a second process open the file and wait at the lock
    // instead of failing here. The reparse flag opens a link itself rather than its target, and
    // the access list applies only when the file is created.
    VKernelHandle file(CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   security, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
    if (!file) {
        error = "cannot open the lock file " + path + ": " + ErrorText(GetLastError());
        return false;
    }
    if (GetFileType(file.Get()) != FILE_TYPE_DISK) {
        error = "the lock file " + path + " is not a regular file";
        return false;
    }
    // Offset zero with the largest length covers the whole file, and a range may reach past the
    // end, so an empty lock file works.
    OVERLAPPED whole{};
    if (LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        // Detach hands the handle over; if the local holder closed it on return, the lock would be
        // lost.
        file_.Reset(reinterpret_cast<std::intptr_t>(file.Detach()));
        return true;
    }
    // waiting is called only when another holder is the cause. After any other error the call
    // below is tried all the same and reports its own failure.
    if (GetLastError() == ERROR_LOCK_VIOLATION && waiting) waiting();
    whole = OVERLAPPED{};
    // Without the fail-immediately flag, and on a handle not opened for overlapped use, this
    // blocks until the lock is granted.
    if (!LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        error = "cannot lock " + path + ": " + ErrorText(GetLastError());
        return false;
    }
    file_.Reset(reinterpret_cast<std::intptr_t>(file.Detach()));
    return true;
}

void VExclusiveLock::Release() { file_.Reset(); }

}  // namespace Marigold::PrivateFiles
