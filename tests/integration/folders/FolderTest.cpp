// A folder handed to the command against the real server: its tree arrives identical
// under the remote directory, a second run into the same place works, links and special
// files stay behind, and the trash takes the folder only after all of it arrived.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <map>

#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

// Every directory and file under root by its relative path (UTF-8); a file maps to its
// bytes, a directory to "<dir>".
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();  // UTF-8 here
        if (entry.is_symlink()) {
            tree[relative] = "<link>";
        } else if (entry.is_directory()) {
            tree[relative] = "<dir>";
        } else if (entry.is_regular_file()) {
            tree[relative] = ReadFileBytes(entry.path());
        } else {
            tree[relative] = "<special>";
        }
    }
    return tree;
}

class FolderTest : public TransferTest {
protected:
    FolderTest() {
        settings.remoteDirectory = u"up";
        fs::create_directory(server.Root() / "up");
    }

    // Three levels, 303 files, names with spaces and beyond ASCII, and an empty directory.
    fs::path EncodedFolder(const std::string& name) {
        const fs::path root = local.Path() / fs::u8path(name);
        unsigned seed = 1;
        auto file = [&](const fs::path& path, std::size_t size) {
            fs::create_directories(path.parent_path());
            WriteFileBytes(path, Pattern(size, seed++));
        };
        file(root / "index.m3u8", 300);
        file(root / fs::u8path("Ünïcode ñame.srt"), 1200);
        for (const char* level1 : {"segments 720p", "segments 1080p", "vignettes", "日本語"}) {
            for (int level2 = 0; level2 < 5; ++level2) {
                const fs::path directory = root / fs::u8path(level1) / fs::u8path("part é" + std::to_string(level2));
                for (int n = 0; n < 15; ++n) file(directory / ("chunk " + std::to_string(n) + ".ts"), 100 + 37 * n);
            }
        }
        file(root / "segments 720p" / "playlist.m3u8", 200);
        fs::create_directories(root / "empty" / "still empty");
        return root;
    }

    void Retries(std::int32_t retries) {
        settings.retries = retries;
        command.Apply(settings);
    }
};

TEST_F(FolderTest, TreeArrivesIdenticalAndASecondRunIntoTheSamePlaceWorks) {
    const fs::path folder = EncodedFolder("Épisode 01");
    const auto expected = Tree(folder);
    ASSERT_GT(expected.size(), 300u);
    command.AddFile(folder);

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_THAT(command.Reports(), IsEmpty());
    EXPECT_EQ(Tree(server.Root() / "up" / fs::u8path("Épisode 01")), expected);
    const std::size_t firstRunStors = server.CommandsNamed("STOR").size();
    EXPECT_EQ(firstRunStors, 303u) << "one STOR a file, none for the directories";

    // Every directory is there already: the run goes through and replaces the files.
    WriteFileBytes(folder / "index.m3u8", "changed");
    VCommandUnderTest again;
    again.Apply(settings);
    again.AddFile(folder);

    EXPECT_EQ(again.Command().Execute(), V_OK);

    EXPECT_THAT(again.Reports(), IsEmpty());
    EXPECT_EQ(Tree(server.Root() / "up" / fs::u8path("Épisode 01")), Tree(folder));
    EXPECT_EQ(server.CommandsNamed("STOR").size(), 2 * firstRunStors);
}

TEST_F(FolderTest, LinksAndSpecialFilesStayBehind) {
    const fs::path folder = local.Path() / "out";
    fs::create_directories(folder / "sub");
    WriteFileBytes(folder / "a.mp4", "a");
    WriteFileBytes(local.Path() / "secret.txt", "outside the folder");
    fs::create_symlink(local.Path() / "secret.txt", folder / "link.txt");
    fs::create_directory_symlink(local.Path(), folder / "sub" / "loop");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    command.AddFile(folder);

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_THAT(command.Reports(), IsEmpty());
    const std::map<std::string, std::string> expected = {{"a.mp4", "a"}, {"sub", "<dir>"}};
    EXPECT_EQ(Tree(server.Root() / "up" / "out"), expected);
}

// The trash takes the folder as a whole once every file of it arrived, and nothing of a
// folder whose upload failed part way.
TEST_F(FolderTest, TrashTakesTheFolderOnlyAfterAFullyUploadedRun) {
    settings.moveToTrash = true;
    Retries(0);
    const fs::path folder = EncodedFolder("to-trash");
    const auto expected = Tree(folder);
    server.SetSwitches(R"({"refuse_paths": ["part é3/chunk 7.ts"]})");
    command.AddFile(folder);

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    ASSERT_EQ(command.Reports().size(), 1u);
    EXPECT_EQ(Utf8(command.Reports()[0].text), UploadFailureText(550));
    EXPECT_EQ(Tree(folder), expected) << "a folder that did not arrive whole stays where it is";
    EXPECT_FALSE(fs::exists(TrashDirectory() / "to-trash"));

    server.SetSwitches("{}");
    VCommandUnderTest again;
    again.Apply(settings);
    again.AddFile(folder);

    EXPECT_EQ(again.Command().Execute(), V_OK);

    EXPECT_THAT(again.Reports(), IsEmpty());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(Tree(TrashDirectory() / "to-trash"), expected);
    EXPECT_EQ(Tree(server.Root() / "up" / "to-trash"), expected);
}

// The configured remote directory is never made: a mistyped one fails as for a file.
TEST_F(FolderTest, MissingRemoteDirectoryIsNotCreated) {
    settings.remoteDirectory = u"typo";
    command.Apply(settings);
    const fs::path folder = local.Path() / "out";
    fs::create_directories(folder);
    WriteFileBytes(folder / "a.mp4", "a");
    command.AddFile(folder);

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    ASSERT_EQ(command.Reports().size(), 1u);
    EXPECT_EQ(Utf8(command.Reports()[0].text), UploadFailureText(550));
    EXPECT_FALSE(fs::exists(server.Root() / "typo"));
    EXPECT_TRUE(server.CommandsNamed("STOR").empty());
}

}  // namespace
}  // namespace Marigold::Testing
