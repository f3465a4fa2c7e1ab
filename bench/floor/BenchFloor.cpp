// bench-floor: the two floors that the benchmark sets beside the FTP clients.
//
//   bench-floor ftp HOST PORT DIR FILE...   the least FTP allows: one control connection,
//                                           one login, TYPE I once, then per file only
//                                           EPSV and STOR
//   bench-floor ftp-size HOST PORT DIR FILE...
//                                           the same, and after each 226 the least check
//                                           that the file arrived whole: SIZE, its answer
//                                           compared with the bytes sent
//   bench-floor rtt HOST PORT COUNT         logs in as "ftp" does, then times COUNT round
//                                           trips of NOOP and 200 and prints their median,
//                                           minimum and maximum in milliseconds
//   bench-floor sink DIR [PORT]             a TCP receiver on 127.0.0.1 (PORT, or one the
//                                           system picks): prints its port,
//                                           then writes each connection's bytes to a new
//                                           file in DIR and closes the connection after
//                                           the file is closed; runs until it is ended
//   bench-floor send PORT FILE...           sends the files' bytes to the sink on
//                                           127.0.0.1 over one connection
//                                           and waits until the sink has closed its file
//
// "ftp" logs in as anonymous with the password in BENCH_FTP_PASSWORD (default
// "bench@localhost"). HOST must be a numeric address: nothing here looks a name up.
// Exit status 0 when every file was stored (226; with ftp-size, at its size) or sent whole,
// 1 otherwise, 2 on usage.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "bench-floor: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void DieErrno(const std::string& what) { Die(what + ": " + std::strerror(errno)); }

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

int ConnectTo(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr)
        Die(std::string("not a numeric address and port: ") + host + " " + port);
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) DieErrno("socket");
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) DieErrno(std::string("connect to port ") + port);
    freeaddrinfo(found);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            DieErrno("write");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Sends the whole file from its start and yields its size; a file shorter than its size
// said ends the run.
// Plain reads and writes of 64 KiB: into vsftpd on loopback they moved 1 GiB in 0.85 s
// where sendfile took 1.2 s (at a third of the CPU time), and the floor is about time.
off_t SendFile(int socket, const char* path) {
    const Descriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) DieErrno(path);
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) DieErrno(path);
    static std::vector<char> buffer(64 * 1024);
    off_t left = status.st_size;
    while (left > 0) {
        const ssize_t got = ::read(file.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) DieErrno(path);
        if (got == 0) Die(std::string(path) + " ended early");
        WriteAll(socket, buffer.data(), static_cast<std::size_t>(got));
        left -= got;
    }
    return status.st_size;
}

// The control connection: commands out, replies in (multi-line replies are read whole).
class Control {
public:
    explicit Control(int fd) : fd_(fd) {}

    // The reply's code; its last line is kept in lastLine_.
    int Reply() {
        std::string line = Line();
        if (line.size() < 4) Die("short reply: " + line);
        if (line[3] == '-') {
            const std::string end = line.substr(0, 3) + " ";
            do line = Line();
            while (line.compare(0, 4, end) != 0);
        }
        lastLine_ = line;
        return std::atoi(line.substr(0, 3).c_str());
    }

    int Command(const std::string& command) {
        const std::string text = command + "\r\n";
        WriteAll(fd_.Get(), text.data(), text.size());
        return Reply();
    }

    void Expect(const std::string& command, int code) {
        const int got = Command(command);
        if (got != code) Die(command.substr(0, 4) + ": " + lastLine_);
    }

    void ExpectReply(int code, const char* what) {
        if (Reply() != code) Die(std::string(what) + ": " + lastLine_);
    }

    const std::string& LastLine() const { return lastLine_; }

private:
    std::string Line() {
        for (;;) {
            const std::size_t end = buffered_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 2);
                return line;
            }
            char chunk[4096];
            const ssize_t got = ::read(fd_.Get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) DieErrno("read reply");
            if (got == 0) Die("the server closed the control connection");
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    Descriptor fd_;
    std::string buffered_;
    std::string lastLine_;
};

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Connects, greets and logs in as anonymous.
void LogIn(Control& control) {
    const char* password = std::getenv("BENCH_FTP_PASSWORD");
    control.ExpectReply(220, "greeting");
    if (control.Command("USER anonymous") == 331)
        control.Expect(std::string("PASS ") + (password ? password : "bench@localhost"), 230);
    else if (control.Command("NOOP") != 200)
        Die("login: " + control.LastLine());
}

int Ftp(int argc, char** argv, bool checkSize) {
    if (argc < 4) return 2;
    const char* host = argv[0];
    const char* port = argv[1];
    std::string dir = argv[2];
    if (!dir.empty() && dir.back() != '/') dir += '/';

    Control control(ConnectTo(host, port));
    LogIn(control);
    control.Expect("TYPE I", 200);

    for (int i = 3; i < argc; ++i) {
        const std::string path = argv[i];
        if (control.Command("EPSV") != 229) Die("EPSV: " + control.LastLine());
        const std::string& reply = control.LastLine();
        const std::size_t open = reply.find("(|||");
        if (open == std::string::npos) Die("EPSV: " + reply);
        const std::string dataPort = std::to_string(std::atoi(reply.c_str() + open + 4));
        const Descriptor data(ConnectTo(host, dataPort.c_str()));
        const int code = control.Command("STOR " + dir + BaseName(path));
        if (code != 150 && code != 125) Die("STOR: " + control.LastLine());
        const off_t sent = SendFile(data.Get(), path.c_str());
        ::shutdown(data.Get(), SHUT_WR);
        control.ExpectReply(226, "after STOR");
        if (!checkSize) continue;
        if (control.Command("SIZE " + dir + BaseName(path)) != 213) Die("SIZE: " + control.LastLine());
        if (control.LastLine() != "213 " + std::to_string(sent))
            Die("SIZE: " + control.LastLine() + " for " + std::to_string(sent) + " bytes sent");
    }
    control.Command("QUIT");
    return 0;
}

// The round trip that every command of an upload waits for: a command the server answers
// at once, on a logged-in control connection.
int RoundTrips(int argc, char** argv) {
    if (argc != 3) return 2;
    const int count = std::atoi(argv[2]);
    if (count < 1) return 2;
    Control control(ConnectTo(argv[0], argv[1]));
    LogIn(control);
    std::vector<double> milliseconds;
    for (int i = 0; i < count; ++i) {
        const auto started = std::chrono::steady_clock::now();
        control.Expect("NOOP", 200);
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    control.Command("QUIT");
    std::sort(milliseconds.begin(), milliseconds.end());
    const std::size_t n = milliseconds.size();
    const double median = n % 2 ? milliseconds[n / 2] : (milliseconds[n / 2 - 1] + milliseconds[n / 2]) / 2;
    std::printf("%.2f %.2f %.2f\n", median, milliseconds.front(), milliseconds.back());
    return 0;
}

int Sink(int argc, char** argv) {
    if (argc != 1 && argc != 2) return 2;
    const std::string dir = argv[0];
    const Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.Get() < 0) DieErrno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(argc == 2 ? std::atoi(argv[1]) : 0));
    const int one = 1;
    ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) DieErrno("bind");
    if (::listen(listener.Get(), 8) != 0) DieErrno("listen");
    socklen_t length = sizeof address;
    ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("%u\n", ntohs(address.sin_port));
    std::fflush(stdout);

    std::vector<char> buffer(1 << 20);
    for (unsigned long number = 0;; ++number) {
        const Descriptor connection(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.Get() < 0) {
            if (errno == EINTR) continue;
            DieErrno("accept");
        }
        const std::string path = dir + "/raw-" + std::to_string(number);
        {
            const Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (file.Get() < 0) DieErrno(path);
            for (;;) {
                const ssize_t got = ::read(connection.Get(), buffer.data(), buffer.size());
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                WriteAll(file.Get(), buffer.data(), static_cast<std::size_t>(got));
            }
        }
        // The file is closed before the sender sees the end of the connection.
    }
}

int Send(int argc, char** argv) {
    if (argc < 2) return 2;
    const Descriptor socket(ConnectTo("127.0.0.1", argv[0]));
    for (int i = 1; i < argc; ++i) SendFile(socket.Get(), argv[i]);
    ::shutdown(socket.Get(), SHUT_WR);
    char byte;
    while (::read(socket.Get(), &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 2;
    if (argc >= 2) {
        const std::string mode = argv[1];
        if (mode == "ftp")
            status = Ftp(argc - 2, argv + 2, false);
        else if (mode == "ftp-size")
            status = Ftp(argc - 2, argv + 2, true);
        else if (mode == "rtt")
            status = RoundTrips(argc - 2, argv + 2);
        else if (mode == "sink")
            status = Sink(argc - 2, argv + 2);
        else if (mode == "send")
            status = Send(argc - 2, argv + 2);
    }
    if (status == 2)
        std::fprintf(stderr,
                     "usage: bench-floor ftp|ftp-size HOST PORT DIR FILE... | bench-floor rtt HOST PORT COUNT | "
                     "bench-floor sink DIR [PORT] | "
                     "bench-floor send PORT FILE...\n");
    return status;
}
