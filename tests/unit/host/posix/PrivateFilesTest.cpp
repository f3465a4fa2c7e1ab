// POSIX only.
// The user's private files as the module uses them (its key file: a name in a private
// directory, created once and never replaced, trusted only when no other account may use
// it) and as the reference host does (its store, presets and lock: any path, replaced
// whole, trusted when no other account may write it): where the configuration directory
// is, which files are trusted and read, how directories are made, how a file is written
// whole, and what writers that were killed leave.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "FTP/host/VPrivateFiles.h"
#include "support/FileBytes.h"
#include "support/OtherUser.h"
#include "support/RefuseUnnamedFiles.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchDirectory.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using namespace PrivateFiles;
using namespace std::chrono_literals;

void WritePrivate(const fs::path& path, const std::string& text, unsigned mode = 0600) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Runs step on a thread of its own and waits for it, generously bounded: a step that
// hangs fails the test instead of the whole run (the thread is left behind).
template <class Step>
auto WithinBound(Step step) -> std::optional<decltype(step())> {
    auto task = std::make_shared<std::packaged_task<decltype(step())()>>(step);
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(120s) != std::future_status::ready) return std::nullopt;
    return result.get();
}

std::string ReadAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A process id that no process has now: a child that has been waited for.
pid_t GonePid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

std::string ModeName(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

TEST(UserConfigDirectoryTest, XdgThenHomeThenTheAccount) {
    // The account's home, as the password database has it.
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    const std::string account = std::string(entry->pw_dir) + "/.config";
    ASSERT_EQ(account.front(), '/');

    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    };
    const Case cases[] = {
        {"/xdg/config", "/home/u", "/xdg/config"},
        {"relative/config", "/home/u", "/home/u/.config"},
        {"", "/home/u", "/home/u/.config"},
        {std::nullopt, "/home/u", "/home/u/.config"},
        {std::nullopt, "", account},               // not "/.config"
        {std::nullopt, "relative/home", account},  // not under the working directory
        {"relative", std::nullopt, account},
        {"/x/config", "/x/home", "/x/config"},
        {"relative/config", "/x/home", "/x/home/.config"},
        {"", "/x/home", "/x/home/.config"},
        {std::nullopt, "/x/home", "/x/home/.config"},
        {std::nullopt, "", account},
        {std::nullopt, std::nullopt, account},
        {"relative", "relative/home", account},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)"));
        const ScopedEnvironment xdg("XDG_CONFIG_HOME", c.xdg);
        const ScopedEnvironment home("HOME", c.home);
        std::string directory, problem;
        ASSERT_TRUE(VUserConfigDirectory(directory, problem)) << problem;
        EXPECT_EQ(directory, c.expected);
    }
}

// An account that the password database does not know, without HOME or XDG_CONFIG_HOME,
// has no configuration directory, and says so.
TEST(UserConfigDirectoryTest, NoneFoundIsAClearError) {
    if (IsChildRole()) {
        std::string directory, problem;
        const bool found = VUserConfigDirectory(directory, problem);
        std::printf("CHILD found=%d directory=%s problem=%s\n", found, directory.c_str(), problem.c_str());
        return;
    }
    if (const std::string why = CannotRunAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
    const ScratchDirectory scratch;
    constexpr unsigned kUnknownUid = 4242;  // no entry in the password database
    const ChildRun run = RunTestAsOtherUser(scratch.Path().string(), {"ASAN_OPTIONS=detect_leaks=0"}, kUnknownUid);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("CHILD found=0 directory= problem=no configuration directory"), std::string::npos)
        << run.out;
}

class PrivateFileTest : public testing::Test {
protected:
    void SetUp() override {
        directory_ = scratch_.Path() / "keys";
        fs::create_directory(directory_);
        ::chmod(directory_.c_str(), 0700);
    }

    VFileResult Read(std::string& text, std::string& problem, std::size_t limit = 256) {
        auto result = WithinBound([&] {
            std::string t, p;
            const VFileResult r = VReadPrivateFile(directory_.string(), "passphrase", limit, t, p);
            return std::make_tuple(r, t, p);
        });
        if (!result) {
            ADD_FAILURE() << "reading did not end";
            return VFileResult::Failed;
        }
        text = std::get<1>(*result);
        problem = std::get<2>(*result);
        return std::get<0>(*result);
    }

    ScratchDirectory scratch_;
    fs::path directory_;
};

// Each file that is not the user's private regular file is refused, promptly and without
// a byte of it read; the reason names the path.
TEST_F(PrivateFileTest, OnlyAPrivateRegularFileIsRead) {
    const fs::path file = directory_ / "passphrase";
    const fs::path outside = scratch_.Path() / "elsewhere";
    WritePrivate(outside, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n");

    struct Case {
        const char* name;
        std::function<void()> plant;
        VFileResult expected;
        const char* reason;
    };
    const Case cases[] = {
        {"the user's private file", [&] { WritePrivate(file, "key\n"); }, VFileResult::Done, ""},
        {"no file", [] {}, VFileResult::Missing, ""},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, VFileResult::Unsafe, "not a regular file"},
        {"a directory",
         [&] {
             fs::create_directory(file);
             ::chmod(file.c_str(), 0700);
         },
         VFileResult::Unsafe, "not a regular file"},
        {"a symbolic link to a private file", [&] { fs::create_symlink(outside, file); }, VFileResult::Unsafe,
         "symbolic link"},
        {"a symbolic link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, VFileResult::Unsafe,
         "symbolic link"},
        {"readable by others", [&] { WritePrivate(file, "key\n", 0644); }, VFileResult::Unsafe,
         "readable or writable by group or others (mode 0644)"},
        {"writable by the group", [&] { WritePrivate(file, "key\n", 0620); }, VFileResult::Unsafe,
         "readable or writable by group or others"},
        {"another user's",
         [&] {
             WritePrivate(file, "key\n");
             ASSERT_EQ(::chown(file.c_str(), 1234, 1234), 0);
         },
         VFileResult::Unsafe, "owned by another user (uid 1234)"},
        {"a sparse 1 GiB file",
         [&] {
             WritePrivate(file, "");
             fs::resize_file(file, 1ull << 30);
         },
         VFileResult::Failed, "larger than 256 bytes"},
        {"in a directory others may write",
         [&] {
             WritePrivate(file, "key\n");
             ::chmod(directory_.c_str(), 0777);
         },
         VFileResult::Unsafe, "writable by group or others (mode 0777)"},
        {"in another user's directory",
         [&] {
             WritePrivate(file, "key\n");
             ASSERT_EQ(::chown(directory_.c_str(), 1234, 1234), 0);
         },
         VFileResult::Unsafe, "owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        ::chmod(directory_.c_str(), 0700);
        ASSERT_EQ(::chown(directory_.c_str(), ::geteuid(), ::getegid()), 0);
        c.plant();
        std::string text, problem;
        EXPECT_EQ(Read(text, problem), c.expected);
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        if (c.expected == VFileResult::Done) {
            EXPECT_EQ(text, "key\n");
        } else {
            EXPECT_EQ(text, "");
            if (*c.reason) {
                EXPECT_EQ(problem.rfind(directory_.string(), 0), 0u) << "the path comes first: " << problem;
            }
        }
    }
    EXPECT_EQ(ReadFileBytes(outside), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n");

    // A FIFO in the directory's place is no directory, and opening it does not wait.
    fs::remove_all(directory_);
    ASSERT_EQ(::mkfifo(directory_.c_str(), 0700), 0);
    std::string text, problem;
    EXPECT_EQ(Read(text, problem), VFileResult::Failed);
    EXPECT_NE(problem.find("Not a directory"), std::string::npos) << problem;
}

// Directory creation visits each component once, so a path that cannot be made ends
// with its reason instead of trying again for ever.
TEST_F(PrivateFileTest, DirectoriesThatCannotBeMadeEndWithTheReason) {
    const fs::path dangling = scratch_.Path() / "home/.config";
    fs::create_directories(dangling.parent_path());
    fs::create_symlink(scratch_.Path() / "nowhere", dangling);
    const fs::path file = scratch_.Path() / "a-file";
    WritePrivate(file, "");

    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {(dangling / "ftp-postencode").string(), "a symbolic link to nothing"},
        {"/proc/self/ftp-postencode-test/config", "/proc/self/ftp-postencode-test"},
        {(file / "below").string(), "Not a directory"},
        {"relative/path", "not an absolute path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto problem = WithinBound([&] {
            std::string text;
            return VCreatePrivateDirectories(c.path, text) ? std::string("(made)") : text;
        });
        ASSERT_TRUE(problem) << "directory creation did not end";
        EXPECT_NE(problem->find(c.reason), std::string::npos) << *problem;
    }
    EXPECT_FALSE(fs::exists(scratch_.Path() / "nowhere"));

    const fs::path made = scratch_.Path() / "new/deeper//deepest";
    std::string problem;
    ASSERT_TRUE(VCreatePrivateDirectories(made.string(), problem)) << problem;
    for (const fs::path& level : {scratch_.Path() / "new", scratch_.Path() / "new/deeper", made}) {
        struct stat status {};
        ASSERT_EQ(::stat(level.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u) << level;
    }
    EXPECT_TRUE(VCreatePrivateDirectories(made.string(), problem)) << "already there";
}

// A writer killed while it writes leaves nothing where unnamed files can be made, and
// temporaries that killed writers left elsewhere are removed by the next writer, by their
// name pattern and age.
TEST_F(PrivateFileTest, KilledWritersLeaveNothingBehind) {
    const int probe = ::open(directory_.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (probe < 0) GTEST_SKIP() << "the scratch file system makes no unnamed files";
    ::close(probe);

    for (int round = 0; round < 20; ++round) {
        const fs::path folder = directory_ / std::to_string(round);
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        const std::string content(4096, 'k');
        const pid_t child = ::fork();
        if (child == 0) {
            for (int i = 0;; ++i) {
                std::string problem;
                VCreatePrivateFile(folder.string(), "k" + std::to_string(i), content, problem);
            }
        }
        ASSERT_GT(child, 0);
        // Killed at some point of its work, after a few files at least.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::distance(fs::directory_iterator(folder), {}) < 3 + round % 5 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name[0], 'k') << name;
            EXPECT_EQ(ReadFileBytes(entry.path()), content) << name << ": a file appears whole or not at all";
        }
    }
}

TEST_F(PrivateFileTest, StaleTemporariesOfOursAreRemoved) {
    auto plant = [&](const std::string& name, std::chrono::minutes age) {
        WritePrivate(directory_ / name, "partial");
        const auto then = std::chrono::system_clock::now() - age;
        const timespec times[2] = {{std::chrono::system_clock::to_time_t(then), 0},
                                   {std::chrono::system_clock::to_time_t(then), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (directory_ / name).c_str(), times, 0), 0);
    };
    plant(".passphrase.tmp-Ab3dEf6hIj9L", std::chrono::minutes(60));  // ours, stale
    plant(".passphrase.tmp-Zz0yXx1wVv2U", std::chrono::minutes(0));   // ours, being written
    plant(".passphrase.tmp-short", std::chrono::minutes(60));         // not our pattern
    plant(".other.tmp-Ab3dEf6hIj9L", std::chrono::minutes(60));       // another file's

    std::string problem;
    ASSERT_EQ(VCreatePrivateFile(directory_.string(), "passphrase", "key\n", problem), VFileResult::Done) << problem;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory_)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"passphrase", ".passphrase.tmp-Zz0yXx1wVv2U", ".passphrase.tmp-short",
                                            ".other.tmp-Ab3dEf6hIj9L"}));
    struct stat status {};
    ASSERT_EQ(::stat((directory_ / "passphrase").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFileBytes(directory_ / "passphrase"), "key\n");

    // An existing file is never replaced, and an unsafe directory is not written into.
    EXPECT_EQ(VCreatePrivateFile(directory_.string(), "passphrase", "other\n", problem), VFileResult::Exists);
    EXPECT_EQ(ReadFileBytes(directory_ / "passphrase"), "key\n");
    ::chmod(directory_.c_str(), 0770);
    EXPECT_EQ(VCreatePrivateFile(directory_.string(), "second", "x", problem), VFileResult::Unsafe);
    EXPECT_FALSE(fs::exists(directory_ / "second"));
}

// The one difference between the two uses: the key file admits no other account at all,
// the store's files admit other readers but no other writer. The same file, by its mode.
TEST_F(PrivateFileTest, TheKeyFileAdmitsNoOtherAccountTheStoreNoOtherWriter) {
    const fs::path file = directory_ / "passphrase";
    const struct {
        unsigned mode;
        bool keyFile;  // read as the key file
        bool store;    // read as a block of the store
    } cases[] = {
        {0600, true, true},   {0400, true, true},   {0640, false, true},  {0604, false, true},  {0644, false, true},
        {0620, false, false}, {0602, false, false}, {0660, false, false}, {0666, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ModeName(c.mode));
        fs::remove_all(file);
        WritePrivate(file, "key\n", c.mode);
        std::string text, problem;
        EXPECT_EQ(Read(text, problem), c.keyFile ? VFileResult::Done : VFileResult::Unsafe) << problem;
        std::vector<std::uint8_t> bytes;
        std::string reason;
        EXPECT_EQ(VReadFile(file.string(), {.limit = 256, .followLinks = false, .requirePrivate = true}, bytes, reason),
                  c.store ? VReadStatus::Read : VReadStatus::Untrusted)
            << reason;
        EXPECT_EQ(VFileTrustProblem(file.string()).empty(), c.store);
    }
}

// Where the file system makes no unnamed files (NFS, for one), a named temporary serves
// both uses: the key file appears whole and private and an existing one is still never
// replaced; a file of the store is replaced whole and a new one made, private whatever the
// umask allows; and no temporary is left.
TEST_F(PrivateFileTest, WithoutUnnamedFilesANamedTemporaryServesAndNoneIsLeft) {
    const fs::path store = scratch_.Path() / "store";
    fs::create_directory(store);
    const fs::path replaced = store / "a.block";
    const fs::path fresh = store / "b.preset";
    std::ofstream(replaced) << "old";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!RefuseUnnamedFiles()) ::_exit(3);
        if (::open(directory_.c_str(), O_TMPFILE | O_WRONLY, 0600) >= 0 || errno != EOPNOTSUPP) ::_exit(4);
        ::umask(0);
        std::string problem;
        if (VCreatePrivateFile(directory_.string(), "passphrase", "key\n", problem) != VFileResult::Done) ::_exit(5);
        if (VCreatePrivateFile(directory_.string(), "passphrase", "other\n", problem) != VFileResult::Exists)
            ::_exit(6);
        ::_exit(VWriteFileAtomically(replaced.string(), "new bytes", 9, problem) &&
                        VWriteFileAtomically(fresh.string(), "preset", 6, problem)
                    ? 0
                    : 7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the kernel takes no seccomp filter from this process";
    ASSERT_EQ(WEXITSTATUS(status), 0)
        << "4: unnamed files were not refused; 5: not created; 6: replaced; 7: a write of the store failed";
    EXPECT_EQ(ReadFileBytes(directory_ / "passphrase"), "key\n");
    EXPECT_EQ(ReadAll(replaced), "new bytes");
    EXPECT_EQ(ReadAll(fresh), "preset");
    for (const fs::path& path : {directory_ / "passphrase", replaced, fresh}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    }
    EXPECT_EQ(Names(directory_), std::vector<std::string>{"passphrase"}) << "a temporary was left";
    EXPECT_EQ(Names(store), (std::vector<std::string>{"a.block", "b.preset"})) << "a temporary was left";
}

TEST(PrivateFilesTest, ReadingTellsAbsentFromUnreadableAndNeverBlocks) {
    ScratchDirectory scratch{"privatefiles-read"};
    const fs::path dir = scratch.Path();
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "content";
    std::ofstream(dir / "large") << std::string(2000, 'x');
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "directory");
    std::ofstream(dir / "shared") << "planted";
    chmod((dir / "shared").c_str(), 0666);

    const struct {
        const char* name;
        bool followLinks;
        bool requirePrivate;
        VReadStatus status;
        const char* reason;  // a part of the reason, for the unreadable ones
    } cases[] = {
        {"file", false, true, VReadStatus::Read, ""},
        {"missing", false, false, VReadStatus::Absent, ""},
        {"large", false, false, VReadStatus::Unreadable, "larger than 1000"},
        {"fifo", true, false, VReadStatus::Unreadable, "FIFO"},
        {"directory", false, false, VReadStatus::Unreadable, "directory"},
        {"link", false, false, VReadStatus::Unreadable, "symbolic link"},
        {"link", true, false, VReadStatus::Read, ""},
        {"shared", false, false, VReadStatus::Read, ""},
        {"shared", false, true, VReadStatus::Untrusted, "writable by group or others (mode 0666)"},
    };
    for (const auto& c : cases) {
        VReadOptions options;
        options.limit = 1000;
        options.followLinks = c.followLinks;
        options.requirePrivate = c.requirePrivate;
        std::vector<std::uint8_t> bytes{1, 2, 3};
        std::string reason;
        EXPECT_EQ(VReadFile((dir / c.name).string(), options, bytes, reason), c.status) << c.name;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        if (c.status != VReadStatus::Read) {
            EXPECT_TRUE(bytes.empty()) << c.name;
        }
    }
    std::vector<std::uint8_t> bytes;
    std::string reason;
    ASSERT_EQ(VReadFile((dir / "file").string(), VReadOptions{}, bytes, reason), VReadStatus::Read);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "content");
}

TEST(PrivateFilesTest, AWriteReplacesTheFileWholeAndClearsOnlyDeadWritersTemporaries) {
    ScratchDirectory scratch{"privatefiles-write"};
    const fs::path dir = scratch.Path();
    fs::create_directories(dir);
    const fs::path target = dir / "a.block";
    std::ofstream(target) << "old";
    const std::string gone = "a.block.tmp-" + std::to_string(GonePid()) + "-Ab12Cd";
    const std::string alive = "a.block.tmp-" + std::to_string(getppid()) + "-Ab12Cd";
    const std::string others = "b.block.tmp-" + std::to_string(GonePid()) + "-Ab12Cd";
    const std::string notOurs = "a.block.tmp-notes";
    for (const std::string& name : {gone, alive, others, notOurs}) std::ofstream(dir / name) << "left";

    const mode_t umaskBefore = umask(0);  // the mode is 0600 whatever the umask allows
    std::string error;
    const bool written = VWriteFileAtomically(target.string(), "new bytes", 9, error);
    umask(umaskBefore);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(ReadAll(target), "new bytes");
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::vector<std::string> expected = {"a.block", alive, notOurs, others};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir), expected) << "only the temporary of a writer that is gone was removed, no new one is left";

    // A write that cannot be made leaves the old file and says why.
    EXPECT_FALSE(VWriteFileAtomically((dir / "missing" / "a.block").string(), "x", 1, error));
    EXPECT_NE(error, "");
    EXPECT_EQ(ReadAll(target), "new bytes");
}

// A name where something other than a file stands (a FIFO, a device, a folder, or a link to
// one, as /dev/stdout is) is not written over: the write fails, says what is there, and
// leaves it as it was.
TEST(PrivateFilesTest, AWriteNeverReplacesWhatIsNotAFile) {
    ScratchDirectory scratch{"privatefiles-special"};
    const fs::path dir = scratch.Path();
    fs::create_directories(dir);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    fs::create_symlink("/dev/null", dir / "link-to-device");
    fs::create_symlink(dir / "folder", dir / "link-to-folder");
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {{"fifo", "FIFO"},
                 {"link-to-fifo", "FIFO"},
                 {"link-to-device", "device"},
                 {"folder", "directory"},
                 {"link-to-folder", "directory"}};
    auto standing = [&](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return std::make_tuple(info.st_mode, info.st_ino, fs::is_symlink(path) ? fs::read_symlink(path) : fs::path());
    };
    const std::vector<std::string> names = Names(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / c.name;
        const auto before = standing(target);
        std::string error;
        EXPECT_FALSE(VWriteFileAtomically(target.string(), "preset", 6, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(standing(target), before);
        EXPECT_EQ(Names(dir), names) << "a file was put beside it";
    }
}

TEST(PrivateFilesTest, MovingAsideKeepsTheFileUnderANewNameAndReplacesNothing) {
    ScratchDirectory scratch{"privatefiles-aside"};
    const fs::path dir = scratch.Path();
    fs::create_directories(dir);
    const fs::path block = dir / "46747020.block";
    std::vector<std::string> kept;
    for (int i = 0; i < 2; ++i) {
        std::ofstream(block) << "damaged " << i;
        chmod(block.c_str(), 0);
        std::string error;
        const std::string aside = VMoveAside(block.string(), "damaged", error);
        ASSERT_NE(aside, "") << error;
        EXPECT_EQ(aside.rfind(block.string() + ".damaged-", 0), 0u) << aside;
        EXPECT_FALSE(fs::exists(block));
        struct stat info {};
        ASSERT_EQ(stat(aside.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(ReadAll(aside), "damaged " + std::to_string(i));
        kept.push_back(aside);
    }
    EXPECT_NE(kept[0], kept[1]) << "a second copy in the same second does not replace the first";
}

}  // namespace
}  // namespace Marigold::Testing
