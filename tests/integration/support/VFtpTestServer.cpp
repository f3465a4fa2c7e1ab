/*
 * Runs a Python FTP server as a child process in a scratch directory and lets tests steer and
 * observe it through files. The constructor forks the server and returns only once the child has
 * printed its ports; the destructor ends it and waits for it. Switches reach the server as a JSON
 * file that is replaced whole, and what the server did comes back as a log that the accessors
 * parse afresh on each call. Scoped helpers for directories, certificates and environment
 * variables, and byte-exact file helpers, support this.
 */
#include "VFtpTestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace Marigold::Testing {

namespace fs = std::filesystem;

VScratchDirectory::VScratchDirectory(const std::string& prefix) {
    // mkdtemp writes the chosen name over the six X characters, so it needs this writable string,
    // which afterwards holds the real path.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

VScratchDirectory::~VScratchDirectory() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Without a space, find gives npos and substr returns the whole line, so a bare "QUIT" is its own
// verb.
std::string VLoggedCommand::Verb() const { return line.substr(0, line.find(' ')); }

std::string VLoggedCommand::Argument() const {
    const auto space = line.find(' ');
    return space == std::string::npos ? std::string() : line.substr(space + 1);
}

namespace {

// Undoes the log's \xHH escapes.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound requires both hex digits to be present; a shorter tail is copied as it stands.
        // In a\x20b the backslash is at 1, the digits "20" become one space, and i moves to 4,
        // then to b at 5 by the loop's own step.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Reads one line from the child's standard output, waiting at most timeout.
std::string ReadLine(int descriptor, std::chrono::milliseconds timeout) {
    std::string line;
    // A fixed deadline keeps the total wait bounded however many times poll wakes or is
    // interrupted.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.empty() || line.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("the FTP test server did not start");
        pollfd ready{descriptor, POLLIN, 0};
        // Timeout and interruption both go round again, where the deadline check decides whether
        // to give up.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        // One byte at a time, so nothing after the newline is taken from the pipe. The newline
        // stays in the returned line.
        const ssize_t got = ::read(descriptor, &c, 1);
        if (got == 0) throw std::runtime_error("the FTP test server ended before it listened");
        if (got < 0 && errno != EINTR) throw std::runtime_error("reading the server's port failed");
        if (got == 1) line += c;
    }
    return line;
}

}  // namespace

// dir_ is built from scratch_, so scratch_ must stay declared before it in the class: members are
// initialised in declaration order.
VTestCertificates::VTestCertificates() : dir_(scratch_.Path()) {
    const std::string command = std::string("/bin/bash ") + FTP_TEST_CERTIFICATE_SCRIPT + " '" +
                                dir_.string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("making the test certificates failed (is openssl installed?)");
}

const VTestCertificates& VTestCertificates::Get() {
    // Made on the first call and shared until the process exits. If the constructor throws, the
    // next call tries again.
    static const VTestCertificates certificates;
    return certificates;
}

VScopedEnvironment::VScopedEnvironment(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate the pointer from
    // getenv. had_ keeps a variable that was unset apart from one that was empty, so the
    // destructor can restore either. A null value unsets the variable for the scope.
    if (const char* old = std::getenv(name)) {
        had_ = true;
        saved_ = old;
    }
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

VScopedEnvironment::~VScopedEnvironment() {
    if (had_) {
        ::setenv(name_.c_str(), saved_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

VFtpTestServer::VFtpTestServer() : VFtpTestServer(Options()) {}

VFtpTestServer::VFtpTestServer(const Options& options)
    : options_(options), scratch_("ftp-server") {
    root_ = scratch_.Path() / "root";
    log_ = scratch_.Path() / "events.log";
    control_ = scratch_.Path() / "switches.json";
    fs::create_directory(root_);
    WriteFileBytes(log_, "");

    const std::string delay = std::to_string(options_.authDelaySeconds);
    std::vector<std::string> arguments = {
        FTP_TEST_PYTHON, FTP_TEST_SERVER_SCRIPT, "--root", root_.string(), "--log", log_.string(),
        "--control", control_.string(), "--user", options_.user, "--password", options_.password,
        "--auth-delay", delay, "--ipv6"};
    if (options_.tls != VTestServerTls::None) {
        const fs::path certificate = options_.certificate.empty()
                                         ? VTestCertificates::Get().Server()
                                         : options_.certificate;
        arguments.insert(arguments.end(),
                         {"--tls", options_.tls == VTestServerTls::Explicit ? "explicit" : "implicit",
                          "--certificate", certificate.string()});
    }
    std::vector<char*> argv;
    // These pointers refer into arguments, which must not change from here until execv. Building
    // them before the fork leaves only system calls for the child.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int output[2];
    // Close-on-exec keeps both pipe ends out of the server; the copy that dup2 puts on standard
    // output doesn't inherit the flag. With the parent's write end closed too, a child that dies
    // early shows up as end of file in ReadLine instead of a full timeout.
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The server goes with the test process, also when the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come, so a changed
        // parent ends the child here.
        if (::getppid() != parent) ::_exit(1);
        ::dup2(output[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    // A constructor that throws gets no destructor call, so the child has to be stopped and reaped
    // here.
    try {
        const std::string line = ReadLine(output[0], std::chrono::seconds(20));
        ::close(output[0]);
        // Both numbers must parse, but only the first must be positive: "PORT 2121 0" is accepted.
        int port = 0;
        int port6 = 0;
        if (std::sscanf(line.c_str(), "PORT %d %d", &port, &port6) != 2 || port <= 0)
            throw std::runtime_error("unexpected line from the FTP test server: " + line);
        port_ = static_cast<std::uint16_t>(port);
        port6_ = static_cast<std::uint16_t>(port6);
    } catch (...) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw;
    }
}

VFtpTestServer::~VFtpTestServer() {
    // FTP_TEST_DUMP_LOG=1 shows what the server saw, for a test that needs looking into.
    if (std::getenv("FTP_TEST_DUMP_LOG") != nullptr) {
        std::ifstream in(log_, std::ios::binary);
        std::cerr << "--- FTP test server log\n" << in.rdbuf() << "---\n";
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Each call replaces the whole set of switches, so "{}" drops those set before. The file doesn't
// exist until the first call.
void VFtpTestServer::SetSwitches(const std::string& json) {
    // Written beside and renamed, so that the server never reads half a file.
    const fs::path next = control_.string() + ".new";
    WriteFileBytes(next, json);
    fs::rename(next, control_);
}

std::vector<std::string> VFtpTestServer::LogLines(const char* kind) const {
    std::ifstream in(log_, std::ios::binary);
    std::vector<std::string> lines;
    // The trailing space makes the kind match as a whole word, and it is cut off together with the
    // kind.
    const std::string prefix = std::string(kind) + " ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

std::vector<VLoggedCommand> VFtpTestServer::Commands() const {
    std::vector<VLoggedCommand> commands;
    for (const std::string& line : LogLines("CMD")) {
        // Split before unescaping, at the first space only: "3 STOR my file.mp4" gives 3 and "STOR
        // my file.mp4".
        const auto space = line.find(' ');
        commands.push_back({std::stoi(line.substr(0, space)), Unescape(line.substr(space + 1))});
    }
    return commands;
}

std::vector<VLoggedCommand> VFtpTestServer::CommandsNamed(const std::string& verb) const {
    std::vector<VLoggedCommand> named;
    for (const VLoggedCommand& command : Commands()) {
        if (command.Verb() == verb) named.push_back(command);
    }
    return named;
}

std::vector<VLoggedTransfer> VFtpTestServer::Transfers() const {
    std::vector<VLoggedTransfer> transfers;
    for (const std::string& line : LogLines("XFER")) {
        std::istringstream fields(line);
        VLoggedTransfer transfer{};
        std::string status;
        std::string path;
        fields >> transfer.session >> status >> transfer.bytes;
        // Skips the single space after the byte count, so that the path doesn't begin with it.
        fields.get();
        std::getline(fields, path);
        // The path may contain spaces, so the tail is split off at the last one: "my file.ts 6162"
        // gives the path "my file.ts" and the tail "6162".
        const auto space = path.rfind(' ');
        transfer.tailHex = path.substr(space + 1);
        transfer.path = Unescape(path.substr(0, space));
        transfer.complete = status == "ok";
        transfers.push_back(transfer);
    }
    return transfers;
}

// Waits for the log to catch up with a transfer the client has already finished. After 60 seconds
// it returns what there is, so callers must check the size; it can also return more than count.
std::vector<VLoggedTransfer> VFtpTestServer::TransfersOnceThereAre(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<VLoggedTransfer> transfers = Transfers();
    while (transfers.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        transfers = Transfers();
    }
    return transfers;
}

std::vector<VLoggedDataConnection> VFtpTestServer::DataConnections() const {
    std::vector<VLoggedDataConnection> connections;
    for (const std::string& line : LogLines("DATA")) {
        const auto space = line.find(' ');
        connections.push_back({std::stoi(line.substr(0, space)), line.substr(space + 1) == "tls"});
    }
    return connections;
}

int VFtpTestServer::Connections() const { return static_cast<int>(LogLines("CONN").size()); }

int VFtpTestServer::TlsHandshakes() const { return static_cast<int>(LogLines("TLS").size()); }

std::string ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream bytes;
    // An empty file sets the fail state on bytes, not on in, and the result is simply an empty
    // string.
    bytes << in.rdbuf();
    return bytes.str();
}

// Replaces existing content; the parent directory must already exist.
void WriteFileBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The same seed gives the same bytes, and a shorter pattern is a prefix of a longer one. Unsigned
// arithmetic wraps by definition, so this holds for any length. Seed 1 gives 1103527590, shifted
// right by 16 is 16838, whose low byte is 0xC6.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned value = seed;
    for (char& byte : bytes) {
        value = value * 1103515245u + 12345u;
        byte = static_cast<char>(value >> 16);
    }
    return bytes;
}

}  // namespace Marigold::Testing
