// Windows only.
// The Recycle Bin flag: an uploaded file goes to the Recycle Bin, from where it can be
// restored; where no Recycle Bin can take it, it stays where it is and is never deleted
// instead. (Which of the two this program has is set by the test runner, see CMakeLists.)
#include <gmock/gmock.h>

#include <cstdlib>

#include "FTP/host/StringUtils.h"
#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RecycleBinTest : public TransferTest {
protected:
    void SetUp() override {
        settings.moveToTrash = true;
        TransferTest::SetUp();
    }
};

TEST_F(RecycleBinTest, UploadedFilesAreRecycled) {
    const fs::path a = LocalFile("a.mp4", "first file");
    const fs::path b = LocalFile("vidéo ü.mp4", "second file");
    command.AddFile(a);
    command.AddFile(b);

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_THAT(command.Reports(), IsEmpty());
    EXPECT_EQ(ReadFileBytes(server.Root() / "a.mp4"), "first file");
    EXPECT_EQ(ReadFileBytes(server.Root() / fs::u8path("vidéo ü.mp4")), "second file");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(ReadFileBytes(TrashDirectory() / "a.mp4"), "first file") << "it can be restored";
    EXPECT_EQ(ReadFileBytes(TrashDirectory() / fs::u8path("vidéo ü.mp4")), "second file");
}

TEST_F(RecycleBinTest, WithoutFlagTheFileStays) {
    settings.moveToTrash = false;
    command.Apply(settings);
    const fs::path a = LocalFile("a.mp4", "kept");
    command.AddFile(a);

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_EQ(ReadFileBytes(a), "kept");
}

// The program runs with its trash under a regular file, where none can be made.
TEST_F(RecycleBinTest, UnusableRecycleBinKeepsTheFile) {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(dataHome, nullptr) << "the test runner gives this program an XDG_DATA_HOME";
    const fs::path blocking = fs::path(TrashDirectory()).parent_path().parent_path().parent_path();
    ASSERT_TRUE(fs::is_regular_file(blocking)) << blocking << ": a file stands where the trash would go";
    const fs::path a = LocalFile("a.mp4", "must survive");
    command.AddFile(a);

    EXPECT_EQ(command.Command().Execute(), V_OK) << "the upload itself succeeded";

    EXPECT_THAT(command.Reports(), IsEmpty());
    EXPECT_EQ(ReadFileBytes(server.Root() / "a.mp4"), "must survive");
    ASSERT_TRUE(fs::exists(a)) << "a file that cannot be recycled is never deleted instead";
    EXPECT_EQ(ReadFileBytes(a), "must survive");
    EXPECT_FALSE(PathUtilities::TUQMoveToTrash(UTF16String(a.u16string().c_str())))
        << "the foundation library says so too";
    EXPECT_TRUE(fs::exists(a));
}

}  // namespace
}  // namespace Marigold::Testing
