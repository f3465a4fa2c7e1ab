// POSIX only.
// Where the passphrase comes from: the environment, the user's key file, or this process
// alone. Each test runs the rules itself (VLoadPassphrase) in a home directory of its own,
// so that none depends on the once-only read of another.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "support/CipherTestSupport.h"
#include "support/OtherUser.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using Marigold::VIsGuidText;
using Marigold::VLoadPassphrase;

constexpr const char* kVariable = "FTP_POSTENCODE_PASSPHRASE";

// SetUp saves the environment, points HOME at a new empty directory and unsets the other two
// variables; TearDown puts the environment back and deletes the tree. In the child role both
// return at once: the child must see the home its parent prepared, and the tree is the parent's to
// delete.
class PassphraseTest : public testing::Test {
protected:
    void SetUp() override {
        if (IsChildRole()) return;  // the child takes the environment it was given
        // An unset variable is kept as nullopt, apart from one set to an empty text, because the
        // rules treat them differently: an empty passphrase variable is rejected with a message,
        // an unset one is passed over silently.
        for (const char* name : kSaved) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        // mkdtemp replaces the X's in the buffer itself, so root_ is taken from pattern after the
        // call.
        std::string pattern = (fs::temp_directory_path() / "passphrase-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        fs::create_directory(home_);
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv(kVariable);
    }
    void TearDown() override {
        if (IsChildRole()) return;
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
        fs::remove_all(root_);
    }

    // The passphrase and what was written on standard error while finding it.
    static std::pair<std::string, std::string> Load() {
        testing::internal::CaptureStderr();
        std::string passphrase = VLoadPassphrase();
        return {passphrase, testing::internal::GetCapturedStderr()};
    }

    static std::string ReadFile(const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A private file, as the user's own key file is.
    static void WriteFile(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the text is written before
        // the mode is set. The mode is set explicitly because the umask may leave a new file
        // readable by others, and such a key file is refused.
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }

    static unsigned Mode(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    }

    static int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

    fs::path HomeKeyFile() const { return home_ / ".config/ftp-postencode/passphrase"; }

    static constexpr const char* kSaved[] = {"HOME", "XDG_CONFIG_HOME", kVariable};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    fs::path root_;
    fs::path home_;
};

TEST_F(PassphraseTest, VariableComesFirstAndTouchesNoFile) {
    ::setenv(kVariable, kVectorPassphrase, 1);
    const auto [passphrase, errors] = Load();
    EXPECT_EQ(passphrase, kVectorPassphrase);
    EXPECT_EQ(errors, "");
    EXPECT_FALSE(fs::exists(home_ / ".config"));
}

TEST_F(PassphraseTest, KeyFileIsCreatedPrivateAndReadBackLater) {
    const fs::path config = root_ / "xdg";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const auto [created, errors] = Load();
    EXPECT_TRUE(VIsGuidText(created)) << created;
    EXPECT_EQ(errors, "");

    const fs::path file = config / "ftp-postencode/passphrase";
    EXPECT_EQ(ReadFile(file), created + "\n");
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(Mode(file.parent_path()), 0700u);
    EXPECT_EQ(Mode(config), 0700u) << "a missing configuration directory is made private too";
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1)
        << "nothing but the key file is left behind";

    EXPECT_EQ(Load().first, created);
}

TEST_F(PassphraseTest, WithoutAnAbsoluteXdgDirectoryTheHomeConfigServes) {
    // The cast gives the list one element type; a bare nullptr beside string literals would leave
    // it undeducible. The null pointer stands for an unset variable.
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        SCOPED_TRACE(xdg ? xdg : "(unset)");
        // Without this the file made in the first round would satisfy the later ones.
        fs::remove_all(home_ / ".config");
        if (xdg)
            ::setenv("XDG_CONFIG_HOME", xdg, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        const std::string passphrase = Load().first;
        EXPECT_EQ(ReadFile(HomeKeyFile()), passphrase + "\n");
    }
}

TEST_F(PassphraseTest, ExistingKeyFileIsTakenAsItIs) {
    WriteFile(HomeKeyFile(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\r\n");
    const auto [passphrase, errors] = Load();
    EXPECT_EQ(passphrase, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    EXPECT_EQ(errors, "");
}

TEST_F(PassphraseTest, RejectedVariableFallsBackToTheKeyFileWithOneLine) {
    WriteFile(HomeKeyFile(), std::string(kVectorPassphrase) + "\n");
    // The fourth and fifth values have the right 36 characters, so a check of the length alone
    // would let them in: one has its first hyphen at index 9 instead of 8, the other holds a G.
    const char* rejected[] = {
        "",
        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F",    // 35 characters
        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 ",  // 37
        "0F1E2D3C4-B5A-6978-8796-A5B4C3D2E1F0",   // groups of 9 and 3
        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1G0",   // not hexadecimal
        "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F}",
    };
    for (const char* value : rejected) {
        SCOPED_TRACE(value);
        ::setenv(kVariable, value, 1);
        const auto [passphrase, errors] = Load();
        EXPECT_EQ(passphrase, kVectorPassphrase);
        EXPECT_EQ(Lines(errors), 1);
        EXPECT_NE(errors.find(kVariable), std::string::npos) << errors;
        // The empty value is left out because find of an empty text succeeds at 0. Another value
        // may be a real passphrase with a typing slip, hence it must not reach the message.
        if (*value) {
            EXPECT_EQ(errors.find(value), std::string::npos) << "the value is not shown";
        }
    }
}

TEST_F(PassphraseTest, UnusableKeyFileLeavesAPassphraseOfThisProcessOnly) {
    // A key file that holds something else is reported and left alone.
    WriteFile(HomeKeyFile(), "not a passphrase\n");
    auto [first, errors] = Load();
    EXPECT_TRUE(VIsGuidText(first));
    EXPECT_EQ(Lines(errors), 2) << errors;
    EXPECT_NE(errors.find(HomeKeyFile().string()), std::string::npos) << errors;
    EXPECT_NE(Load().first, first) << "a fresh random passphrase each time";
    EXPECT_EQ(ReadFile(HomeKeyFile()), "not a passphrase\n");

    // No key file can be made where the configuration directory is a file.
    fs::remove_all(home_ / ".config");
    // An empty regular file now bears the name .config, so no directory can be made below it. One
    // line is expected here, against two for the key file with the wrong content.
    WriteFile(home_ / ".config", "");
    std::tie(first, errors) = Load();
    EXPECT_TRUE(VIsGuidText(first));
    EXPECT_EQ(Lines(errors), 1) << errors;
    EXPECT_NE(errors.find("another process"), std::string::npos) << errors;
}

// Where no configuration directory can be made (a dangling ~/.config, a path under /proc),
// the first encipherment ends at once with one line, and what serves does not last.
TEST_F(PassphraseTest, ConfigurationThatCannotBeMadeEndsWithOneLine) {
    // A link to nothing: the name is taken, yet no directory stands behind it. The last check of
    // the test makes sure that the target was not created by following the link.
    fs::create_symlink(root_ / "nowhere", home_ / ".config");
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"a dangling ~/.config", std::nullopt},
        {"a path under /proc", "/proc/self/ftp-postencode-test"},
    };
    for (const auto& [name, xdg] : cases) {
        SCOPED_TRACE(name);
        // The case without a value relies on SetUp having unset the variable, and nothing unsets
        // it between rounds, so it must stay before the case that sets it.
        if (xdg) ::setenv("XDG_CONFIG_HOME", xdg->c_str(), 1);
        // Load() passes no flag, so the capture is written out here. The flag starts as true to
        // show that the call clears it.
        bool lasts = true;
        testing::internal::CaptureStderr();
        const std::string passphrase = VLoadPassphrase(&lasts);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(VIsGuidText(passphrase));
        EXPECT_FALSE(lasts);
        EXPECT_EQ(Lines(errors), 1) << errors;
        EXPECT_NE(errors.find("another process"), std::string::npos) << errors;
    }
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

// Files that someone else could have put in the user's place, met by a user who is not
// root: each is refused with one line that names it and what is wrong; it is neither read
// nor replaced, nothing is written beside it, and the passphrase that serves does not last.
TEST_F(PassphraseTest, PlantedKeyFilesAreNeitherReadNorReplaced) {
    // The parent runs this same test again as another user, and that run takes this branch: it
    // loads once, reports on standard output and returns before the planting code.
    if (IsChildRole()) {
        bool lasts = true;
        const std::string passphrase = VLoadPassphrase(&lasts);
        std::printf("CHILD lasts=%d passphrase=%s\n", lasts ? 1 : 0, passphrase.c_str());
        return;
    }
    if (const std::string why = CannotRunAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
    constexpr unsigned kUser = kOtherUid;
    constexpr unsigned kSomeoneElse = 1234;
    // Well formed, so a refusal cannot come from the content, and easily told from a random
    // passphrase.
    constexpr const char* kPlanted = "11111111-2222-3333-4444-555555555555";
    // mkdtemp made root_ with mode 0700; the execute bits let the other user pass through to home_
    // without listing root_.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path config = home_ / ".config";
    const fs::path keyDirectory = config / "ftp-postencode";
    const fs::path keyFile = keyDirectory / "passphrase";
    const fs::path foreign = root_ / "foreign";
    // lchown changes a link itself, while chmod follows it and would alter the target, so the mode
    // given for a link is ignored.
    auto own = [](const fs::path& path, unsigned uid, unsigned mode) {
        ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
        if (!fs::is_symlink(path)) {
            ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
        }
    };
    auto plantFile = [&](unsigned uid, unsigned mode) {
        std::ofstream(keyFile) << kPlanted << "\n";
        own(keyFile, uid, mode);
    };

    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* reason;  // empty: the key file serves
    };
    const Case cases[] = {
        {"the user's own key file", [&] { plantFile(kUser, 0600); }, ""},
        {"a link to another user's readable file",
         [&] {
             fs::create_directories(foreign);
             own(foreign, kSomeoneElse, 0755);
             std::ofstream(foreign / "key") << kPlanted << "\n";
             own(foreign / "key", kSomeoneElse, 0644);
             fs::create_symlink(foreign / "key", keyFile);
             own(keyFile, kUser, 0);
         },
         "symbolic link"},
        {"another user's readable file", [&] { plantFile(kSomeoneElse, 0644); }, "owned by another user (uid 1234)"},
        {"a file others may write (0666)", [&] { plantFile(kUser, 0666); }, "by group or others (mode 0666)"},
        {"a file the group may read (0640)", [&] { plantFile(kUser, 0640); }, "by group or others (mode 0640)"},
        {"a FIFO",
         [&] {
             // Opening a FIFO for reading normally blocks until a writer comes, so a loader that
             // opened it plainly would hang the child instead of reporting.
             ASSERT_EQ(::mkfifo(keyFile.c_str(), 0600), 0);
             own(keyFile, kUser, 0600);
         },
         "not a regular file"},
        {"a directory others may write (0777)",
         [&] {
             own(keyDirectory, kUser, 0777);
             // This file alone would serve, as in the first case; what is refused is the
             // directory, where others could swap the file.
             plantFile(kUser, 0600);
         },
         "writable by group or others (mode 0777)"},
        {"a directory others may write, without a key file", [&] { own(keyDirectory, kUser, 0777); },
         "writable by group or others (mode 0777)"},
        {"another user's directory",
         [&] {
             plantFile(kSomeoneElse, 0644);
             own(keyDirectory, kSomeoneElse, 0755);
         },
         "owned by another user"},
    };
    struct Entry {
        std::string name;
        unsigned uid;
        unsigned mode;
        std::string bytes;
        bool operator==(const Entry&) const = default;
    };
    // lstat describes a link and not its target, and content is read just from regular files,
    // since reading the FIFO would block. The stored st_mode includes the file type, so a link
    // replaced by a plain file shows as a difference.
    auto snapshot = [&] {
        std::vector<Entry> entries;
        for (const fs::path& dir : {keyDirectory, foreign}) {
            if (!fs::exists(dir)) continue;
            for (const auto& entry : fs::directory_iterator(dir)) {
                struct stat status {};
                ::lstat(entry.path().c_str(), &status);
                entries.push_back({entry.path().string(), status.st_uid, status.st_mode,
                                   S_ISREG(status.st_mode) ? ReadFile(entry.path()) : std::string()});
            }
        }
        return entries;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config);
        fs::remove_all(foreign);
        fs::create_directories(keyDirectory);
        // The acceptable state comes first and plant() then changes it, so these calls must stay
        // ahead of it; the snapshot follows both and precedes the child.
        own(home_, kUser, 0700);
        own(config, kUser, 0700);
        own(keyDirectory, kUser, 0700);
        c.plant();
        const std::vector<Entry> before = snapshot();

        const ChildRun run =
            RunTestAsOtherUser(root_.string(), {"HOME=" + home_.string(), "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const auto at = run.out.find("CHILD lasts=");
        ASSERT_NE(at, std::string::npos) << run.out;
        // The offsets follow the child's format: "CHILD lasts=" has 12 characters, so the digit
        // stands at 12; the next 12 are the space and "passphrase=", and the GUID text of 36
        // characters starts at 25.
        const bool lasts = run.out[at + 12] == '1';
        const std::string passphrase = run.out.substr(at + 25, 36);

        if (*c.reason == 0) {
            EXPECT_TRUE(lasts);
            EXPECT_EQ(passphrase, kPlanted);
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_FALSE(lasts);
            EXPECT_NE(passphrase, kPlanted) << "the planted passphrase was read";
            EXPECT_TRUE(VIsGuidText(passphrase)) << passphrase;
            EXPECT_EQ(Lines(run.err), 1) << run.err;
            // The directory's path is also the start of the key file's path, so this holds
            // whichever of the two the message names.
            EXPECT_NE(run.err.find(keyDirectory.string()), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        }
        EXPECT_EQ(snapshot(), before) << "nothing was written, replaced or added";
    }
}

TEST_F(PassphraseTest, GuidTextForm) {
    EXPECT_TRUE(VIsGuidText("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
    EXPECT_TRUE(VIsGuidText("abcdef01-2345-6789-abcd-ef0123456789"));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(VIsGuidText(Marigold::VNewRandomGuidText()));
}

// The process reads its passphrase once, whichever thread comes first; every thread
// gets the same one. Only this test reads the process's passphrase (the others set one),
// and it always reads it from the same variable.
TEST_F(PassphraseTest, ProcessPassphraseIsReadOnceForAllThreads) {
    Marigold::SetPassphraseForTesting("");
    ::setenv(kVariable, kVectorPassphrase, 1);
    // Sized before the threads start, because they keep references to its elements. Each thread
    // writes its own slot and the slots are read after the joins, so no lock is needed.
    std::vector<const std::string*> seen(16);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Marigold::VCipherPassphrase(); });
    for (auto& thread : threads) thread.join();
    for (const std::string* passphrase : seen) {
        // Compares addresses: the threads must have been given one and the same string, not equal
        // copies.
        EXPECT_EQ(passphrase, seen.front());
        EXPECT_EQ(*passphrase, kVectorPassphrase);
    }
    ::unsetenv(kVariable);
    // The variable is gone now, so a second reading would turn to a key file in the empty home and
    // give some other passphrase.
    EXPECT_EQ(Marigold::VCipherPassphrase(), kVectorPassphrase) << "not read again";
}

}  // namespace
}  // namespace Marigold::Testing
