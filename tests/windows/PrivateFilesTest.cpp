// Windows only.
// The user's private files on Windows, as the module uses them (its key file: made whole,
// never replaced, under the roaming application data) and as the reference host does (its
// store: files replaced whole, read back with their checks, moved aside, and its lock).
#include <aclapi.h>
#include <gmock/gmock.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "FTP/host/VPrivateFiles.h"
#include "FTP/host/windows/VPrivateSecurity.h"
#include "support/integration/VFtpTestServer.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using namespace PrivateFiles;

// The Windows calls below that turn a SID or a descriptor into text allocate the string
// themselves, and the caller has to free it with LocalFree. As a unique_ptr's deleter this is done
// on every way out.
struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

// In C++20 u8string returns char8_t units, which do not convert to std::string. They are copied
// one by one, which keeps the UTF-8 bytes as they are.
std::string Utf8Path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Reads the user's SID from the process token and returns it in its text form, for comparison with
// the SID in an access list.
std::wstring CurrentUserSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // Called without a buffer, this fails by design and only reports the size needed, so its
    // result is not checked.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    // The token can be closed already, because the user's data has been copied into buffer. The
    // SID pointer leads into that same buffer, which must therefore live until the conversion is
    // done.
    CloseHandle(token);
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
    // The return value is built as a wstring copy before owned frees the original text.
    const std::unique_ptr<void, LocalFreer> owned(text);
    return text;
}

// A security descriptor's access list, in SDDL.
std::wstring AccessList(PSECURITY_DESCRIPTOR descriptor) {
    LPWSTR text = nullptr;
    // Only the access list is asked for, so the owner and group, if the descriptor has them, do
    // not appear in the text.
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    // If the conversion fails, text stays null: unique_ptr does not call its deleter for null, and
    // the function returns an empty string.
    const std::unique_ptr<void, LocalFreer> owned(text);
    return text != nullptr ? std::wstring(text) : std::wstring();
}

// What the platform layer hands CreateDirectoryW and CreateFileW for a private directory or
// file: a protected list (nothing inherited) with one entry, full access for the user, which
// what is made inside a directory inherits. (Wine keeps no access list on a file of the Linux
// side, so the list is checked where it is made.)
TEST(PrivateFilesTest, SecurityLetsTheUserAloneIn) {
    SECURITY_ATTRIBUTES* attributes = VOwnerOnly();
    ASSERT_NE(attributes, nullptr);
    EXPECT_FALSE(attributes->bInheritHandle);
    // Read piece by piece: D: opens the access list, P protects it from inheritance, A allows,
    // OICI passes the entry on to files and directories inside, and FA is full file access. The
    // user's SID closes the one entry.
    EXPECT_EQ(AccessList(attributes->lpSecurityDescriptor), L"D:P(A;OICI;FA;;;" + CurrentUserSid() + L")");
}

TEST(PrivateFilesTest, DirectoriesAndFileLetTheUserAloneIn) {
    const VScratchDirectory scratch("ftp-private");
    // Neither level below the scratch directory exists yet, so the call has to create both config
    // and the directory inside it.
    const fs::path directory = scratch.Path() / "config" / "ftp-postencode";
    const fs::path file = directory / "passphrase";
    std::string problem;
    ASSERT_TRUE(VCreatePrivateDirectories(Utf8Path(directory), problem)) << problem;
    // The text is 37 bytes long with its newline, which fits the limit of 64 used for reading it
    // back and exceeds the limit of 8 used for the refusal.
    ASSERT_EQ(VCreatePrivateFile(Utf8Path(directory), "passphrase", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n", problem),
              VFileResult::Done)
        << problem;
    EXPECT_EQ(VCreatePrivateFile(Utf8Path(directory), "passphrase", "another\n", problem), VFileResult::Exists)
        << "a file that is there is never replaced";

    std::string text;
    // Also shows that the refused second creation left the first text in place.
    ASSERT_EQ(VReadPrivateFile(Utf8Path(directory), "passphrase", 64, text, problem), VFileResult::Done) << problem;
    EXPECT_EQ(text, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n");
    EXPECT_EQ(VReadPrivateFile(Utf8Path(directory), "passphrase", 8, text, problem), VFileResult::Failed)
        << "a file beyond the limit is not read";
    EXPECT_EQ(VReadPrivateFile(Utf8Path(directory), "missing", 64, text, problem), VFileResult::Missing);
    // Here the name "config" stands for the directory created above, so the path exists but is not
    // a file. The result differs from that of a missing file.
    EXPECT_EQ(VReadPrivateFile(Utf8Path(scratch.Path()), "config", 64, text, problem), VFileResult::Unsafe)
        << "a directory in the file's place is not read";

    std::size_t besideTheFile = 0;
    // The comparison adds 1 for each entry other than the file itself, so the sum is the number of
    // strangers.
    for (const auto& entry : fs::directory_iterator(directory)) besideTheFile += entry.path() != file;
    EXPECT_EQ(besideTheFile, 0u) << "no temporary file is left beside the file";
}

// Sorted, because a directory iterator gives its entries in no particular order.
std::vector<std::string> Names(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(Utf8Path(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PrivateFilesTest, TheStoresFilesAreReplacedWholeReadBackAndMovedAside) {
    const VScratchDirectory scratch("ftp-store");
    const fs::path store = scratch.Path() / "config" / "postencode-host" / "store";
    const fs::path block = store / "46747020.block";
    std::string error;
    ASSERT_TRUE(VMakePrivateDirectories(Utf8Path(store), error)) << error;
    // A second call on the same path has to succeed, so a caller need not check first whether the
    // directory is there.
    EXPECT_TRUE(VMakePrivateDirectories(Utf8Path(store), error)) << "already there: " << error;
    ASSERT_TRUE(VWriteFileAtomically(Utf8Path(block), "first", 5, error)) << error;
    // The second write goes over an existing file, unlike VCreatePrivateFile, which refuses one.
    // The cases below must then read "second" with nothing left of "first".
    ASSERT_TRUE(VWriteFileAtomically(Utf8Path(block), "second", 6, error)) << error;
    EXPECT_EQ(VDirectoryTrustProblem(Utf8Path(store)), "");
    EXPECT_EQ(VFileTrustProblem(Utf8Path(block)), "");

    // The file holds the 6 bytes of "second": a limit of 64 lets it through, and a limit of 4
    // makes it unreadable, with the limit named in the reason.
    const struct {
        const char* name;
        std::size_t limit;
        VReadStatus status;
        const char* reason;
    } cases[] = {
        {"46747020.block", 64, VReadStatus::Read, ""},
        {"46747020.block", 4, VReadStatus::Unreadable, "is larger than 4 bytes"},
        {"missing.block", 64, VReadStatus::Absent, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes;
        std::string reason;
        EXPECT_EQ(VReadFile(Utf8Path(store / c.name), {.limit = c.limit, .followLinks = false, .requirePrivate = true},
                            bytes, reason),
                  c.status);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // A read that does not succeed must leave no bytes behind, not even the part that fits the
        // limit.
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.status == VReadStatus::Read ? "second" : "");
    }
    std::vector<std::uint8_t> bytes;
    std::string reason;
    // With default options, a directory is still not read as a file, and the reason says what was
    // found.
    EXPECT_EQ(VReadFile(Utf8Path(store.parent_path()), {}, bytes, reason), VReadStatus::Unreadable);
    EXPECT_NE(reason.find("directory"), std::string::npos) << reason;
    EXPECT_EQ(Names(store), std::vector<std::string>{"46747020.block"}) << "no temporary is left beside the file";

    const std::string aside = VMoveAside(Utf8Path(block), "damaged", error);
    ASSERT_NE(aside, "") << error;
    // rfind with position 0 can match only at the start, which makes it a prefix test. What
    // follows ".damaged-" is left open.
    EXPECT_EQ(aside.rfind(Utf8Path(block) + ".damaged-", 0), 0u) << aside;
    EXPECT_FALSE(fs::exists(block));

    VExclusiveLock lock;
    // The lock file lies beside the store directory, not among the block files.
    const std::string lockPath = Utf8Path(store.parent_path() / "store.lock");
    ASSERT_EQ(lock.Acquire(lockPath, std::chrono::seconds(5), error), VLockResult::Locked) << error;
    // Held, a second holder waits no longer than it is told, and hears of the wait once.
    VExclusiveLock other;
    int waits = 0;
    // Both locks belong to the same process and thread, so the lock excludes by object and not
    // merely by process. The wait of 200 milliseconds ends in TimedOut, a result of its own.
    EXPECT_EQ(other.Acquire(lockPath, std::chrono::milliseconds(200), error, [&](const std::string&) { ++waits; }),
              VLockResult::TimedOut);
    EXPECT_EQ(waits, 1);
    lock.Release();
    // A released lock object can be used again.
    EXPECT_EQ(lock.Acquire(lockPath, std::chrono::seconds(5), error), VLockResult::Locked) << "free again: " << error;
}

TEST(PrivateFilesTest, ConfigurationDirectoryIsTheRoamingApplicationData) {
    wchar_t appData[MAX_PATH] = {};
    // A return of 0 means that the variable could not be read, and then there would be nothing to
    // compare with.
    ASSERT_NE(GetEnvironmentVariableW(L"APPDATA", appData, MAX_PATH), 0u);
    std::string directory;
    std::string problem;
    ASSERT_TRUE(VUserConfigDirectory(directory, problem)) << problem;
    // One side is UTF-8 and the other wide text, so both are turned into paths before they are
    // compared.
    EXPECT_EQ(fs::u8path(directory), fs::path(appData));
}

}  // namespace
}  // namespace Marigold::Testing
