// What the transfer tests share: a real server, a local directory for the files to
// upload, and a command whose settings point at the server.
#pragma once

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <winsock2.h>
#include <io.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FTP/host/StringUtils.h"
#include "support/integration/VCommandUnderTest.h"
#include "support/integration/VFtpTestServer.h"

namespace Marigold::Testing {

// Whether a local file name may hold any character but the separator. Windows refuses
// control characters and ? * : < > | " in a name, and takes a backslash as a separator.
#if defined(_WIN32)
inline constexpr bool kLocalNamesTakeAnyCharacter = false;
#else
inline constexpr bool kLocalNamesTakeAnyCharacter = true;
#endif

inline std::u16string U16(const std::string& utf8) {
    UTF16String text;
    EXPECT_TRUE(StringUtils::VUTF8ToUTF16(utf8, text));
    return std::u16string(text.c_str(), text.length());
}

// What the tests shorten the client's timeouts to: long enough that a login or a reply on
// a loaded two-core machine (sanitizers and all) never runs into it, short enough that a
// test of a timeout does not wait long.
inline constexpr std::chrono::seconds kShortenedTimeout{5};

// Shortened timeouts for one test, and the waits between attempts a thousand times
// shorter; the previous ones come back when it ends.
class VScopedTimeouts {
public:
    explicit VScopedTimeouts(std::chrono::seconds all) : saved_(VGetFtpTimeouts()) {
        VFtpTimeouts shortened = saved_;
        shortened.connect = shortened.reply = shortened.stall = all;
        shortened.retryWaitUnit = std::chrono::milliseconds(1);
        VSetFtpTimeouts(shortened);
    }
    ~VScopedTimeouts() { VSetFtpTimeouts(saved_); }

private:
    VFtpTimeouts saved_;
};

// The waits between attempts (retry-wait) a thousand times shorter for as long as the object
// lives, so that a test of something else that fails an attempt on purpose does not sit out
// seconds of waits; a test of the waits themselves sets its own.
class VScopedRetryWaits {
public:
    explicit VScopedRetryWaits(std::chrono::milliseconds unit = std::chrono::milliseconds(1))
        : saved_(VGetFtpTimeouts()) {
        VFtpTimeouts shortened = saved_;
        shortened.retryWaitUnit = unit;
        VSetFtpTimeouts(shortened);
    }
    ~VScopedRetryWaits() { VSetFtpTimeouts(saved_); }
    VScopedRetryWaits(const VScopedRetryWaits&) = delete;
    VScopedRetryWaits& operator=(const VScopedRetryWaits&) = delete;

private:
    VFtpTimeouts saved_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, held until the
// object goes so that nothing else takes it meanwhile.
class VRefusingPort {
public:
#if defined(_WIN32)
    using Socket = SOCKET;
    using Length = int;
    static void CloseSocket(Socket socket) { ::closesocket(socket); }
#else
    using Socket = int;
    using Length = socklen_t;
    static void CloseSocket(Socket socket) { ::close(socket); }
#endif
    VRefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        Length length = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~VRefusingPort() { CloseSocket(socket_); }
    std::uint16_t Port() const { return port_; }

private:
    Socket socket_;
    std::uint16_t port_ = 0;
};

// Everything the process writes to standard output and standard error while it lives.
class VCapturedOutput {
public:
    VCapturedOutput() : file_(std::tmpfile()) {
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = ::dup(STDOUT_FILENO);
        savedError_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~VCapturedOutput() {
        Restore();
        std::fclose(file_);
    }
    std::string Take() {
        Restore();
        std::string text;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
        return text;
    }

private:
    void Restore() {
        if (savedOut_ < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut_, STDOUT_FILENO);
        ::dup2(savedError_, STDERR_FILENO);
        ::close(savedOut_);
        ::close(savedError_);
        savedOut_ = savedError_ = -1;
    }

    std::FILE* file_;
    int savedOut_ = -1;
    int savedError_ = -1;
};

class TransferTest : public ::testing::Test {
protected:
    TransferTest() {
        settings.port = server.Port();
        settings.user = U16(server.User());
        settings.password = U16(server.Password());
    }

    void SetUp() override { command.Apply(settings); }

    // Writes a local file and returns its path.
    std::filesystem::path LocalFile(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = local.Path() / std::filesystem::u8path(name);
        WriteFileBytes(path, bytes);
        return path;
    }

    std::vector<std::string> StoredPaths() const {
        std::vector<std::string> paths;
        for (const VLoggedCommand& stor : server.CommandsNamed("STOR")) paths.push_back(stor.Argument());
        return paths;
    }

    static std::filesystem::path TrashDirectory() { return std::getenv("TESTS_TRASH_DIR"); }

    VScopedRetryWaits shortWaits;
    VFtpTestServer server;
    VScratchDirectory local{"ftp-local"};
    VTransferSettings settings;
    VCommandUnderTest command;
};

// A transfer test whose connection test writes its local file into a directory of the
// test's own: the folder the platform's temporary files take (XDG_RUNTIME_DIR; on Windows
// TMP, which GetTempPathW reads) points there while the test runs.
class ConnectionTestFolderTest : public TransferTest {
protected:
#if defined(_WIN32)
    void SetUp() override {
        TransferTest::SetUp();
        SetEnvironmentVariableW(L"TMP", testFileFolder.Path().wstring().c_str());
    }
    void TearDown() override { SetEnvironmentVariableW(L"TMP", nullptr); }
#else
    void SetUp() override {
        TransferTest::SetUp();
        ::setenv("XDG_RUNTIME_DIR", testFileFolder.Path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
#endif

    VScratchDirectory testFileFolder{"ftp-runtime"};
};

}  // namespace Marigold::Testing
