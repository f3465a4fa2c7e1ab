// Windows only. The user's private files on Windows: the roaming application data folder
// (%APPDATA%), trust judged by the owner and the access list, directories and files made
// with an access list that lets the user alone in, whole files written under a temporary
// name and then moved to their own, BCryptGenRandom, LockFileEx. Paths are UTF-8 here.
#include <windows.h>
#include <bcrypt.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include "../StringUtils.h"
#include "../VPrivateFiles.h"
#include "../VPrivateFilesPlatform.h"
#include "VHandles.h"
#include "VPrivateSecurity.h"

namespace Marigold::PrivateFiles {

namespace {

static_assert(sizeof(wchar_t) == sizeof(VUnit), "a wide character is one UTF-16 unit on Windows");

// UTF-8 to UTF-16 and back, through the host's conversion, which refuses ill-formed input:
// empty then (or for empty input), which no call of the system takes for a path.
std::wstring Wide(const std::string& utf8) {
    UTF16String units;
    if (!StringUtils::VUTF8ToUTF16(utf8, units)) return {};
    return std::wstring(reinterpret_cast<const wchar_t*>(units.c_str()), units.length());
}

bool ToUtf8(const std::wstring& wide, std::string& out) {
    out.clear();
    return StringUtils::VUTF16ToUTF8(UTF16String(reinterpret_cast<const VUnit*>(wide.c_str()), wide.size()), out);
}

std::string Utf8(const std::wstring& wide) {
    std::string utf8;
    return ToUtf8(wide, utf8) ? utf8 : std::string();
}

std::string LastErrorText() { return VErrorText(static_cast<int>(GetLastError())); }

// The current user's token information (a TOKEN_USER), empty when it cannot be read.
std::vector<unsigned char> UserToken() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    const VKernelHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

PSID UserSid() {
    static const std::vector<unsigned char> token = UserToken();
    return token.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(token.data())->User.Sid;
}

// The accounts that may own and use a private file besides the user: the system, the
// administrators, and the owner-rights entry that stands for whoever owns it.
bool Trusted(PSID sid) {
    return VIsCurrentUser(sid) || IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

// A protected access list (nothing inherited from the parent) with one entry: full access
// for the user, inherited by what is made inside a directory.
class VOwnerOnlySecurity {
public:
    VOwnerOnlySecurity() {
        std::wstring sddl;
        {
            VLocalText sid;
            if (UserSid() == nullptr || !ConvertSidToStringSidW(UserSid(), sid.Put())) return;
            sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid.Get() + L")";
        }
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor_.Put(),
                                                                  nullptr)) {
            descriptor_.Detach();
            return;
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_.Get();
        attributes_.bInheritHandle = FALSE;
    }
    VOwnerOnlySecurity(const VOwnerOnlySecurity&) = delete;
    VOwnerOnlySecurity& operator=(const VOwnerOnlySecurity&) = delete;
    SECURITY_ATTRIBUTES* Get() { return descriptor_ ? &attributes_ : nullptr; }

private:
    VLocalMemory descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

// The roaming application data folder's identifier (FOLDERID_RoamingAppData), held here
// rather than taken from the system's uuid library: the host's DLLs export every symbol
// they hold, and the one member of that library that holds it would bring them every
// known folder's identifier to export as well.
constexpr KNOWNFOLDERID kRoamingAppData = {
    0x3eb685db, 0x65f9, 0x4cf6, {0xa0, 0x3a, 0xe3, 0xef, 0x65, 0x72, 0x9f, 0x3d}};

constexpr char kNoIdentity[] = "the user's identity cannot be read, so nothing private can be made";

// Why someone other than the user could have written the file or directory, or (others may
// do Nothing) could open it: another account owns it, or its access list lets another
// account write, or in at all. The words that follow its name; empty when only the user,
// the system and the administrators may.
std::string Distrust(const std::wstring& path, VOthersMay others) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return "cannot be used: " + VErrorText(static_cast<int>(status));
    const VLocalMemory owned(descriptor);
    if (dacl == nullptr) return "may be changed by everyone (it has no access list)";
    if (owner != nullptr && !Trusted(owner)) return "is owned by another account";
    constexpr ACCESS_MASK kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE |
                                     GENERIC_WRITE | GENERIC_ALL | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
    const ACCESS_MASK forbidden = others == VOthersMay::Read ? kWriting : ~ACCESS_MASK{0};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        if (static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & forbidden) != 0 && !Trusted(reinterpret_cast<PSID>(&allowed->SidStart)))
            return others == VOthersMay::Read ? "may be written by another account (its access list lets others write)"
                                              : "another account may open it (its access list lets others in)";
    }
    return {};
}

enum class VRead { Whole, TooLarge, Failed };

// Reads the opened file whole, never more than limit bytes: the size is checked again while
// reading, since the file may grow under the reader. Failed leaves the error to GetLastError.
VRead ReadWhole(HANDLE file, std::size_t limit, std::vector<std::uint8_t>& bytes) {
    bytes.assign(limit + 1, 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD got = 0;
        if (!ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got, nullptr)) {
            bytes.clear();
            return VRead::Failed;
        }
        if (got == 0) break;
        done += got;
    }
    if (done > limit) {
        bytes.clear();
        return VRead::TooLarge;
    }
    bytes.resize(done);
    return VRead::Whole;
}

bool IsAbsent(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Hexadecimal digits for a temporary's name: they need only make a name no other writer
// takes, and a taken one is refused (CREATE_NEW), so a failed random source falls back to
// the process, the time and a count.
std::wstring RandomDigits() {
    unsigned char bytes[8];
    try {
        VRandomBytes(bytes, sizeof bytes);
    } catch (const std::system_error&) {
        static unsigned long calls = 0;
        unsigned long long seed = (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ GetTickCount64() ^
                                  (++calls * 0x9E3779B97F4A7C15ull);
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(seed >> 56);
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    std::wstring digits;
    for (const unsigned char byte : bytes) {
        digits += L"0123456789abcdef"[byte >> 4];
        digits += L"0123456789abcdef"[byte & 0x0F];
    }
    return digits;
}

// How a write meets a name that is taken: the key file is created once and then never
// replaced (Keep); the store's files are replaced as a whole (Replace).
enum class VIfTaken { Keep, Replace };

// Where a whole-file write stopped: the step and its error, and the temporary it made.
struct VWriteFailure {
    enum class Step { None, Write, Temporary, Name } step = Step::None;
    DWORD error = 0;
    std::wstring temporary;
};

// Writes the bytes whole and flushed into a private temporary beside the target
// ("<name>.tmp-<pid>-<digits>"), then moves it to the target's name: Keep only where the
// name is free (of two creators the first wins: Exists for the other), Replace over the file.
VFileResult WriteWhole(const std::wstring& target, const void* data, std::size_t size, VIfTaken ifTaken,
                       VWriteFailure& failure) {
    const auto fail = [&](VWriteFailure::Step step, DWORD error) {
        failure.step = step;
        failure.error = error;
        return VFileResult::Failed;
    };
    SECURITY_ATTRIBUTES* security = VOwnerOnly();
    std::wstring temporary;
    VKernelHandle file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + RandomDigits();
        file.Reset(
            CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    failure.temporary = temporary;
    if (!file) return fail(VWriteFailure::Step::Temporary, GetLastError());
    const auto* bytes = static_cast<const char*>(data);
    std::size_t left = size;
    bool written = true;
    while (written && left > 0) {
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD done = 0;
        written = WriteFile(file.Get(), bytes, chunk, &done, nullptr) && done == chunk;
        bytes += done;
        left -= done;
    }
    written = written && FlushFileBuffers(file.Get());
    const DWORD writeError = GetLastError();
    file.Reset();
    if (!written) {
        DeleteFileW(temporary.c_str());
        return fail(VWriteFailure::Step::Write, writeError);
    }
    const DWORD replace = ifTaken == VIfTaken::Replace ? MOVEFILE_REPLACE_EXISTING : 0;
    if (MoveFileExW(temporary.c_str(), target.c_str(), replace | MOVEFILE_WRITE_THROUGH)) return VFileResult::Done;
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    if (ifTaken == VIfTaken::Keep && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
        return VFileResult::Exists;
    return fail(VWriteFailure::Step::Name, error);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Makes the path's directories from the top down (a drive or a share is there already),
// each new one private to the user; a component that is there, or that may not be made
// (a folder of the system above the user's), is passed. False with the component and its
// error when one cannot be made, and with an empty component when the path is no
// directory at the end.
bool MakeDirectories(const std::string& path, SECURITY_ATTRIBUTES* security, std::string& component, DWORD& error) {
    for (std::size_t at = 0; at <= path.size(); ++at) {
        if (at != path.size() && !IsSeparator(path[at])) continue;
        const std::string part = path.substr(0, at);
        if (part.empty() || part.back() == ':' || IsSeparator(part.back())) continue;
        if (!CreateDirectoryW(Wide(part).c_str(), security) && GetLastError() != ERROR_ALREADY_EXISTS &&
            GetLastError() != ERROR_ACCESS_DENIED) {
            component = part;
            error = GetLastError();
            return false;
        }
    }
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        component.clear();
        error = ERROR_ALREADY_EXISTS;
        return false;
    }
    return true;
}

// The key file's words: the path first.
std::string Problem(const std::string& path, const std::string& what) { return path + ": " + what; }

// The key file's directory and file as wide strings; false, with the problem said, when
// either is not a valid path.
bool WideFilePaths(const std::string& directory, const std::string& name, std::wstring& folder, std::wstring& file,
                   std::string& problem) {
    folder = Wide(directory);
    file = Wide(directory + "\\" + name);
    if (!folder.empty() && !file.empty()) return true;
    problem = directory + ": not a valid path";
    return false;
}

}  // namespace

SECURITY_ATTRIBUTES* VOwnerOnly() {
    static VOwnerOnlySecurity security;
    return security.Get();
}

bool VIsCurrentUser(PSID sid) {
    const PSID user = UserSid();
    return user != nullptr && sid != nullptr && IsValidSid(sid) && EqualSid(user, sid);
}

std::optional<std::string> VGetEnvironment(const char* name) {
    const std::wstring wideName = Wide(name);
    if (wideName.empty()) return std::nullopt;
    const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (needed == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), needed);
    if (length == 0 || length >= needed) return std::nullopt;
    value.resize(length);
    std::string utf8;
    if (!ToUtf8(value, utf8)) return std::nullopt;
    return utf8;
}

bool VUserConfigDirectory(std::string& directory, std::string& error) {
    PWSTR folder = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(kRoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder))) {
        const bool converted = ToUtf8(folder, directory);
        CoTaskMemFree(folder);
        if (converted && !directory.empty()) return true;
    } else if (folder != nullptr) {
        CoTaskMemFree(folder);
    }
    if (auto appData = VGetEnvironment("APPDATA"); appData && !appData->empty()) {
        directory = *appData;
        return true;
    }
    directory.clear();
    error = "no configuration directory: the roaming application data folder is not known (APPDATA is not set)";
    return false;
}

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
    VLocalText text;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(text.Put()), 0, nullptr);
    std::wstring wide = length != 0 && text ? std::wstring(text.Get(), length) : std::wstring();
    text.Reset();
    while (!wide.empty() &&
           (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.' || wide.back() == L' '))
        wide.pop_back();
    std::string utf8;
    if (wide.empty() || !ToUtf8(wide, utf8)) return "error " + std::to_string(error);
    return utf8;
}

VReadStatus VReadFile(const std::string& path, const VReadOptions& options, std::vector<std::uint8_t>& bytes,
                      std::string& reason) {
    bytes.clear();
    const std::wstring wide = Wide(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (IsAbsent(error)) return VReadStatus::Absent;
        reason = VErrorText(static_cast<int>(error));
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
        reason = Distrust(wide, VOthersMay::Read);
        if (!reason.empty()) return VReadStatus::Untrusted;
    }
    const VKernelHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        if (IsAbsent(error)) return VReadStatus::Absent;
        reason = VErrorText(static_cast<int>(error));
        return VReadStatus::Unreadable;
    }
    if (GetFileType(file.Get()) != FILE_TYPE_DISK) {
        reason = "is a device, not a file";
        return VReadStatus::Unreadable;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size)) {
        reason = LastErrorText();
        return VReadStatus::Unreadable;
    }
    const std::string tooLarge = "is larger than " + std::to_string(options.limit) + " bytes";
    if (static_cast<std::uintmax_t>(size.QuadPart) > options.limit) {
        reason = tooLarge;
        return VReadStatus::Unreadable;
    }
    switch (ReadWhole(file.Get(), options.limit, bytes)) {
    case VRead::Whole:
        return VReadStatus::Read;
    case VRead::TooLarge:
        reason = tooLarge;
        return VReadStatus::Unreadable;
    case VRead::Failed:
        reason = LastErrorText();
        return VReadStatus::Unreadable;
    }
    return VReadStatus::Unreadable;
}

namespace {

// The attributes of what is at the path, for the two trust checks below. False when there
// is nothing to check: nothing is there (problem stays empty), or it cannot be looked at
// (problem says why).
bool ExistingAttributes(const std::wstring& path, DWORD& attributes, std::string& problem) {
    attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD error = GetLastError();
    if (!IsAbsent(error)) problem = "cannot be used: " + VErrorText(static_cast<int>(error));
    return false;
}

}  // namespace

std::string VDirectoryTrustProblem(const std::string& path) {
    const std::wstring wide = Wide(path);
    DWORD attributes = 0;
    std::string problem;
    if (!ExistingAttributes(wide, attributes, problem)) return problem;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return "is not a directory";
    return Distrust(wide, VOthersMay::Read);
}

std::string VFileTrustProblem(const std::string& path) {
    const std::wstring wide = Wide(path);
    DWORD attributes = 0;
    std::string problem;
    if (!ExistingAttributes(wide, attributes, problem)) return problem;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {};
    return Distrust(wide, VOthersMay::Read);
}

bool VMakePrivateDirectories(const std::string& path, std::string& error) {
    SECURITY_ATTRIBUTES* security = VOwnerOnly();
    if (security == nullptr) {
        error = kNoIdentity;
        return false;
    }
    std::string component;
    DWORD code = 0;
    if (MakeDirectories(path, security, component, code)) return true;
    error = component.empty() ? path + " is not a directory"
                              : "cannot create " + component + ": " + VErrorText(static_cast<int>(code));
    return false;
}

bool VWriteFileAtomically(const std::string& path, const void* data, std::size_t size, std::string& error) {
    if (VOwnerOnly() == nullptr) {
        error = kNoIdentity;
        return false;
    }
    VWriteFailure failure;
    if (WriteWhole(Wide(path), data, size, VIfTaken::Replace, failure) == VFileResult::Done) return true;
    switch (failure.step) {
    case VWriteFailure::Step::Temporary:
        error = "cannot create a file beside " + path + ": " + VErrorText(static_cast<int>(failure.error));
        break;
    case VWriteFailure::Step::Name:
        error = "cannot replace the file (" + VErrorText(static_cast<int>(failure.error)) + ")";
        break;
    case VWriteFailure::Step::None:
    case VWriteFailure::Step::Write:
        error = "cannot write the file (" + VErrorText(static_cast<int>(failure.error)) + ")";
        break;
    }
    return false;
}

std::tm Platform::UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_s(&utc, &now);
    return utc;
}

// Without MOVEFILE_REPLACE_EXISTING nothing is replaced; the file keeps its access list.
bool Platform::MoveWithoutReplacing(const std::string& from, const std::string& to, bool& taken, std::string& reason) {
    if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), 0)) return true;
    const DWORD code = GetLastError();
    taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
    reason = VErrorText(static_cast<int>(code));
    return false;
}

std::intptr_t VExclusiveLock::LockFileTraits::Invalid() { return 0; }
void VExclusiveLock::LockFileTraits::Release(std::intptr_t file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

VExclusiveLock::~VExclusiveLock() { Release(); }

VLockResult VExclusiveLock::Acquire(const std::string& path, std::chrono::milliseconds limit, std::string& error,
                                    const std::function<void(const std::string& holder)>& waiting) {
    Release();
    VKernelHandle file(CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   VOwnerOnly(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
    if (!file) {
        error = "cannot open the lock file " + path + ": " + LastErrorText();
        return VLockResult::Failed;
    }
    if (GetFileType(file.Get()) != FILE_TYPE_DISK) {
        error = "the lock file " + path + " is not a regular file";
        return VLockResult::Failed;
    }
    // Tried again and again until the limit, rather than waited for: a holder that never
    // lets go must not keep us waiting without end. Windows does not tell who holds it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (bool first = true;; first = false) {
        OVERLAPPED whole{};
        if (LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                       &whole)) {
            file_.Reset(reinterpret_cast<std::intptr_t>(file.Detach()));
            return VLockResult::Locked;
        }
        const DWORD failure = GetLastError();
        if (failure != ERROR_LOCK_VIOLATION && failure != ERROR_IO_PENDING) {
            error = "cannot lock " + path + ": " + VErrorText(static_cast<int>(failure));
            return VLockResult::Failed;
        }
        if (first && waiting) waiting(std::string());
        if (std::chrono::steady_clock::now() >= deadline) {
            error = "another process";
            return VLockResult::TimedOut;
        }
        Sleep(50);
    }
}

void VExclusiveLock::Release() { file_.Reset(); }

VFileResult VReadPrivateFile(const std::string& directory, const std::string& name, std::size_t limit,
                             std::string& text, std::string& problem) {
    text.clear();
    std::wstring folder;
    std::wstring file;
    if (!WideFilePaths(directory, name, folder, file, problem)) return VFileResult::Failed;
    const std::string path = Utf8(file);
    // No link, no directory, nothing but a file of the user's, in a directory of the user's.
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (IsAbsent(code)) return VFileResult::Missing;
        problem = Problem(path, VErrorText(static_cast<int>(code)));
        return VFileResult::Failed;
    }
    if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        problem = Problem(path, "is not a regular file");
        return VFileResult::Unsafe;
    }
    if (std::string distrust = Distrust(folder, VOthersMay::Read); !distrust.empty()) {
        problem = Problem(directory, distrust);
        return VFileResult::Unsafe;
    }
    if (std::string distrust = Distrust(file, VOthersMay::Nothing); !distrust.empty()) {
        problem = Problem(path, distrust);
        return VFileResult::Unsafe;
    }

    VKernelHandle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        const DWORD code = GetLastError();
        if (IsAbsent(code)) return VFileResult::Missing;
        problem = Problem(path, VErrorText(static_cast<int>(code)));
        return VFileResult::Failed;
    }
    if (GetFileType(handle.Get()) != FILE_TYPE_DISK) {
        problem = Problem(path, "is not a regular file");
        return VFileResult::Unsafe;
    }
    std::vector<std::uint8_t> bytes;
    switch (ReadWhole(handle.Get(), limit, bytes)) {
    case VRead::Whole:
        text.assign(bytes.begin(), bytes.end());
        return VFileResult::Done;
    case VRead::TooLarge:
        problem = Problem(path, "is larger than " + std::to_string(limit) + " bytes");
        return VFileResult::Failed;
    case VRead::Failed:
        problem = Problem(path, LastErrorText());
        return VFileResult::Failed;
    }
    return VFileResult::Failed;
}

bool VCreatePrivateDirectories(const std::string& path, std::string& problem) {
    if (Wide(path).empty()) {
        problem = path + ": not a valid path";
        return false;
    }
    SECURITY_ATTRIBUTES* security = VOwnerOnly();
    if (security == nullptr) {
        problem = kNoIdentity;
        return false;
    }
    std::string component;
    DWORD error = 0;
    if (MakeDirectories(path, security, component, error)) return true;
    problem = Problem(component.empty() ? path : component, VErrorText(static_cast<int>(error)));
    return false;
}

VFileResult VCreatePrivateFile(const std::string& directory, const std::string& name, std::string_view content,
                               std::string& problem) {
    std::wstring folder;
    std::wstring file;
    if (!WideFilePaths(directory, name, folder, file, problem)) return VFileResult::Failed;
    if (std::string distrust = Distrust(folder, VOthersMay::Read); !distrust.empty()) {
        problem = Problem(directory, distrust);
        return VFileResult::Unsafe;
    }
    if (VOwnerOnly() == nullptr) {
        problem = kNoIdentity;
        return VFileResult::Failed;
    }
    VWriteFailure failure;
    const VFileResult written = WriteWhole(file, content.data(), content.size(), VIfTaken::Keep, failure);
    if (written == VFileResult::Failed)
        problem =
            Problem(Utf8(failure.step == VWriteFailure::Step::Temporary || failure.step == VWriteFailure::Step::Write
                             ? failure.temporary
                             : file),
                    VErrorText(static_cast<int>(failure.error)));
    return written;
}

}  // namespace Marigold::PrivateFiles
