// POSIX only.
// The reference host's block store on disk, and the host service's size protocol over it.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "FTP/settings/CVFTPSettings.h"
#include "support/ScratchDirectory.h"
#include "support/TestHost.h"

using namespace Marigold;
namespace fs = std::filesystem;

namespace {

// Checks the block store on disk by itself, through the host service, and through the settings
// that are kept in it. The fixture gives each test its own scratch directory and services, but
// does not create the store's nested directory, so the store has to. Where data must be shown to
// come from the disk, a second store on the same directory reads what the first one wrote. The
// last two tests make the write fail and check what is reported and what remains.
class BlockStoreTest : public ::testing::Test {
protected:
    // One test takes the write permission away; without it back, the files in the directory could
    // not be removed afterwards. Where the directory was never made, chmod fails and that does not
    // matter.
    void TearDown() override { chmod(directory.c_str(), 0700); }
    // The caller has to hand the service back with ReleaseService.
    VHostService* HostService() {
        void* service = nullptr;
        services->AcquireService(kHostServiceName, kHostServiceSelector, &service);
        return static_cast<VHostService*>(service);
    }

    // The order of these members matters: root is taken from scratch and directory from root, and
    // members are initialised in the order they are declared.
    Testing::ScratchDirectory scratch{"blockstore"};
    std::string root = scratch.Path().string();
    std::string directory = root + "/nested/store";
    VRef<Host::VServicesManager> services = Testing::NewServices();
};

TEST_F(BlockStoreTest, BlocksAreFilesNamedByTagWithPrivateModes) {
    Host::VDiskBlockStore store(directory);
    // The zero in the middle would cut the block short if it were handled as a C string.
    const std::uint8_t bytes[] = {1, 2, 3, 0, 5};
    store.Store(0x46747020u, bytes, sizeof bytes);

    const std::string path = directory + "/46747020.block";
    EXPECT_EQ(store.PathOf(0x46747020u), path);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), sizeof bytes);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Nothing but the block is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);

    Host::VDiskBlockStore reader(directory);
    EXPECT_EQ(reader.Fetch(0x46747020u), std::vector<std::uint8_t>(bytes, bytes + sizeof bytes));
    EXPECT_FALSE(reader.Fetch(0x12345678u).has_value());
}

TEST_F(BlockStoreTest, FetchFollowsTheSizeProtocol) {
    auto store = std::make_shared<Host::VDiskBlockStore>(directory);
    services->SetBlockStore(store);
    VHostService* host = HostService();
    ASSERT_NE(host, nullptr);

    // Starts at a value other than 0, so a size left untouched would fail the check.
    std::uint32_t size = 77;
    host->FetchBlock(0x46747020u, nullptr, &size);
    EXPECT_EQ(size, 0u) << "nothing stored";

    const std::uint8_t bytes[] = {9, 8, 7, 6};
    host->StoreBlock(0x46747020u, bytes, sizeof bytes);
    size = 0;
    // size goes in as the buffer's room and comes out as the block's size; a null buffer asks for
    // the size alone.
    host->FetchBlock(0x46747020u, nullptr, &size);
    EXPECT_EQ(size, 4u);
    std::uint8_t buffer[6] = {};
    size = 2;  // a buffer smaller than the block gets what fits, and the block's size
    host->FetchBlock(0x46747020u, buffer, &size);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buffer[0], 9);
    EXPECT_EQ(buffer[1], 8);
    // Still 0 and not the block's 7, so the copy stopped after the two bytes that fit.
    EXPECT_EQ(buffer[2], 0);
    services->ReleaseService(kHostServiceName, kHostServiceSelector, reinterpret_cast<void**>(&host));
}

TEST_F(BlockStoreTest, SettingsSurviveThroughANewStoreOnTheSameDirectory) {
    services->SetBlockStore(std::make_shared<Host::VDiskBlockStore>(directory));
    CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
    settings->SetServer(u"::1");
    settings->SetPassword(u"hunter2");
    settings->SetPort(2121);
    settings->Release();

    std::ifstream file(directory + "/46747020.block", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Looks for the first six letters as UTF-16 little-endian, two bytes each. The length 12 is
    // given because the text contains NULs.
    EXPECT_EQ(bytes.find(std::string("h\0u\0n\0t\0e\0r\0", 12)), std::string::npos)
        << "the clear password never reaches the disk";

    // New services with a new store share nothing in memory with the first ones, so the values
    // must come from the file.
    auto later = Testing::NewServices();
    later->SetBlockStore(std::make_shared<Host::VDiskBlockStore>(directory));
    settings = CVFTPSettings::Acquire(later.Get());
    std::int32_t port = 0;
    settings->GetPort(&port);
    EXPECT_EQ(port, 2121);
    EXPECT_EQ(std::u16string(settings->Server().c_str()), u"::1");
    EXPECT_EQ(std::u16string(settings->Password().c_str()), u"hunter2");
    settings->Release();
}

// Root writes into read-only directories, so as root the body runs in a child process
// as uid and gid 65534, which owns the scratch directory; the child's failures fail the test.
void AsAnotherUserWhenRoot(const std::string& root, const std::function<void()>& body) {
    if (geteuid() != 0) {
        body();
        return;
    }
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chown(root.c_str(), kNobody, kNobody), 0);
    // Output still buffered at the fork would be copied into the child and written twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The user id goes last, because a process that has given up root may no longer change its
        // groups. Setting the real, effective and saved ids leaves no way back.
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(3);
        body();
        std::fflush(nullptr);
        // The parent cannot see the child's gtest results, so they travel as the exit code: 1 for
        // a failed check, 3 above for ids that could not be changed. _exit also skips destructors
        // and exit handlers, which belong to the parent, and does not flush, hence the flush
        // before it.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child as uid 65534 ended with " << status;
}

TEST_F(BlockStoreTest, AStoreThatCannotBeWrittenKeepsTheOldBlockAndSaysSo) {
    fs::create_directories(root);
    AsAnotherUserWhenRoot(root, [&] {
        Host::VDiskBlockStore store(directory);
        const std::uint8_t old[] = {1};
        ASSERT_TRUE(store.Store(1, old, 1));
        // With 0500 no file can be created in the directory, though the old block, mode 0600,
        // could still be overwritten in place. A refusal here therefore shows that the store
        // writes a new file first.
        ASSERT_EQ(chmod(directory.c_str(), 0500), 0);
        const std::uint8_t fresh[] = {2, 2};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(store.Store(1, fresh, 2));
        const std::string said = testing::internal::GetCapturedStderr();
        // One newline means the failure is reported once, on a single line.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("not saved"), std::string::npos);
        EXPECT_EQ(store.Fetch(1), std::vector<std::uint8_t>{1});
        EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1)
            << "no temporary is left beside the old block";
    });
}

// Root ignores directory modes, so the unwritable store there is a path under a file.
TEST_F(BlockStoreTest, AStoreUnderAFileSaysSoAndDoesNotCrash) {
    fs::create_directories(root);
    std::ofstream(root + "/file") << "x";
    // A regular file stands in the middle of the path, so the directory cannot be created,
    // whatever the user's rights.
    Host::VDiskBlockStore store(root + "/file/store");
    const std::uint8_t bytes[] = {1};
    testing::internal::CaptureStderr();
    store.Store(1, bytes, 1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_FALSE(store.Fetch(1).has_value());
}

}  // namespace
