// The platform's private files: where the configuration directory is, which files are
// trusted and read, how directories are made, and how a private file is written whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "FTP/platform/VUserFiles.h"
#include "support/OtherUser.h"
#include "support/FileBytes.h"
#include "support/RefuseUnnamedFiles.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using Marigold::VFileResult;
using namespace std::chrono_literals;

using Marigold::Testing::ReadFileBytes;
using Marigold::Testing::ScopedEnvironment;

// The mode is set by chmod after the file is made, so the umask cannot alter it and a test can ask
// for exactly 0644 or 0620.
void WritePrivate(const fs::path& path, const std::string& text, unsigned mode = 0600) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the mode changes and before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Runs step on a thread of its own and waits for it, generously bounded: a step that
// hangs fails the test instead of the whole run (the thread is left behind).
template <class Step>
auto WithinBound(Step step) -> std::optional<decltype(step())> {
    // The detached thread shares ownership of the task, which therefore outlives this function
    // when the wait runs out. The step must return a value, as void cannot be held in the
    // optional.
    auto task = std::make_shared<std::packaged_task<decltype(step())()>>(step);
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(120s) != std::future_status::ready) return std::nullopt;
    // An exception thrown by the step is rethrown here, on the test's own thread.
    return result.get();
}

TEST(UserConfigDirectoryTest, XdgThenHomeThenTheAccount) {
    // With both variables unset only the password database is left to answer, and the result
    // serves as the expected value below. The lambda ends the two guards before the cases set
    // values of their own. It returns a string, so it cannot use ASSERT_TRUE; the check for an
    // empty account after it stops the test instead.
    const std::string account = [] {
        // The account's home, as the password database has it.
        const ScopedEnvironment xdg("XDG_CONFIG_HOME", std::nullopt);
        const ScopedEnvironment home("HOME", std::nullopt);
        std::string directory, problem;
        EXPECT_TRUE(Marigold::VUserConfigDirectory(directory, problem)) << problem;
        return directory;
    }();
    ASSERT_FALSE(account.empty());
    EXPECT_EQ(account.front(), '/');

    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    };
    // std::nullopt means unset, which is distinct from set but empty. An absolute XDG_CONFIG_HOME
    // is used as it stands, while HOME gets "/.config" appended. An empty or relative value counts
    // as absent, so "relative/config" with HOME "/home/u" gives "/home/u/.config".
    const Case cases[] = {
        {"/xdg/config", "/home/u", "/xdg/config"},
        {"relative/config", "/home/u", "/home/u/.config"},
        {"", "/home/u", "/home/u/.config"},
        {std::nullopt, "/home/u", "/home/u/.config"},
        {std::nullopt, "", account},               // not "/.config"
        {std::nullopt, "relative/home", account},  // not under the working directory
        {"relative", std::nullopt, account},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const ScopedEnvironment xdg("XDG_CONFIG_HOME", c.xdg);
        const ScopedEnvironment home("HOME", c.home);
        std::string directory, problem;
        ASSERT_TRUE(Marigold::VUserConfigDirectory(directory, problem)) << problem;
        EXPECT_EQ(directory, c.expected);
    }
}

// An account that the password database does not know, without HOME or XDG_CONFIG_HOME,
// has no configuration directory, and says so.
TEST(UserConfigDirectoryTest, NoneFoundIsAClearError) {
    // The same test body serves two processes: the parent starts this test again under another
    // uid, and the child takes this branch, prints what it found and returns. The child judges
    // nothing itself; the parent reads the printed line.
    if (Marigold::Testing::IsChildRole()) {
        std::string directory, problem;
        const bool found = Marigold::VUserConfigDirectory(directory, problem);
        std::printf("CHILD found=%d directory=%s problem=%s\n", found, directory.c_str(), problem.c_str());
        return;
    }
    if (const std::string why = Marigold::Testing::CannotRunAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
    const Marigold::Testing::ScratchDirectory scratch;
    constexpr unsigned kUnknownUid = 4242;  // no entry in the password database
    const Marigold::Testing::ChildRun run =
        Marigold::Testing::RunTestAsOtherUser(scratch.Path().string(), {"ASAN_OPTIONS=detect_leaks=0"}, kUnknownUid);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The text must match the child's printf format. Nothing between "directory=" and " problem="
    // also proves that the directory stays empty on failure.
    EXPECT_NE(run.out.find("CHILD found=0 directory= problem=no configuration directory"), std::string::npos)
        << run.out;
}

// The directory sits one level below the scratch directory, so tests can change its mode and owner
// or put something else in its place, and can plant files outside it.
class PrivateFileTest : public testing::Test {
protected:
    void SetUp() override {
        directory_ = scratch_.Path() / "keys";
        fs::create_directory(directory_);
        ::chmod(directory_.c_str(), 0700);
    }

    // A timeout is recorded as a failure of its own, because the Failed returned with it is also a
    // result some callers expect. The default limit is the 256 that the size case looks for in its
    // message.
    VFileResult Read(std::string& text, std::string& problem, std::size_t limit = 256) {
        auto result = WithinBound([&] {
            // The thread fills strings of its own and hands them back by value, so a read
            // abandoned after the timeout never writes into the caller's text and problem.
            std::string t, p;
            const VFileResult r = Marigold::VReadPrivateFile(directory_.string(), "passphrase", limit, t, p);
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

    Marigold::Testing::ScratchDirectory scratch_;
    fs::path directory_;
};

// Each file that is not the user's private regular file is refused, promptly and without
// a byte of it read; the reason names the path.
TEST_F(PrivateFileTest, OnlyAPrivateRegularFileIsRead) {
    const fs::path file = directory_ / "passphrase";
    // The link's target is itself a private regular file, so a refusal can only come from the link
    // and not from what it points to.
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
             // The directory gets a private mode, which leaves its type as the only ground for
             // refusal.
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
             // Giving a file away needs privilege, so this test has to run as root or the like. A
             // failed ASSERT_EQ leaves only the lambda, and the loop goes on to the read.
             ASSERT_EQ(::chown(file.c_str(), 1234, 1234), 0);
         },
         VFileResult::Unsafe, "owned by another user (uid 1234)"},
        {"a sparse 1 GiB file",
         [&] {
             WritePrivate(file, "");
             // Extending the file leaves a hole, so 1073741824 bytes take up almost no disk space.
             // The file is private and regular, hence Failed for its size and not Unsafe.
             fs::resize_file(file, 1ull << 30);
         },
         VFileResult::Failed, "larger than 256 bytes"},
        {"in a directory others may write",
         [&] {
             // The file itself is in order here; the directory alone makes it unsafe, since
             // whoever may write there could replace the file.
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
        // Cases leave files, links, FIFOs and changed directories behind, so each starts by
        // undoing the one before. remove_all deletes a symbolic link itself and does not follow
        // it, which keeps the outside file for the next case.
        fs::remove_all(file);
        ::chmod(directory_.c_str(), 0700);
        ASSERT_EQ(::chown(directory_.c_str(), ::geteuid(), ::getegid()), 0);
        c.plant();
        std::string text, problem;
        EXPECT_EQ(Read(text, problem), c.expected);
        // An empty reason is found at position 0 of any text, so this check says nothing for the
        // Done and Missing cases.
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        if (c.expected == VFileResult::Done) {
            EXPECT_EQ(text, "key\n");
        } else {
            // Holds for the oversized file as well: no first part of it is handed out.
            EXPECT_EQ(text, "");
            if (*c.reason) {
                // rfind with position 0 matches only at the start, so this asks whether the
                // message begins with the directory's path. Missing has no reason and is not held
                // to it.
                EXPECT_EQ(problem.rfind(directory_.string(), 0), 0u) << "the path comes first: " << problem;
            }
        }
    }
    // Neither reading through the planted links nor clearing them away has touched the target.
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
    // The link stands in the middle of the path to be made, and its target does not exist.
    // Creation must stop there and not make the target, which is checked after the loop.
    const fs::path dangling = scratch_.Path() / "home/.config";
    fs::create_directories(dangling.parent_path());
    fs::create_symlink(scratch_.Path() / "nowhere", dangling);
    const fs::path file = scratch_.Path() / "a-file";
    WritePrivate(file, "");

    struct Case {
        std::string path;
        const char* reason;
    };
    // Each path fails for a different cause: a dangling link, a place under /proc where even root
    // can make no directory, a regular file used as a parent, and a path that does not start at
    // the root.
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
            // Success is turned into "(made)", which contains none of the reasons, so a directory
            // made by mistake fails the search below. An empty optional is left to mean that the
            // call did not end.
            return Marigold::VCreatePrivateDirectories(c.path, text) ? std::string("(made)") : text;
        });
        ASSERT_TRUE(problem) << "directory creation did not end";
        EXPECT_NE(problem->find(c.reason), std::string::npos) << *problem;
    }
    EXPECT_FALSE(fs::exists(scratch_.Path() / "nowhere"));

    // The doubled slash must not count as a component of its own. Three levels are missing, and
    // each of them has to be made private, not just the last.
    const fs::path made = scratch_.Path() / "new/deeper//deepest";
    std::string problem;
    ASSERT_TRUE(Marigold::VCreatePrivateDirectories(made.string(), problem)) << problem;
    for (const fs::path& level : {scratch_.Path() / "new", scratch_.Path() / "new/deeper", made}) {
        struct stat status {};
        ASSERT_EQ(::stat(level.c_str(), &status), 0);
        // The mask 07777 takes in the set-uid, set-gid and sticky bits, so the mode must be 0700
        // and nothing more.
        EXPECT_EQ(status.st_mode & 07777, 0700u) << level;
    }
    EXPECT_TRUE(Marigold::VCreatePrivateDirectories(made.string(), problem)) << "already there";
}

// A writer killed while it writes leaves nothing where unnamed files can be made, and
// temporaries that killed writers left elsewhere are removed by the next writer, by their
// name pattern and age.
TEST_F(PrivateFileTest, KilledWritersLeaveNothingBehind) {
    // O_TMPFILE opens a file without a name in the given directory. Where that is refused, a
    // killed writer may leave a named temporary, so the promise tested here does not apply and the
    // test is skipped.
    const int probe = ::open(directory_.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (probe < 0) GTEST_SKIP() << "the scratch file system makes no unnamed files";
    ::close(probe);

    for (int round = 0; round < 20; ++round) {
        const fs::path folder = directory_ / std::to_string(round);
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        const std::string content(4096, 'k');
        const pid_t child = ::fork();
        // The child never leaves this loop, so it cannot run on into the rest of the test; only
        // the kill ends it. The growing number gives each file a new name, as a name already taken
        // would not be written again.
        if (child == 0) {
            for (int i = 0;; ++i) {
                std::string problem;
                Marigold::VCreatePrivateFile(folder.string(), "k" + std::to_string(i), content, problem);
            }
        }
        ASSERT_GT(child, 0);
        // Killed at some point of its work, after a few files at least.
        const auto until = std::chrono::steady_clock::now() + 60s;
        // The number of files waited for runs from 3 to 7 over the rounds, which moves the moment
        // of the kill. The deadline ends the wait if the child makes too few.
        while (std::distance(fs::directory_iterator(folder), {}) < 3 + round % 5 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child before listing the folder makes sure it is gone and can change
        // nothing during the checks.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            // The writer's named temporaries begin with a dot, so a leftover shows up by its first
            // letter.
            EXPECT_EQ(name[0], 'k') << name;
            EXPECT_EQ(ReadFileBytes(entry.path()), content) << name << ": a file appears whole or not at all";
        }
    }
}

// Where the file system makes no unnamed files (NFS, for one), a named temporary serves:
// the key file appears whole and private, an existing one is still never replaced, and no
// temporary is left.
TEST_F(PrivateFileTest, WithoutUnnamedFilesANamedTemporaryServesAndNoneIsLeft) {
    // The refusal is set up in a child because a seccomp filter cannot be taken off again and
    // would affect the tests that follow. Test failures recorded in the child would not reach the
    // parent, so each outcome has an exit code. _exit skips the exit handlers and buffered output
    // inherited from the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!Marigold::Testing::RefuseUnnamedFiles()) ::_exit(3);
        // Proves that the refusal works and looks like a file system without the feature.
        // Otherwise the writer might use an unnamed file after all and the test would pass without
        // trying the named temporary.
        if (::open(directory_.c_str(), O_TMPFILE | O_WRONLY, 0600) >= 0 || errno != EOPNOTSUPP) ::_exit(4);
        ::umask(0);
        std::string problem;
        if (Marigold::VCreatePrivateFile(directory_.string(), "passphrase", "key\n", problem) != VFileResult::Done)
            ::_exit(5);
        ::_exit(Marigold::VCreatePrivateFile(directory_.string(), "passphrase", "other\n", problem) ==
                        VFileResult::Exists
                    ? 0
                    : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended by itself, so this comes first. Code 3
    // is then sorted out as a skip before every other nonzero code counts as a failure.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the kernel takes no seccomp filter from this process";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "4: unnamed files were not refused; 5: not created; 6: replaced";
    EXPECT_EQ(ReadFileBytes(directory_ / "passphrase"), "key\n");
    struct stat info {};
    ASSERT_EQ(::stat((directory_ / "passphrase").c_str(), &info), 0);
    // The child cleared its umask, so 0600 is the writer's own doing and not the work of a strict
    // umask.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory_)) names.insert(entry.path().filename().string());
    // The directory iterator leaves out only "." and "..", so a temporary with a leading dot would
    // be in the set.
    EXPECT_EQ(names, std::set<std::string>{"passphrase"}) << "a temporary was left";
}

TEST_F(PrivateFileTest, StaleTemporariesOfOursAreRemoved) {
    // The times are set back after the write, since writing would renew the modification time.
    // Both access and modification time get the same age, in whole seconds.
    auto plant = [&](const std::string& name, std::chrono::minutes age) {
        WritePrivate(directory_ / name, "partial");
        const auto then = std::chrono::system_clock::now() - age;
        const timespec times[2] = {{std::chrono::system_clock::to_time_t(then), 0},
                                   {std::chrono::system_clock::to_time_t(then), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (directory_ / name).c_str(), times, 0), 0);
    };
    // The pattern is a dot, the name of the file to be written, ".tmp-" and 12 characters. Only a
    // file that fits it and is also old may go: of the four, the first alone meets both
    // conditions, and each of the others misses one.
    plant(".passphrase.tmp-Ab3dEf6hIj9L", std::chrono::minutes(60));  // ours, stale
    plant(".passphrase.tmp-Zz0yXx1wVv2U", std::chrono::minutes(0));   // ours, being written
    plant(".passphrase.tmp-short", std::chrono::minutes(60));         // not our pattern
    plant(".other.tmp-Ab3dEf6hIj9L", std::chrono::minutes(60));       // another file's

    std::string problem;
    // There is no separate call for clearing up; creating the file removes the stale temporaries
    // on the way.
    ASSERT_EQ(Marigold::VCreatePrivateFile(directory_.string(), "passphrase", "key\n", problem), VFileResult::Done)
        << problem;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory_)) names.insert(entry.path().filename().string());
    // Comparing the whole set catches both a stale file that stayed and a file removed wrongly,
    // along with any temporary of this very call.
    EXPECT_EQ(names, (std::set<std::string>{"passphrase", ".passphrase.tmp-Zz0yXx1wVv2U", ".passphrase.tmp-short",
                                            ".other.tmp-Ab3dEf6hIj9L"}));
    struct stat status {};
    ASSERT_EQ(::stat((directory_ / "passphrase").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFileBytes(directory_ / "passphrase"), "key\n");

    // An existing file is never replaced, and an unsafe directory is not written into.
    EXPECT_EQ(Marigold::VCreatePrivateFile(directory_.string(), "passphrase", "other\n", problem), VFileResult::Exists);
    EXPECT_EQ(ReadFileBytes(directory_ / "passphrase"), "key\n");
    ::chmod(directory_.c_str(), 0770);
    // Mode 0770 lets the group write, which is enough to refuse the directory, and the refusal
    // must come before anything is created in it.
    EXPECT_EQ(Marigold::VCreatePrivateFile(directory_.string(), "second", "x", problem), VFileResult::Unsafe);
    EXPECT_FALSE(fs::exists(directory_ / "second"));
}

}  // namespace
