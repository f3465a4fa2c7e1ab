// Execute against Debian's proftpd, started as the test's own process (with its digest
// module) from the copy that scripts/test-servers.sh unpacked: the files arrive byte for
// byte under one login, each checked by its size after its STOR, on both platforms.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

VFtpTestServer::Options Proftpd() {
    VFtpTestServer::Options options;
    options.proftpd = true;
    return options;
}

// proftpd logs a command once it has answered it, so the last lines may come a moment
// after the client has moved on.
std::vector<std::string> StoresAndSizes(const VFtpTestServer& server, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> lines;
    do {
        lines.clear();
        for (const VLoggedCommand& logged : server.Commands()) {
            if (logged.Verb() == "STOR" || logged.Verb() == "SIZE") lines.push_back(logged.line);
        }
        if (lines.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
}

TEST(ProftpdTest, UploadsEachFileByteIdenticalAndChecksIt) {
    VFtpTestServer server(Proftpd());
    fs::create_directories(server.Root() / "up");
    VScratchDirectory local{"ftp-local"};
    VTransferSettings settings;
    settings.port = server.Port();
    settings.user = U16(server.User());
    settings.password = U16(server.Password());
    settings.remoteDirectory = u"up";
    VCommandUnderTest command;
    command.Apply(settings);

    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.mp4", Pattern(1024 * 1024 + 3, 1)}, {"b.srt", Pattern(1, 2)}, {"c.txt", ""}};
    for (const auto& [name, bytes] : files) {
        WriteFileBytes(local.Path() / name, bytes);
        command.AddFile(local.Path() / name);
    }
    EXPECT_EQ(command.Command().Execute(), V_OK);
    EXPECT_THAT(command.Reports(), IsEmpty());
    for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFileBytes(server.Root() / "up" / name), bytes) << name;
    EXPECT_THAT(StoresAndSizes(server, 6), ElementsAre("STOR up/a.mp4", "SIZE up/a.mp4", "STOR up/b.srt",
                                                       "SIZE up/b.srt", "STOR up/c.txt", "SIZE up/c.txt"));
    EXPECT_EQ(server.CommandsNamed("PASS").size(), 1u);
}

}  // namespace
}  // namespace Marigold::Testing
