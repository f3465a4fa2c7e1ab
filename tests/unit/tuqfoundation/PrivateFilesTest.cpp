// The host's private files: the configuration directory, reading whatever stands at a
// path, writing whole files, moving a damaged one aside.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

#include "support/RefuseUnnamedFiles.h"
#include "support/ScratchDirectory.h"
#include "tuqfoundation/VPrivateFiles.h"

using namespace Marigold::PrivateFiles;
namespace fs = std::filesystem;

namespace {

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedVariable {
public:
    // The old value is copied before anything changes, because the pointer getenv returns may no
    // longer be valid after setenv or unsetenv. The name is kept as a bare pointer and must
    // outlive the object; the tests pass literals.
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // Brings back the state that was found. A variable that did not exist is removed again and not
    // left behind as an empty one.
    ~ScopedVariable() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    // Holds no value when the variable did not exist, which is not the same as existing with an
    // empty value.
    std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string, so a comparison with the expected content
// fails and nothing throws.
std::string ReadAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const fs::path& directory) {
    std::vector<std::string> names;
    // The iterator gives entries in no defined order, hence the sort below before lists are
    // compared. Folders, links and FIFOs are listed like files.
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A process id that no process has now: a child that has been waited for.
pid_t GonePid() {
    const pid_t child = fork();
    // _exit skips the exit handlers and the flushing of buffers that the child inherited from the
    // test runner, which would otherwise print pending output twice.
    if (child == 0) _exit(0);
    // Until it is waited for, an ended child stays as a zombie and its id still counts as taken.
    waitpid(child, nullptr, 0);
    return child;
}

TEST(PrivateFilesTest, ConfigurationDirectoryFollowsTheXdgRulesThenTheAccount) {
    // The last fallback is the home directory in the user database, so the expected path is
    // computed for whoever runs the test.
    passwd* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    const std::string accountConfig = std::string(account->pw_dir) + "/.config";
    // An absolute XDG_CONFIG_HOME wins as it stands. A relative or empty one counts as unset, and
    // then HOME plus "/.config" is taken under the same condition. In the last row both are
    // relative, so both are passed over and the account's directory is the answer.
    const struct {
        std::optional<std::string> xdg, home;
        std::string expected;
    } cases[] = {
        {"/x/config", "/x/home", "/x/config"},
        {"relative/config", "/x/home", "/x/home/.config"},
        {"", "/x/home", "/x/home/.config"},
        {std::nullopt, "/x/home", "/x/home/.config"},
        {std::nullopt, "", accountConfig},
        {std::nullopt, std::nullopt, accountConfig},
        {"relative", "relative/home", accountConfig},
    };
    for (const auto& c : cases) {
        // Both objects end with the round, so each row starts from the process's own environment
        // and not from the row before.
        ScopedVariable xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedVariable home("HOME", c.home);
        std::string directory, error;
        EXPECT_TRUE(VUserConfigDirectory(directory, error)) << error;
        EXPECT_EQ(directory, c.expected) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

TEST(PrivateFilesTest, ReadingTellsAbsentFromUnreadableAndNeverBlocks) {
    Marigold::Testing::ScratchDirectory scratch{"privatefiles-read"};
    const fs::path dir = scratch.Path();
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "content";
    // Twice the limit of 1000 bytes that the loop below sets.
    std::ofstream(dir / "large") << std::string(2000, 'x');
    // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would wait
    // without end and the test would hang.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "directory");
    std::ofstream(dir / "shared") << "planted";
    // The mode is set after creation because chmod is not subject to the umask. With a umask of
    // 022 the stream alone would leave 0644, which group and others cannot write.
    chmod((dir / "shared").c_str(), 0666);

    // "link" and "shared" each stand twice with a single option changed, so the differing status
    // can come only from that option.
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
        // Starts with old content, so that a read that fails has to empty the vector and cannot
        // merely leave it alone.
        std::vector<std::uint8_t> bytes{1, 2, 3};
        std::string reason;
        EXPECT_EQ(VReadFile((dir / c.name).string(), options, bytes, reason), c.status) << c.name;
        // For the rows with an empty reason this finds the empty string at position 0 and always
        // holds; only the other rows test the wording.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        if (c.status != VReadStatus::Read) {
            EXPECT_TRUE(bytes.empty()) << c.name;
        }
    }
    std::vector<std::uint8_t> bytes;
    std::string reason;
    // The table compares statuses only. This read, with the default options, checks that the bytes
    // themselves arrive.
    ASSERT_EQ(VReadFile((dir / "file").string(), VReadOptions{}, bytes, reason), VReadStatus::Read);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "content");
}

TEST(PrivateFilesTest, AWriteReplacesTheFileWholeAndClearsOnlyDeadWritersTemporaries) {
    Marigold::Testing::ScratchDirectory scratch{"privatefiles-write"};
    const fs::path dir = scratch.Path();
    fs::create_directories(dir);
    const fs::path target = dir / "a.block";
    std::ofstream(target) << "old";
    // A temporary's name is the target's name, ".tmp-", the writer's process id and a suffix. Only
    // this one has both the right target and a writer that is gone. The next has a running writer
    // (the parent process), the third another target, and the last no process id at all.
    const std::string gone = "a.block.tmp-" + std::to_string(GonePid()) + "-Ab12Cd";
    const std::string alive = "a.block.tmp-" + std::to_string(getppid()) + "-Ab12Cd";
    const std::string others = "b.block.tmp-" + std::to_string(GonePid()) + "-Ab12Cd";
    const std::string notOurs = "a.block.tmp-notes";
    for (const std::string& name : {gone, alive, others, notOurs}) std::ofstream(dir / name) << "left";

    const mode_t umaskBefore = umask(0);  // the mode is 0600 whatever the umask allows
    std::string error;
    const bool written = VWriteFileAtomically(target.string(), "new bytes", 9, error);
    // The umask belongs to the whole process, so it is put back before the assertion below can
    // leave the test.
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
    // The folder "missing" does not exist, and the write is expected to fail and not to create it.
    EXPECT_NE(error, "");
    EXPECT_EQ(ReadAll(target), "new bytes");
}

// Where the file system makes no unnamed files (NFS, for one), the bytes go through a named
// temporary beside the target: the file is whole and private, and no temporary is left.
TEST(PrivateFilesTest, WithoutUnnamedFilesANamedTemporaryServesAndNoneIsLeft) {
    Marigold::Testing::ScratchDirectory scratch{"privatefiles-named"};
    const fs::path dir = scratch.Path();
    fs::create_directories(dir);
    const fs::path replaced = dir / "a.block";
    const fs::path fresh = dir / "b.preset";
    std::ofstream(replaced) << "old";
    // A seccomp filter cannot be taken off a process again, so it is installed in a child and ends
    // with it. The later tests keep their unnamed files.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports through its exit code, since a failed expectation recorded in its copy
        // of the test runner would not reach the parent.
        if (!Marigold::Testing::RefuseUnnamedFiles()) _exit(3);
        // Checks that the refusal really works. If unnamed files could still be made, the writes
        // below might take that route and the test would show nothing about named ones.
        if (open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600) >= 0 || errno != EOPNOTSUPP) _exit(4);
        umask(0);
        std::string error;
        // One write replaces an existing file and the other creates a new one; the second is tried
        // only if the first succeeded.
        _exit(VWriteFileAtomically(replaced.string(), "new bytes", 9, error) &&
                      VWriteFileAtomically(fresh.string(), "preset", 6, error)
                  ? 0
                  : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this comes before WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Stands before the check for 0, so that a machine without the filter skips the test and does
    // not fail it.
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the kernel takes no seccomp filter from this process";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "4: unnamed files were not refused; 5: a write failed";
    EXPECT_EQ(ReadAll(replaced), "new bytes");
    EXPECT_EQ(ReadAll(fresh), "preset");
    for (const fs::path& path : {replaced, fresh}) {
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    }
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.block", "b.preset"})) << "a temporary was left";
}

// A name where something other than a file stands (a FIFO, a device, a folder, or a link to
// one, as /dev/stdout is) is not written over: the write fails, says what is there, and
// leaves it as it was.
TEST(PrivateFilesTest, AWriteNeverReplacesWhatIsNotAFile) {
    Marigold::Testing::ScratchDirectory scratch{"privatefiles-special"};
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
    // Takes a picture of the entry itself: lstat does not follow a link, so type, mode and inode
    // are the link's own, and its destination is added. A link replaced by a regular file would
    // differ in the type bits of st_mode.
    auto standing = [&](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return std::make_tuple(info.st_mode, info.st_ino, fs::is_symlink(path) ? fs::read_symlink(path) : fs::path());
    };
    // Taken once before the loop, so a file left by any round shows up in that round's comparison.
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
    Marigold::Testing::ScratchDirectory scratch{"privatefiles-aside"};
    const fs::path dir = scratch.Path();
    fs::create_directories(dir);
    const fs::path block = dir / "46747020.block";
    std::vector<std::string> kept;
    for (int i = 0; i < 2; ++i) {
        // The stream is a temporary object and closes at the end of the statement, so the content
        // is written before the mode changes.
        std::ofstream(block) << "damaged " << i;
        // With mode 0 an ordinary user cannot open the file. Moving it must work without reading
        // it, and the result must be 0600 again.
        chmod(block.c_str(), 0);
        std::string error;
        const std::string aside = VMoveAside(block.string(), "damaged", error);
        ASSERT_NE(aside, "") << error;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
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
