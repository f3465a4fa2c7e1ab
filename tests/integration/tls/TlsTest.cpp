// FTP over TLS against a real server (the test server with pyftpdlib's TLS handler and a CA
// made for this run): both protections, the certificate checks, a server without TLS, and
// server names that are refused before anything is sent.
#include <gmock/gmock.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "support/RecordingTransferEvents.h"
#include "FTP/platform/VFtpErrorCodes.h"
#include "support/integration/VRecordingProxy.h"
#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> Verbs(const VFtpTestServer& server) {
    std::vector<std::string> verbs;
    for (const VLoggedCommand& command : server.Commands()) verbs.push_back(command.Verb());
    return verbs;
}

// A command whose settings point at a server of the test's choosing, with the trust store
// the case names (the system's when none).
class TlsTest : public ::testing::Test {
protected:
    TlsTest() { command.Services().SetTransferEvents(&events); }
    ~TlsTest() override { command.Services().SetTransferEvents(nullptr); }

    void Configure(const VFtpTestServer& server, const std::string& serverName, std::uint16_t port) {
        settings.server = U16(serverName);
        settings.port = port;
        settings.user = U16(server.User());
        settings.password = U16(server.Password());
        command.Apply(settings);
    }

    // The command pointed at the server on 127.0.0.1, under the scheme of the server's TLS.
    void ConfigureFor(const VFtpTestServer& server, VTestServerTls tls) {
        Configure(server, tls == VTestServerTls::Explicit ? "ftpes://127.0.0.1" : "ftps://127.0.0.1", server.Port());
    }
    static const char* SchemeName(VTestServerTls tls) {
        return tls == VTestServerTls::Explicit ? "explicit" : "implicit";
    }

    void Trust(const char* file, const char* directory = nullptr) {
        trustFile.reset();
        trustDirectory.reset();
        trustFile.emplace("SSL_CERT_FILE", file);
        trustDirectory.emplace("SSL_CERT_DIR", directory);
    }

    // The connection failed: the one connection-failure report, the client's code, and the
    // cause told to the transfer-events service.
    void ExpectConnectionFailure(std::uint32_t code) {
        const auto reports = command.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, V_E_FTP);
        EXPECT_EQ(Utf8(reports[0].text), kConnectionFailureText);
        EXPECT_EQ(VPlatformFtpClient().LastError(), code);
        EXPECT_THAT(events.lines, Contains(StartsWith("connection failed " + std::to_string(code) + " ")));
    }

    fs::path LocalFile(const std::string& name, const std::string& bytes) {
        const fs::path path = local.Path() / name;
        WriteFileBytes(path, bytes);
        return path;
    }

    VScopedTimeouts timeouts{std::chrono::seconds(20)};
    std::optional<VScopedEnvironment> trustFile;
    std::optional<VScopedEnvironment> trustDirectory;
    VScratchDirectory local{"ftp-local"};
    VTransferSettings settings;
    VCommandUnderTest command;
    RecordingEvents events;
};

struct ProtectedCase {
    const char* name;
    VTestServerTls tls;
    const char* scheme;  // as the user may type it
    bool ipv6;
    bool trustDirectory;  // the test CA through SSL_CERT_DIR instead of SSL_CERT_FILE
};

void PrintTo(const ProtectedCase& c, std::ostream* os) { *os << c.name; }

class ProtectedTransferTest : public TlsTest, public ::testing::WithParamInterface<ProtectedCase> {};

TEST_P(ProtectedTransferTest, TestButtonAndThreeFilesOverOneProtectedLogin) {
    const ProtectedCase& param = GetParam();
    VFtpTestServer::Options options;
    options.tls = param.tls;
    VFtpTestServer server(options);
    if (param.ipv6 && server.Port6() == 0) GTEST_SKIP() << "::1 is not available";
    const std::string host = param.ipv6 ? "[::1]" : "127.0.0.1";
    Configure(server, std::string(param.scheme) + host, param.ipv6 ? server.Port6() : server.Port());
    const VTestCertificates& certificates = VTestCertificates::Get();
    if (param.trustDirectory) {
        Trust(nullptr, certificates.AuthorityDirectory().c_str());
    } else {
        Trust(certificates.Authority().c_str());
    }

    // The Test button.
    const ::testing::ScopedTrace trace(__FILE__, __LINE__, param.name);
    ::setenv("XDG_RUNTIME_DIR", local.Path().c_str(), 1);
    EXPECT_TRUE(command.Command().TestConnection());
    ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(command.Reports().size(), 1u);
    EXPECT_EQ(Utf8(command.Reports()[0].text), kVerifySuccessText);
    command.Services().ClearReports();
    const int testConnections = server.Connections();

    // Three files in one run.
    std::string contents[3];
    for (int i = 0; i < 3; ++i) {
        contents[i] = Pattern(200000 + 7919 * i, 40 + i);
        command.AddFile(LocalFile("f" + std::to_string(i) + ".mp4", contents[i]));
    }
    EXPECT_EQ(command.Command().Execute(), V_OK);
    EXPECT_THAT(command.Reports(), IsEmpty());
    for (int i = 0; i < 3; ++i) {
        const std::string arrived = ReadFileBytes(server.Root() / ("f" + std::to_string(i) + ".mp4"));
        EXPECT_EQ(arrived.size(), contents[i].size()) << i;
        EXPECT_TRUE(arrived == contents[i]) << i;
    }

    // One login per connection, each over TLS; PROT P before any data connection, and
    // every data connection protected.
    EXPECT_EQ(server.Connections(), testConnections + 1);
    EXPECT_EQ(server.TlsHandshakes(), server.Connections());
    EXPECT_EQ(server.CommandsNamed("USER").size(), 2u);
    EXPECT_EQ(server.CommandsNamed("PASS").size(), 2u);
    const std::vector<std::string> verbs = Verbs(server);
    if (param.tls == VTestServerTls::Explicit) {
        // AUTH TLS opens each session; AUTH SSL is never tried.
        const auto auth = server.CommandsNamed("AUTH");
        ASSERT_EQ(auth.size(), 2u);
        EXPECT_THAT(auth, Each(Field(&VLoggedCommand::line, "AUTH TLS")));
        EXPECT_EQ(verbs.front(), "AUTH");
    } else {
        EXPECT_THAT(verbs, Not(Contains("AUTH")));
    }
    EXPECT_THAT(server.CommandsNamed("PROT"), Each(Field(&VLoggedCommand::line, "PROT P")));
    EXPECT_EQ(server.CommandsNamed("PROT").size(), 2u);
    const auto data = server.DataConnections();
    EXPECT_EQ(data.size(), 4u);  // the test file and the three files
    EXPECT_THAT(data, Each(Field(&VLoggedDataConnection::tls, true)));
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, ProtectedTransferTest,
    ::testing::Values(ProtectedCase{"explicit", VTestServerTls::Explicit, "ftpes://", false, false},
                      ProtectedCase{"explicit_upper_case_trust_directory", VTestServerTls::Explicit, "FTPES://", false,
                                    true},
                      ProtectedCase{"explicit_ipv6", VTestServerTls::Explicit, "FtpEs://", true, false},
                      ProtectedCase{"implicit", VTestServerTls::Implicit, "ftps://", false, false},
                      ProtectedCase{"implicit_ipv6", VTestServerTls::Implicit, "FTPS://", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The client offers TLS 1.2 first (see the client's TLS settings); a server that speaks
// nothing older than 1.3 refuses that handshake, and the client connects once more with
// 1.3 allowed: the test and an upload work, each after one refused handshake.
TEST_F(TlsTest, ServerOfTls13OnlyIsReachedOnTheSecondHandshake) {
    for (const VTestServerTls tls : {VTestServerTls::Explicit, VTestServerTls::Implicit}) {
        SCOPED_TRACE(SchemeName(tls));
        VFtpTestServer::Options options;
        options.tls = tls;
        options.tls13Only = true;
        VFtpTestServer server(options);
        ConfigureFor(server, tls);
        Trust(VTestCertificates::Get().Authority().c_str());
        command.Services().ClearReports();

        ::setenv("XDG_RUNTIME_DIR", local.Path().c_str(), 1);
        EXPECT_TRUE(command.Command().TestConnection());
        ::unsetenv("XDG_RUNTIME_DIR");
        const std::string content = Pattern(300000, 7);
        const std::string name = std::string(SchemeName(tls)) + ".mp4";
        command.AddFile(LocalFile(name, content));
        EXPECT_EQ(command.Command().Execute(), V_OK);
        EXPECT_TRUE(ReadFileBytes(server.Root() / name) == content);

        // Each of the two sessions: one handshake refused, then one that completed, and the
        // login only inside the second.
        EXPECT_EQ(server.Connections(), 4);
        EXPECT_EQ(server.TlsHandshakes(), 2);
        EXPECT_EQ(server.CommandsNamed("PASS").size(), 2u);
        EXPECT_THAT(server.DataConnections(), Each(Field(&VLoggedDataConnection::tls, true)));
    }
}

// On the loopback interface the user name and the password travel only inside TLS: the
// clear text of the control connection ends with AUTH TLS.
TEST_F(TlsTest, LoginCrossesTheWireOnlyInsideTls) {
    VFtpTestServer::Options options;
    options.tls = VTestServerTls::Explicit;
    VFtpTestServer server(options);
    VRecordingProxy proxy(server.Port());
    Configure(server, "ftpes://127.0.0.1", proxy.Port());
    Trust(VTestCertificates::Get().Authority().c_str());
    command.AddFile(LocalFile("a.mp4", Pattern(5000, 3)));
    events.interests = kTransferEventsWantTrace;

    EXPECT_EQ(command.Command().Execute(), V_OK);

    // The trace shows the protected session as it is inside TLS, the password masked.
    EXPECT_THAT(events.lines, ::testing::IsSupersetOf({std::string("> AUTH TLS"), "> USER " + server.User(),
                                                       std::string("> PASS ****"), std::string("> PBSZ 0"),
                                                       std::string("> PROT P")}));
    for (const std::string& line : events.lines) EXPECT_THAT(line, Not(HasSubstr(server.Password())));

    const std::string sent = proxy.ToServer();
    EXPECT_EQ(sent.rfind("AUTH TLS\r\n", 0), 0u) << "the first bytes sent were not AUTH TLS";
    EXPECT_THAT(sent, Not(HasSubstr(server.Password())));
    EXPECT_THAT(sent, Not(HasSubstr("USER")));
    EXPECT_THAT(sent, Not(HasSubstr(server.User())));
    EXPECT_EQ(server.CommandsNamed("PASS").size(), 1u);
}

// A server that sends on a data connection while the end of the file is still on its way
// (as TLS 1.3 servers do) gets the whole file: the client does not close the connection
// until everything it queued has been taken, so no reset throws the tail away. The test
// server accepts a data connection that ends without close_notify, as many do, so a file cut
// short would be stored and answered with 226.
TEST_F(TlsTest, FileIsWholeWhenTheServerSendsDuringTheUpload) {
    for (const VTestServerTls tls : {VTestServerTls::Explicit, VTestServerTls::Implicit}) {
        SCOPED_TRACE(SchemeName(tls));
        VFtpTestServer::Options options;
        options.tls = tls;
        VFtpTestServer server(options);
        server.SetSwitches(R"({"tls_data_interject": 0.5})");
        ConfigureFor(server, tls);
        Trust(VTestCertificates::Get().Authority().c_str());
        const std::string bytes = Pattern(200000, 17);
        VCommandUnderTest run;
        run.Apply(settings);
        run.AddFile(LocalFile("whole.mp4", bytes));

        EXPECT_EQ(run.Command().Execute(), V_OK);

        const std::string arrived = ReadFileBytes(server.Root() / "whole.mp4");
        EXPECT_EQ(arrived.size(), bytes.size());
        EXPECT_TRUE(arrived == bytes);
    }
}

struct UnprotectedCase {
    const char* name;
    const char* scheme;
    std::uint32_t code;
    // A failed handshake is tried once more with TLS 1.3 allowed (a server of 1.3 only
    // refuses the first), so a server that speaks no TLS at all sees two connections.
    int connections;
};

void PrintTo(const UnprotectedCase& c, std::ostream* os) { *os << c.name; }

class ServerWithoutTlsTest : public TlsTest, public ::testing::WithParamInterface<UnprotectedCase> {};

// A server that offers no TLS never hears the user or the password: not after a refused
// AUTH TLS, and not after a failed handshake.
TEST_P(ServerWithoutTlsTest, NeverReceivesTheLogin) {
    const UnprotectedCase& param = GetParam();
    VFtpTestServer server;
    VRecordingProxy proxy(server.Port());
    Configure(server, std::string(param.scheme) + "127.0.0.1", proxy.Port());
    Trust(VTestCertificates::Get().Authority().c_str());
    command.AddFile(LocalFile("a.mp4", "data"));

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    ExpectConnectionFailure(param.code);
    EXPECT_EQ(server.Connections(), param.connections);
    EXPECT_THAT(server.CommandsNamed("USER"), IsEmpty());
    EXPECT_THAT(server.CommandsNamed("PASS"), IsEmpty());
    EXPECT_THAT(server.CommandsNamed("STOR"), IsEmpty());
    EXPECT_THAT(proxy.ToServer(), AllOf(Not(HasSubstr("USER")), Not(HasSubstr(server.Password()))));
}

INSTANTIATE_TEST_SUITE_P(Schemes, ServerWithoutTlsTest,
                         ::testing::Values(UnprotectedCase{"explicit", "ftpes://", VFtpError::kTlsRefused, 1},
                                           UnprotectedCase{"implicit", "ftps://", VFtpError::kSecureChannelError, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsTest, ExplicitTlsRefusedByTheServerIsAskedForWithAuthTlsFirst) {
    VFtpTestServer server;
    Configure(server, "ftpes://127.0.0.1", server.Port());
    EXPECT_FALSE(command.Command().TestConnection());
    ExpectConnectionFailure(VFtpError::kTlsRefused);
    const auto auth = server.CommandsNamed("AUTH");
    ASSERT_FALSE(auth.empty());
    EXPECT_EQ(auth.front().line, "AUTH TLS");
    EXPECT_THAT(Verbs(server), Each(AllOf(Not("USER"), Not("PASS"))));
}

// A server that takes the login inside TLS but will not protect the data connections
// (PROT P refused) gets no file in clear: the connection fails before any data connection.
TEST_F(TlsTest, RefusedDataProtectionIsAConnectionFailure) {
    for (const VTestServerTls tls : {VTestServerTls::Explicit, VTestServerTls::Implicit}) {
        SCOPED_TRACE(SchemeName(tls));
        VFtpTestServer::Options options;
        options.tls = tls;
        VFtpTestServer server(options);
        server.SetSwitches(R"({"refuse_prot": true})");
        ConfigureFor(server, tls);
        Trust(VTestCertificates::Get().Authority().c_str());
        events.lines.clear();
        VCommandUnderTest run;
        run.Services().SetTransferEvents(&events);
        run.Apply(settings);
        run.AddFile(LocalFile("a.mp4", "data"));

        EXPECT_EQ(run.Command().Execute(), V_E_FTP);

        const auto reports = run.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(Utf8(reports[0].text), kConnectionFailureText);
        EXPECT_EQ(VPlatformFtpClient().LastError(), VFtpError::kTlsRefused);
        EXPECT_THAT(events.lines,
                    Contains(StartsWith("connection failed " + std::to_string(VFtpError::kTlsRefused) + " ")));
        EXPECT_EQ(server.CommandsNamed("PROT").size(), 1u) << "the refusal reached the client";
        EXPECT_THAT(server.CommandsNamed("STOR"), IsEmpty());
        EXPECT_THAT(server.DataConnections(), IsEmpty());
        EXPECT_FALSE(fs::exists(server.Root() / "a.mp4"));
        run.Services().SetTransferEvents(nullptr);
    }
}

enum class TrustStore { System, TestAuthority, MissingFile };

struct CertificateCase {
    const char* name;
    const char* certificate;  // one of VTestCertificates' files
    TrustStore trust;
    std::uint32_t code;
};

void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.name; }

fs::path CertificateFile(const std::string& which) {
    const VTestCertificates& certificates = VTestCertificates::Get();
    if (which == "server") return certificates.Server();
    if (which == "other-name") return certificates.OtherName();
    if (which == "expired") return certificates.Expired();
    return certificates.Untrusted();
}

class CertificateTest : public TlsTest, public ::testing::WithParamInterface<CertificateCase> {};

// Each refused certificate has its own code, the login never reaches the server, and the
// connection is not made in clear instead.
TEST_P(CertificateTest, RefusedBeforeTheLogin) {
    const CertificateCase& param = GetParam();
    for (const VTestServerTls tls : {VTestServerTls::Explicit, VTestServerTls::Implicit}) {
        SCOPED_TRACE(SchemeName(tls));
        VFtpTestServer::Options options;
        options.tls = tls;
        options.certificate = CertificateFile(param.certificate);
        VFtpTestServer server(options);
        ConfigureFor(server, tls);
        const fs::path missing = local.Path() / "no-such-store.pem";
        switch (param.trust) {
        case TrustStore::System:
            Trust(nullptr);
            break;
        case TrustStore::TestAuthority:
            Trust(VTestCertificates::Get().Authority().c_str());
            break;
        case TrustStore::MissingFile:
            Trust(missing.c_str());
            break;
        }
        command.Services().ClearReports();
        events.lines.clear();

        EXPECT_FALSE(command.Command().TestConnection());

        ExpectConnectionFailure(param.code);
        EXPECT_THAT(server.CommandsNamed("USER"), IsEmpty());
        EXPECT_THAT(server.CommandsNamed("PASS"), IsEmpty());
        EXPECT_THAT(server.DataConnections(), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Certificates, CertificateTest,
                         ::testing::Values(
                             // The test CA is in no system store: its server is not trusted until it is named.
                             CertificateCase{"test_ca_not_in_system_store", "server", TrustStore::System,
                                             VFtpError::kInvalidCertificateAuthority},
                             CertificateCase{"unknown_issuer", "untrusted", TrustStore::TestAuthority,
                                             VFtpError::kInvalidCertificateAuthority},
                             // A trust store that cannot be read trusts nothing; it never means "check nothing".
                             CertificateCase{"unreadable_trust_store", "server", TrustStore::MissingFile,
                                             VFtpError::kInvalidCertificateAuthority},
                             CertificateCase{"issued_for_another_name", "other-name", TrustStore::TestAuthority,
                                             VFtpError::kCertificateNameInvalid},
                             CertificateCase{"expired", "expired", TrustStore::TestAuthority,
                                             VFtpError::kCertificateDateInvalid}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server refused with the system store is the same server that works once the test CA
// is named: nothing else stood in the way.
TEST_F(TlsTest, UntrustedServerWorksOnceItsAuthorityIsNamed) {
    VFtpTestServer::Options options;
    options.tls = VTestServerTls::Explicit;
    VFtpTestServer server(options);
    Configure(server, "ftpes://127.0.0.1", server.Port());
    command.AddFile(LocalFile("a.mp4", Pattern(3000, 9)));

    Trust(nullptr);
    EXPECT_EQ(command.Command().Execute(), V_E_FTP);
    ExpectConnectionFailure(VFtpError::kInvalidCertificateAuthority);
    EXPECT_FALSE(fs::exists(server.Root() / "a.mp4"));

    command.Services().ClearReports();
    Trust(VTestCertificates::Get().Authority().c_str());
    EXPECT_EQ(command.Command().Execute(), V_OK);
    EXPECT_THAT(command.Reports(), IsEmpty());
    EXPECT_EQ(ReadFileBytes(server.Root() / "a.mp4"), Pattern(3000, 9));
}

struct RefusedNameCase {
    const char* name;
    const char* serverName;  // "PORT" stands for the server's port
    std::uint32_t code;
};

void PrintTo(const RefusedNameCase& c, std::ostream* os) { *os << c.serverName; }

class RefusedServerNameTest : public TlsTest, public ::testing::WithParamInterface<RefusedNameCase> {};

// A server name with more than a host, or with a scheme the client does not speak, is
// refused before any connection is made.
TEST_P(RefusedServerNameTest, NothingIsSent) {
    const RefusedNameCase& param = GetParam();
    VFtpTestServer server;
    std::string name = param.serverName;
    if (const auto at = name.find("PORT"); at != std::string::npos) name.replace(at, 4, std::to_string(server.Port()));
    Configure(server, name, server.Port());

    EXPECT_FALSE(command.Command().TestConnection());

    ExpectConnectionFailure(param.code);
    EXPECT_EQ(server.Connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, RefusedServerNameTest,
                         ::testing::Values(RefusedNameCase{"path", "ftpes://127.0.0.1/path", VFtpError::kInvalidUrl},
                                           RefusedNameCase{"user", "ftpes://tester@127.0.0.1", VFtpError::kInvalidUrl},
                                           RefusedNameCase{"port", "ftpes://127.0.0.1:PORT", VFtpError::kInvalidUrl},
                                           RefusedNameCase{"plain_port", "127.0.0.1:PORT", VFtpError::kInvalidUrl},
                                           RefusedNameCase{"sftp", "sftp://127.0.0.1", VFtpError::kUnrecognizedScheme},
                                           RefusedNameCase{"http", "HTTP://127.0.0.1", VFtpError::kUnrecognizedScheme}),
                         [](const auto& info) { return std::string(info.param.name); });

// ftp:// is plain FTP, as a bare host name is.
TEST_F(TlsTest, FtpSchemeIsPlainFtp) {
    VFtpTestServer server;
    Configure(server, "FTP://127.0.0.1", server.Port());
    command.AddFile(LocalFile("a.mp4", "plain"));
    EXPECT_EQ(command.Command().Execute(), V_OK);
    EXPECT_THAT(server.CommandsNamed("AUTH"), IsEmpty());
    EXPECT_EQ(ReadFileBytes(server.Root() / "a.mp4"), "plain");
}

}  // namespace
}  // namespace Marigold::Testing
