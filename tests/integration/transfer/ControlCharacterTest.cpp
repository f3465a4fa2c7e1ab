// A setting with a control character could end one FTP command and start another (a
// DELE in a user name). Every such text is refused before any byte of it is sent.
#include <gmock/gmock.h>

#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;

// One parameterised test puts an injected text into the setting that a Field value names, runs the
// command and checks the single report, the final state and the server's log. Field also decides
// the expected outcome: Server, User and Password must fail before there is a connection,
// RemoteDirectory and FileName as a failed upload that ends disconnected.
enum class Field { Server, User, Password, RemoteDirectory, FileName };

struct ControlCase {
    const char* name;
    Field field;
    std::u16string injected;
};

class ControlCharacterTest : public TransferTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlCharacterTest, RefusedBeforeAnythingIsSent) {
    const ControlCase& param = GetParam();
    WriteFileBytes(server.Root() / "victim.txt", "still here");
    fs::create_directories(server.Root() / "up");
    std::string localName = "a.mp4";
    switch (param.field) {
    case Field::Server:
        settings.server += param.injected;
        break;
    case Field::User:
        settings.user += param.injected;
        break;
    case Field::Password:
        settings.password += param.injected;
        break;
    case Field::RemoteDirectory:
        settings.remoteDirectory = u"up" + param.injected;
        break;
    case Field::FileName:
        localName += Utf8(UTF16String(param.injected.c_str()));
        break;
    }
    // Has to follow the switch, which is where the injected text gets into the settings.
    command.Apply(settings);
    // Where no local file can have such a name, the path is handed over all the same: the
    // remote name is refused before the local file is looked at.
    if (param.field == Field::FileName && !kLocalNamesTakeAnyCharacter)
        command.AddFile(local.Path() / fs::u8path(localName));
    else
        command.AddFile(LocalFile(localName, "data"));

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    const auto reports = command.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, V_E_FTP);
    const bool connectionText =
        param.field == Field::Server || param.field == Field::User || param.field == Field::Password;
    // With a refused login text the command stays ready and the server counts no connection. In
    // the other two cases the login itself is in order, so connections are not counted there and
    // the log below is what shows that nothing harmful was sent.
    if (connectionText) {
        EXPECT_EQ(Utf8(reports[0].text), kConnectionFailureText);
        EXPECT_EQ(server.Connections(), 0) << "nothing of a refused login text reaches the server";
        EXPECT_EQ(command.State(), kCommandStateReady);
    } else {
        EXPECT_EQ(Utf8(reports[0].text), UploadFailureText(VFtpError::kInvalidName));
        EXPECT_EQ(command.State(), kCommandStateDisconnected);
    }
    for (const VLoggedCommand& logged : server.Commands()) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and pass for one below 0x20.
        for (const char c : logged.line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << logged.line;
        EXPECT_NE(logged.Verb(), "DELE");
        EXPECT_NE(logged.Verb(), "STOR");
    }
    EXPECT_EQ(ReadFileBytes(server.Root() / "victim.txt"), "still here");
}

// Put after "up" this gives "up\r\nDELE victim.txt": sent as it is, the CR LF would end the
// command and the server would read the rest as a DELE of the file written at the start of the
// test.
const std::u16string kInjection = u"\r\nDELE victim.txt";

// Beyond CR LF the cases take a lone LF, a tab, an escape and both edges of the refused range:
// 0x1F, the last value below the space, and 0x7F. The name of each case becomes part of the test's
// name, so it must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Texts, ControlCharacterTest,
                         ::testing::Values(ControlCase{"ServerCrLf", Field::Server, kInjection},
                                           ControlCase{"UserCrLf", Field::User, kInjection},
                                           ControlCase{"PasswordCrLf", Field::Password, kInjection},
                                           ControlCase{"RemoteDirectoryCrLf", Field::RemoteDirectory, kInjection},
                                           ControlCase{"FileNameCrLf", Field::FileName, kInjection},
                                           ControlCase{"UserLoneLf", Field::User, u"\nDELE victim.txt"},
                                           ControlCase{"PasswordTab", Field::Password, u"\t"},
                                           ControlCase{"RemoteDirectoryUnitSeparator", Field::RemoteDirectory, u"\x1f"},
                                           ControlCase{"UserDelete", Field::User, u"\x7f"},
                                           ControlCase{"FileNameEscape", Field::FileName, u"\x1b[0m"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Marigold::Testing
