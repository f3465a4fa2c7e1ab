// POSIX only.
// The file a store sends, opened by the local-files layer: only a regular file (a link to
// one followed) is opened, with its size; everything else fails at once, a FIFO included,
// with the code the upload-failure message carries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "FTP/platform/VFtpErrorCodes.h"
#include "FTP/platform/posix/VLocalFiles.h"
#include "support/ScratchDirectory.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;

struct FileToSendCase {
    const char* name;
    std::function<fs::path(const fs::path& folder)> make;  // what stands there; the path to open
    std::uint32_t code;                                    // 0: opened
};

TEST(LocalFilesTest, OnlyARegularFileIsOpenedToBeSent) {
    const FileToSendCase cases[] = {
        {"a regular file",
         [](const fs::path& folder) {
             std::ofstream(folder / "a.bin", std::ios::binary) << "abc";
             return folder / "a.bin";
         },
         0},
        {"a link to a regular file",
         [](const fs::path& folder) {
             std::ofstream(folder / "a.bin", std::ios::binary) << "abc";
             fs::create_symlink(folder / "a.bin", folder / "link");
             return folder / "link";
         },
         0},
        {"a missing file", [](const fs::path& folder) { return folder / "missing.bin"; }, VFtpError::kFileNotFound},
        {"a file in a missing folder", [](const fs::path& folder) { return folder / "none" / "a.bin"; },
         VFtpError::kPathNotFound},
        {"a folder", [](const fs::path& folder) { return folder; }, VFtpError::kAccessDenied},
        {"a FIFO, which does not block the open",
         [](const fs::path& folder) {
             EXPECT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
             return folder / "pipe";
         },
         VFtpError::kInvalidFunction},
        {"a device", [](const fs::path&) { return fs::path("/dev/null"); }, VFtpError::kInvalidFunction},
    };
    for (const FileToSendCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDirectory folder;
        const fs::path path = c.make(folder.Path());
        VFileToSend opened;
        std::uint32_t error = 0;
        const bool ok = VOpenFileToSend(path.string(), opened, error);
        if (c.code != 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.code);
            EXPECT_FALSE(opened.file);
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(opened.size, 3u);
        char bytes[4] = {};
        EXPECT_EQ(::read(opened.file.Get(), bytes, sizeof bytes), 3);
        EXPECT_EQ(std::string(bytes, 3), "abc");
    }
}

}  // namespace
}  // namespace Marigold::Testing
