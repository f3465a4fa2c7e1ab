/*
 * Starts an FTP server as a child process, learns its ports from one line of text, and afterwards
 * observes it only through its log file and steers it through a switches file. The constructor
 * lays out the scratch directory, builds the argument list and calls Launch, which has one form
 * for wine and one for Linux; both end in TakePorts. The query methods keep no state: each call
 * reads the log again through LogLines and parses the entries of one kind, so a result is a
 * snapshot that a running server may already have outgrown.
 */
#include "support/integration/VFtpTestServer.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ScratchDirectory.h"

namespace Marigold::Testing {

namespace fs = std::filesystem;

VScratchDirectory::VScratchDirectory(const std::string& prefix) : path_(ScratchDirectory::MakeUnique(prefix)) {}

VScratchDirectory::~VScratchDirectory() {
    // The error_code overload reports a failed removal instead of throwing, which in a destructor
    // would end the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Without a space, find gives npos and substr returns the whole line: "QUIT" stays "QUIT", and
// "STOR a b.mp4" gives "STOR".
std::string VLoggedCommand::Verb() const { return line.substr(0, line.find(' ')); }

std::string VLoggedCommand::Argument() const {
    // Splits at the first space only, so an argument keeps its own spaces: "STOR a b.mp4" gives "a
    // b.mp4".
    const auto space = line.find(' ');
    return space == std::string::npos ? std::string() : line.substr(space + 1);
}

namespace {

// How long a test server may take to start and say its ports: generous, since it is a Python
// program that a loaded two-core machine may start slowly, under wine all the more.
constexpr std::chrono::seconds kStartWait{60};

// Undoes the log's \xHH escapes.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure that both digits exist; a cut-off escape at the end is copied as it
        // stands. For "\x41" at i = 0 the size is 4, so 3 < 4 holds, 'A' is added, and i moves by
        // 3 plus the loop's own step. An escape whose first digit is not hexadecimal makes stoi
        // throw.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

#if !defined(_WIN32)
// Reads one line from the child's standard output, waiting at most timeout.
std::string ReadLine(int descriptor, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.empty() || line.back() != '\n') {
        // The time left is worked out anew on each round, so a server that sends its line in
        // pieces cannot stretch the wait beyond the one deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("the FTP test server did not start");
        pollfd ready{descriptor, POLLIN, 0};
        // A timeout and an interrupted poll both go round again; the deadline check above is what
        // ends the loop.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        // One byte at a time, so that nothing after the newline is taken from the pipe.
        const ssize_t got = ::read(descriptor, &c, 1);
        // End of file comes only when no process holds the write end any more, which is why Launch
        // closes the parent's copy before reading. A failed execv shows up here too.
        if (got == 0) throw std::runtime_error("the FTP test server ended before it listened");
        if (got < 0 && errno != EINTR) throw std::runtime_error("reading the server's port failed");
        if (got == 1) line += c;
    }
    return line;
}

#endif

}  // namespace

// scratch_ is declared before dir_ and so is built first; its path is ready when dir_ copies it.
VTestCertificates::VTestCertificates() : dir_(scratch_.Path()) {
    const std::string command = std::string("/bin/bash ") + FTP_TEST_CERTIFICATE_SCRIPT + " '" + dir_.string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("making the test certificates failed (is openssl installed?)");
}

const VTestCertificates& VTestCertificates::Get() {
    // Built on the first call, once even with several threads calling. If the constructor throws,
    // nothing is kept and the next call runs the script again.
    static const VTestCertificates certificates;
    return certificates;
}

VFtpTestServer::VFtpTestServer() : VFtpTestServer(Options()) {}

VFtpTestServer::VFtpTestServer(const Options& options) : options_(options), scratch_("ftp-server") {
    root_ = scratch_.Path() / "root";
    log_ = scratch_.Path() / "events.log";
    control_ = scratch_.Path() / "switches.json";
    fs::create_directory(root_);
    WriteFileBytes(log_, "");

    if (options_.proftpd) {
        Launch({FTP_TEST_PYTHON, FTP_TEST_PROFTPD_SCRIPT, "--root", root_.string(), "--log", log_.string(), "--user",
                options_.user, "--password", options_.password, "--ipv6"});
        return;
    }
    // to_string writes six decimals, so 0.05 is passed as "0.050000" and a delay below half a
    // millionth of a second becomes zero.
    const std::string delay = std::to_string(options_.authDelaySeconds);
    std::vector<std::string> arguments = {FTP_TEST_PYTHON, FTP_TEST_SERVER_SCRIPT,
                                          "--root",        root_.string(),
                                          "--log",         log_.string(),
                                          "--control",     control_.string(),
                                          "--user",        options_.user,
                                          "--password",    options_.password,
                                          "--auth-delay",  delay,
                                          "--ipv6"};
    if (options_.tls != VTestServerTls::None) {
        // Get() runs only when TLS is wanted and no certificate was named, so a test without TLS
        // does not need the certificate script to work.
        const fs::path certificate =
            options_.certificate.empty() ? VTestCertificates::Get().Server() : options_.certificate;
        arguments.insert(arguments.end(), {"--tls", options_.tls == VTestServerTls::Explicit ? "explicit" : "implicit",
                                           "--certificate", certificate.string()});
        // Nested in the TLS branch: tls13Only has no effect when tls is None.
        if (options_.tls13Only) arguments.insert(arguments.end(), {"--tls-least", "1.3"});
    }
    Launch(arguments);
}

#if defined(_WIN32)

namespace {

// The path as the Linux side names it: the server is a Linux process.
std::string UnixPath(const fs::path& path) {
    using Convert = char*(CDECL*)(LPCWSTR);
    // Looked up by name at run time because only wine's kernel32 exports it; linking against it
    // would fail elsewhere. On Windows proper the pointer is null and the launch stops with an
    // exception.
    static const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) throw std::runtime_error("the FTP test server needs wine's Linux side");
    char* converted = convert(path.wstring().c_str());
    if (converted == nullptr) throw std::runtime_error("no Linux name for " + path.string());
    std::string name(converted);
    // wine allocates the result on the process heap, so it goes back there, after the copy into
    // name.
    HeapFree(GetProcessHeap(), 0, converted);
    return name;
}

// The text as the inside of a JSON string.
std::string JsonEscaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        // Only quotes and backslashes are escaped: a"b becomes a\"b. The text must hold no control
        // characters, which JSON does not allow raw in a string.
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// One argument of a command line, quoted the way the command line is split again.
std::wstring Quoted(const std::string& argument) {
    // Each byte becomes one wide character, which is right for ASCII only.
    std::wstring wide(argument.begin(), argument.end());
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : wide) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote. One backslash and then a quote gives 2
        // * 1 + 1 = 3 backslashes and the quote, which is read back as the original pair; before
        // another character the count stays as it was.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // The closing quote follows, so trailing backslashes are doubled; otherwise the last one would
    // escape that quote and the argument would run into the next.
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

}  // namespace

// The server runs on the Linux side: wine starts a Linux program that it is given by its
// path, but neither waits for it nor knows its process id. So the server writes its ports to
// a file, and it ends when the lifeline connection, which this object holds, closes: when
// the object goes, or when the test process ends in any way.
void VFtpTestServer::Launch(std::vector<std::string> arguments) {
    // Winsock is started once for the process, on the first launch. A failure is remembered as
    // well, so later launches throw at once.
    static const bool sockets = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!sockets) throw std::runtime_error("WSAStartup failed");
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) throw std::runtime_error("no socket for the lifeline");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // The port in address is still 0, so bind picks a free one and getsockname writes it back for
    // --lifeline. Listening starts before the process does, so the server can connect as soon as
    // it runs.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(listener);
        throw std::runtime_error("the lifeline cannot listen");
    }

    const fs::path portFile = scratch_.Path() / "port";
    // The user and password go in a file, UTF-8 as they are: wine would hand texts beyond
    // ASCII on the command line over in the locale's character set.
    const fs::path loginFile = scratch_.Path() / "login.json";
    WriteFileBytes(loginFile, "{\"user\": \"" + JsonEscaped(options_.user) + "\", \"password\": \"" +
                                  JsonEscaped(options_.password) + "\"}");
    std::vector<std::string> given;
    // The swap leaves arguments empty, to be filled again below from given.
    given.swap(arguments);
    for (std::size_t i = 0; i < given.size(); ++i) {
        const std::string& option = given[i];
        // The option and its value are both dropped, since the login file replaces them. The extra
        // ++i here and in the next branch steps over the value, so a password that reads "--root"
        // is not mistaken for an option.
        if (i + 1 < given.size() && (option == "--user" || option == "--password")) {
            ++i;
        } else if (i + 1 < given.size() && (option == "--root" || option == "--log" || option == "--control")) {
            arguments.insert(arguments.end(), {option, UnixPath(given[++i])});
        } else {
            arguments.push_back(option);
        }
    }
    arguments.insert(arguments.end(), {"--login-file", UnixPath(loginFile)});
    arguments.insert(arguments.end(),
                     {"--port-file", UnixPath(portFile), "--lifeline", std::to_string(ntohs(address.sin_port))});
    std::wstring commandLine;
    for (const std::string& argument : arguments) commandLine += (commandLine.empty() ? L"" : L" ") + Quoted(argument);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. FALSE
    // keeps the listener from being inherited.
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        ::closesocket(listener);
        throw std::runtime_error("the FTP test server could not be started: " + std::to_string(GetLastError()));
    }
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);

    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    timeval wait{static_cast<long>(kStartWait.count()), 0};
    // Winsock ignores the first argument. A timeout gives 0 and an error gives -1, so anything but
    // 1 means that no connection came.
    if (::select(0, &ready, nullptr, nullptr, &wait) != 1) {
        ::closesocket(listener);
        throw std::runtime_error("the FTP test server did not call back");
    }
    lifeline_ = static_cast<std::uintptr_t>(::accept(listener, nullptr, nullptr));
    ::closesocket(listener);

    // A second, separate wait: the server may connect before its port file is written. If the time
    // runs out, line is still empty and TakePorts throws.
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(portFile, std::ios::binary);
        if (in && std::getline(in, line) && !line.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    TakePorts(line);
}

VFtpTestServer::~VFtpTestServer() {
    // Members are destroyed after this body, so scratch_ still holds the log here.
    DumpLogWhenAsked();
    if (lifeline_ != 0) ::closesocket(static_cast<SOCKET>(lifeline_));
}

#else

void VFtpTestServer::Launch(std::vector<std::string> arguments) {
    // argv points into the strings of arguments, which must stay unchanged until execv. It is
    // built before the fork, so that the child has only simple system calls left to make. execv
    // does not search PATH, so the first argument must be a path.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int output[2];
    // O_CLOEXEC keeps both pipe ends out of the server; the copy that dup2 puts on its standard
    // output does not carry the flag.
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    // The death signal set in the child follows the thread that forks, not just the process.
    // Create this object on a thread that lives as long as the server is needed.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The server goes with the test process, also when the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal will come; the changed parent id
        // reveals that case, and the child leaves by itself.
        if (::getppid() != parent) ::_exit(1);
        ::dup2(output[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    // When the constructor throws, the destructor does not run, so the child has to be ended and
    // reaped here.
    try {
        const std::string line = ReadLine(output[0], kStartWait);
        ::close(output[0]);
        TakePorts(line);
    } catch (...) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw;
    }
}

VFtpTestServer::~VFtpTestServer() {
    DumpLogWhenAsked();
    // Waiting reaps the child and also makes sure that the server has ended before scratch_
    // removes the directory it works in.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

#endif

// The server's first line names its ports: "PORT <IPv4 port> <IPv6 port>".
void VFtpTestServer::TakePorts(const std::string& line) {
    int port = 0;
    int port6 = 0;
    // Both numbers must be there, but only the IPv4 port must be above 0: "PORT 40021 0" is
    // accepted and leaves port6_ at 0. An empty line fails here.
    if (std::sscanf(line.c_str(), "PORT %d %d", &port, &port6) != 2 || port <= 0)
        throw std::runtime_error("unexpected line from the FTP test server: " + line);
    port_ = static_cast<std::uint16_t>(port);
    port6_ = static_cast<std::uint16_t>(port6);
}

// FTP_TEST_DUMP_LOG=1 shows what the server saw, for a test that needs looking into.
void VFtpTestServer::DumpLogWhenAsked() const {
    // Only the presence of the variable counts, so FTP_TEST_DUMP_LOG=0 turns the dump on as well.
    if (std::getenv("FTP_TEST_DUMP_LOG") == nullptr) return;
    std::ifstream in(log_, std::ios::binary);
    std::cerr << "--- FTP test server log\n" << in.rdbuf() << "---\n";
}

void VFtpTestServer::SetSwitches(const std::string& json) {
    // Written beside and renamed, so that the server never reads half a file.
    const fs::path next = control_.string() + ".new";
    WriteFileBytes(next, json);
    fs::rename(next, control_);
}

std::vector<std::string> VFtpTestServer::LogLines(const char* kind) const {
    std::ifstream in(log_, std::ios::binary);
    std::vector<std::string> lines;
    // The space belongs to the prefix, so a kind does not match a longer word that begins with it.
    // For "CMD", the entry "CMD 3 STOR a" comes back as "3 STOR a". A log that cannot be opened
    // gives an empty list.
    const std::string prefix = std::string(kind) + " ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

std::vector<VLoggedCommand> VFtpTestServer::Commands() const {
    std::vector<VLoggedCommand> commands;
    for (const std::string& line : LogLines("CMD")) {
        const auto space = line.find(' ');
        // The session number ends at the first space. Escapes are undone after the split, so a
        // decoded character cannot disturb it.
        commands.push_back({std::stoi(line.substr(0, space)), Unescape(line.substr(space + 1))});
    }
    return commands;
}

std::vector<VLoggedCommand> VFtpTestServer::CommandsNamed(const std::string& verb) const {
    std::vector<VLoggedCommand> named;
    for (const VLoggedCommand& command : Commands()) {
        // The comparison is exact, case included: a logged "stor" is not found as "STOR".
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
        // Skips just the one separator, so a path that itself begins with a space keeps it.
        fields.get();
        std::getline(fields, path);
        // The path may hold spaces and the tail does not, so the split is at the last one: "2 ok
        // 1024 /up/a b.mp4 00ff" gives the path "/up/a b.mp4" and the tail "00ff".
        const auto space = path.rfind(' ');
        transfer.tailHex = path.substr(space + 1);
        transfer.path = Unescape(path.substr(0, space));
        // Any status word other than "ok" counts as an incomplete transfer.
        transfer.complete = status == "ok";
        transfers.push_back(transfer);
    }
    return transfers;
}

std::vector<VLoggedTransfer> VFtpTestServer::TransfersOnceThereAre(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The first look comes before any sleep, so a log that already holds enough entries returns at
    // once. After 60 seconds the result may be shorter than count, so the caller still has to
    // check its size.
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

// Counts log entries, so connections that have since closed stay included.
int VFtpTestServer::Connections() const { return static_cast<int>(LogLines("CONN").size()); }

int VFtpTestServer::TlsHandshakes() const { return static_cast<int>(LogLines("TLS").size()); }

std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned value = seed;
    for (char& byte : bytes) {
        // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on each run, and
        // a shorter pattern is the start of a longer one. The byte comes from bits 16 to 23, as
        // the lowest bits of such a generator repeat quickly. With seed 1 the first value is
        // 1103527590, which shifted is 16838, and its low byte is 0xC6.
        value = value * 1103515245u + 12345u;
        byte = static_cast<char>(value >> 16);
    }
    return bytes;
}

}  // namespace Marigold::Testing
