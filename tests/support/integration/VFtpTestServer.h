// A real FTP server for a test: tests/fixtures/ftp_server.py (or proftpd, see Options)
// started as a child process on free ports of 127.0.0.1 and ::1, with its own root
// directory, event log and fault switches. The server ends, by its process id, when the
// object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/FileBytes.h"
#include "support/ScopedEnvironment.h"

namespace Marigold::Testing {

// A directory of its own under the system's temporary directory, removed with all it
// holds when the object goes.
class VScratchDirectory {
public:
    explicit VScratchDirectory(const std::string& prefix = "ftp-test");
    ~VScratchDirectory();
    VScratchDirectory(const VScratchDirectory&) = delete;
    VScratchDirectory& operator=(const VScratchDirectory&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct VLoggedCommand {
    int session;
    std::string line;  // as received, control characters included; PASS is masked
    std::string Verb() const;
    std::string Argument() const;
};

struct VLoggedTransfer {
    int session;
    bool complete;
    std::uint64_t bytes;
    std::string path;  // the server's path, from its root: "/up/a.mp4"
    std::string tailHex;
};

// Certificates made for this test process by tests/fixtures/make_test_certificates.sh, once,
// in a scratch directory that goes when the process ends. See the script for each file.
class VTestCertificates {
public:
    static const VTestCertificates& Get();
    std::filesystem::path Authority() const { return dir_ / "ca.pem"; }  // a trust store
    std::filesystem::path AuthorityDirectory() const { return dir_ / "ca-dir"; }
    std::filesystem::path Server() const { return dir_ / "server.pem"; }
    std::filesystem::path OtherName() const { return dir_ / "other-name.pem"; }
    std::filesystem::path Expired() const { return dir_ / "expired.pem"; }
    std::filesystem::path Untrusted() const { return dir_ / "untrusted.pem"; }

private:
    VTestCertificates();
    VScratchDirectory scratch_{"ftp-certs"};
    std::filesystem::path dir_;
};

using VScopedEnvironment = ScopedEnvironment;

enum class VTestServerTls { None, Explicit, Implicit };

struct VLoggedDataConnection {
    int session;
    bool tls;
};

class VFtpTestServer {
public:
    struct Options {
        std::string user = "tester";
        std::string password = "Pa55-w0rd!";
        double authDelaySeconds = 0.05;  // the server's pause before refusing a login
        // FTP over TLS, with this key and certificate (the server's from
        // VTestCertificates when empty). Explicit TLS requires TLS for the login and data.
        VTestServerTls tls = VTestServerTls::None;
        std::filesystem::path certificate;
        bool tls13Only = false;  // the server speaks nothing older than TLS 1.3
        // Debian's proftpd with its digest module (HASH, XSHA256, ...) instead of the
        // project's own server, through tests/fixtures/proftpd_server.py from the copy that
        // scripts/test-servers.sh unpacked. The user, the password, the root, the ports and
        // Commands() are as with the own server (a session is proftpd's process id); the
        // fault switches, TLS, the authentication delay and the other logs are the own
        // server's alone.
        bool proftpd = false;
    };

    VFtpTestServer();
    explicit VFtpTestServer(const Options& options);
    ~VFtpTestServer();
    VFtpTestServer(const VFtpTestServer&) = delete;
    VFtpTestServer& operator=(const VFtpTestServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::uint16_t Port6() const { return port6_; }  // 0 when ::1 is not available
    const std::string& User() const { return options_.user; }
    const std::string& Password() const { return options_.password; }
    const std::filesystem::path& Root() const { return root_; }
    // The server's process, for a test that ends it abruptly. It stays this object's
    // child until the object goes, so the number cannot pass to another process meanwhile.
    pid_t Pid() const { return pid_; }

    // Replaces the fault switches (JSON, see the fixture script); "{}" clears them.
    void SetSwitches(const std::string& json);

    std::vector<VLoggedCommand> Commands() const;
    std::vector<VLoggedCommand> CommandsNamed(const std::string& verb) const;
    std::vector<VLoggedTransfer> Transfers() const;
    // The transfers once the log holds at least count of them, or what it holds after a
    // bound that only a broken run reaches. The server writes a transfer's entry when it is
    // done with the data connection, which may be after the client has had its answer (a
    // reset connection especially), so a test that counts transfers waits for them.
    std::vector<VLoggedTransfer> TransfersOnceThereAre(std::size_t count) const;
    std::vector<VLoggedDataConnection> DataConnections() const;
    int Connections() const;
    // Control connections whose TLS handshake completed.
    int TlsHandshakes() const;

private:
    void Launch(std::vector<std::string> arguments);
    void DumpLogWhenAsked() const;
    void TakePorts(const std::string& line);
    std::vector<std::string> LogLines(const char* kind) const;

    Options options_;
    VScratchDirectory scratch_;
    std::filesystem::path root_;
    std::filesystem::path log_;
    std::filesystem::path control_;
    pid_t pid_ = -1;               // the child; -1 on Windows, where wine does not tell it
    std::uintptr_t lifeline_ = 0;  // Windows: the connection whose end ends the server
    std::uint16_t port_ = 0;
    std::uint16_t port6_ = 0;
};

// The contents of a file, or of the server's copy of one.
// Bytes that differ from file to file (by seed) and from place to place within one.
std::string Pattern(std::size_t size, unsigned seed);

}  // namespace Marigold::Testing
