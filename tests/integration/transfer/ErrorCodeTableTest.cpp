// The number each failure gives, straight from the platform's FTP client against the real
// server. The same table runs on every platform: users look these numbers up, so a
// failure shows the same number everywhere.
#include <gmock/gmock.h>

#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;

enum class Failure {
    StoreRefused,  // the server answers STOR with 550
    DiskFull,      // the server takes the data and answers 452
    WrongPassword,
    NothingListening,
    ServerSilent,      // STOR is never answered
    SessionLost,       // the server resets the data and control connections mid-STOR
    MissingFile,       // in a directory that exists
    MissingDirectory,  // the file's directory does not exist
    LocalDirectory,    // the local path names a directory
    ControlCharacter,  // CR LF in the remote path
};

struct ErrorCase {
    const char* name;
    Failure failure;
    std::uint32_t code;
    // The other number the same failure may show: a connection reset in the middle of a
    // transfer is seen as reset or as closed, depending on when the reset reaches the
    // client (libcurl's send meets the reset; wine's WinINet finds the session closed).
    std::uint32_t alsoSeenAs = 0;
};

class ErrorCodeTableTest : public TransferTest, public ::testing::WithParamInterface<ErrorCase> {
protected:
    IVFtpClient& client = VPlatformFtpClient();
};

TEST_P(ErrorCodeTableTest, SameNumberOnEveryPlatform) {
    const ErrorCase& c = GetParam();
    const VScopedTimeouts timeouts(kShortenedTimeout);
    const VRefusingPort refusing;
    std::u16string password = settings.password;
    std::uint16_t port = static_cast<std::uint16_t>(settings.port);
    fs::path localPath = LocalFile("a.bin", "some bytes");
    std::u16string remotePath = u"a.bin";
    switch (c.failure) {
    case Failure::StoreRefused:
        server.SetSwitches(R"({"refuse_stor": {"count": 100, "code": 550}})");
        break;
    case Failure::DiskFull:
        server.SetSwitches(R"({"disk_full": true})");
        break;
    case Failure::WrongPassword:
        password = u"not-the-password";
        break;
    case Failure::NothingListening:
        port = refusing.Port();
        break;
    case Failure::ServerSilent:
        server.SetSwitches(R"({"mute": ["STOR"]})");
        break;
    case Failure::SessionLost:
        server.SetSwitches(R"({"drop_session": {"count": 100, "after": 65536}})");
        localPath = LocalFile("a.bin", Pattern(8 << 20, 1));
        break;
    case Failure::MissingFile:
        localPath = local.Path() / "missing.bin";
        break;
    case Failure::MissingDirectory:
        localPath = local.Path() / "no-such-directory" / "a.bin";
        break;
    case Failure::LocalDirectory:
        localPath = local.Path();
        break;
    case Failure::ControlCharacter:
        remotePath = u"a.bin\r\nDELE victim.bin";
        break;
    }

    const VFtpHandle internet(client, client.Open(u"FTP Post Encode Task"));
    ASSERT_TRUE(internet);
    const VFtpHandle connection(client, client.Connect(internet.Get(), settings.server.c_str(), port,
                                                       settings.user.c_str(), password.c_str(), true));
    const bool connectionFailure = c.failure == Failure::WrongPassword || c.failure == Failure::NothingListening;
    if (connectionFailure) {
        EXPECT_FALSE(connection);
        EXPECT_EQ(client.LastError(), c.code);
        EXPECT_THAT(StoredPaths(), ::testing::IsEmpty());
        return;
    }
    ASSERT_TRUE(connection) << client.LastError();
    const std::u16string local16 = localPath.u16string();
    EXPECT_FALSE(client.PutFile(connection.Get(), local16.c_str(), remotePath.c_str(), true));
    if (c.alsoSeenAs != 0)
        EXPECT_THAT(client.LastError(), ::testing::AnyOf(c.code, c.alsoSeenAs));
    else
        EXPECT_EQ(client.LastError(), c.code);
    if (c.failure == Failure::ControlCharacter || c.failure == Failure::MissingFile ||
        c.failure == Failure::MissingDirectory || c.failure == Failure::LocalDirectory) {
        EXPECT_THAT(StoredPaths(), ::testing::IsEmpty()) << "nothing of a refused upload is sent";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ErrorCodeTableTest,
    ::testing::Values(ErrorCase{"StoreRefused", Failure::StoreRefused, 550},
                      ErrorCase{"DiskFull", Failure::DiskFull, 452},
                      ErrorCase{"WrongPassword", Failure::WrongPassword, VFtpError::kLoginFailure},
                      ErrorCase{"NothingListening", Failure::NothingListening, VFtpError::kCannotConnect},
                      ErrorCase{"ServerSilent", Failure::ServerSilent, VFtpError::kTimeout},
                      ErrorCase{"SessionLost", Failure::SessionLost, VFtpError::kConnectionReset,
                                VFtpError::kConnectionAborted},
                      ErrorCase{"MissingFile", Failure::MissingFile, VFtpError::kFileNotFound},
                      ErrorCase{"MissingDirectory", Failure::MissingDirectory, VFtpError::kPathNotFound},
                      ErrorCase{"LocalDirectory", Failure::LocalDirectory, VFtpError::kAccessDenied},
                      ErrorCase{"ControlCharacter", Failure::ControlCharacter, VFtpError::kInvalidName}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Marigold::Testing
