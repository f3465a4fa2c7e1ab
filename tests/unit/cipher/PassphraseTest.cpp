// Where the passphrase comes from: the environment, the user's key file, or this process
// alone. Each test runs the rules itself (VLoadPassphrase) in a home directory of its own,
// so that none depends on the once-only read of another.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "CipherTestSupport.h"

namespace ciphertest {
namespace {

namespace fs = std::filesystem;
using Marigold::VIsGuidText;
using Marigold::VLoadPassphrase;

constexpr const char* kVariable = "FTP_POSTENCODE_PASSPHRASE";

// Each test gets a fresh temporary directory as its home and starts without the three variables,
// so the real key file of whoever runs the tests is neither read nor written. Load runs the search
// for a passphrase anew each time and pairs the result with what it printed; the remaining helpers
// inspect or prepare files.
class PassphraseTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kSaved) {
            const char* value = std::getenv(name);
            // The value is copied because later changes to the environment may invalidate the
            // pointer from getenv. An unset variable is kept apart from an empty one, since an
            // empty one is rejected with a message.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        std::string pattern = (fs::temp_directory_path() / "passphrase-test.XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
        // final name is in pattern only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        fs::create_directory(home_);
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv(kVariable);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
        fs::remove_all(root_);
    }

    // The passphrase and what was written on standard error while finding it.
    static std::pair<std::string, std::string> Load() {
        testing::internal::CaptureStderr();
        // The passphrase has to be loaded before the capture is ended, or its messages would be
        // missed.
        std::string passphrase = VLoadPassphrase();
        return {passphrase, testing::internal::GetCapturedStderr()};
    }

    static std::string ReadFile(const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void WriteFile(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    static unsigned Mode(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        // The mask drops the file type but keeps the special bits beside the permissions, so a
        // comparison with 0600 is exact.
        return status.st_mode & 07777;
    }

    static int Lines(const std::string& text) {
        // Counts newlines, so a last line without one would not be counted.
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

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
    // Neither this directory nor the one below it exists yet, so loading has to make both.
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
    // Counts the directory's entries; a leftover temporary file would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1)
        << "nothing but the key file is left behind";

    // The second load must find the file: a new random passphrase would differ.
    EXPECT_EQ(Load().first, created);
}

TEST_F(PassphraseTest, WithoutAnAbsoluteXdgDirectoryTheHomeConfigServes) {
    // The cast gives the list a single element type, which a bare nullptr beside string literals
    // would not allow.
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        SCOPED_TRACE(xdg ? xdg : "(unset)");
        // Each round must create the file again, or the one from the round before would hide a
        // failure.
        fs::remove_all(home_ / ".config");
        if (xdg) ::setenv("XDG_CONFIG_HOME", xdg, 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        const std::string passphrase = Load().first;
        EXPECT_EQ(ReadFile(HomeKeyFile()), passphrase + "\n");
    }
}

TEST_F(PassphraseTest, ExistingKeyFileIsTakenAsItIs) {
    // The line ending is dropped, but the lower case must stay: letter case changes the key that
    // the cipher derives.
    WriteFile(HomeKeyFile(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\r\n");
    const auto [passphrase, errors] = Load();
    EXPECT_EQ(passphrase, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    EXPECT_EQ(errors, "");
}

TEST_F(PassphraseTest, RejectedVariableFallsBackToTheKeyFileWithOneLine) {
    WriteFile(HomeKeyFile(), std::string(kVectorPassphrase) + "\n");
    const char* rejected[] = {
        "",
        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F",     // 35 characters
        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 ",   // 37
        "0F1E2D3C4-B5A-6978-8796-A5B4C3D2E1F0",    // groups of 9 and 3
        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1G0",    // not hexadecimal
        "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F}",
    };
    for (const char* value : rejected) {
        SCOPED_TRACE(value);
        ::setenv(kVariable, value, 1);
        const auto [passphrase, errors] = Load();
        EXPECT_EQ(passphrase, kVectorPassphrase);
        EXPECT_EQ(Lines(errors), 1);
        EXPECT_NE(errors.find(kVariable), std::string::npos) << errors;
        // An empty text is found at position 0 of any string, so this check would fail for the
        // empty value.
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
    // Two lines are expected here but only one in the case below, where no key file exists to be
    // reported.
    EXPECT_EQ(Lines(errors), 2) << errors;
    EXPECT_NE(errors.find(HomeKeyFile().string()), std::string::npos) << errors;
    // Nothing was stored, so each load makes up another passphrase.
    EXPECT_NE(Load().first, first) << "a fresh random passphrase each time";
    EXPECT_EQ(ReadFile(HomeKeyFile()), "not a passphrase\n");

    // No key file can be made where the configuration directory is a file.
    fs::remove_all(home_ / ".config");
    // A regular file named .config stands where the directory would have to be made.
    WriteFile(home_ / ".config", "");
    // Assigns to the two names bound above, which is why they are not const.
    std::tie(first, errors) = Load();
    EXPECT_TRUE(VIsGuidText(first));
    EXPECT_EQ(Lines(errors), 1) << errors;
    EXPECT_NE(errors.find("another process"), std::string::npos) << errors;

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
    // Sized before the threads start, so each thread writes an element of its own and none moves
    // in memory.
    std::vector<const std::string*> seen(16);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = &Marigold::VCipherPassphrase(); });
    for (auto& thread : threads) thread.join();
    for (const std::string* passphrase : seen) {
        // Compares addresses, not texts: all threads must be given the same string object.
        EXPECT_EQ(passphrase, seen.front());
        EXPECT_EQ(*passphrase, kVectorPassphrase);
    }
    ::unsetenv(kVariable);
    // The variable is gone by now, so the answer can only come from the value kept at the first
    // read.
    EXPECT_EQ(Marigold::VCipherPassphrase(), kVectorPassphrase) << "not read again";
}

}  // namespace
}  // namespace ciphertest
