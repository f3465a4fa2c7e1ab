// bench-perfile HOST PORT DIR FILE...
//
// Uploads the files over the module's own FTP client (one connection, anonymous login,
// passive, binary), as a run of the command does, and prints how long each upload took:
// "files 10000 median 0.142 ms p95 0.201 ms max 0.950 ms total 1.532 s". A file that
// waits for a timer instead of its sockets shows in the 95th percentile and the maximum,
// where the median of whole runs hides it. Exit status 1 when an upload failed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "host/StringUtils.h"
#include "platform/VFtpClient.h"

using namespace Marigold;

namespace {

UTF16String Text(const std::string& text) {
    UTF16String out;
    StringUtils::VUTF8ToUTF16(text, out);
    return out;
}

double Milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench-perfile HOST PORT DIR FILE...\n");
        return 2;
    }
    IVFtpClient& client = VPlatformFtpClient();
    VFtpHandleId session = client.Open(Text("bench-perfile"));
    if (session == nullptr) return 1;
    VFtpHandleId connection = client.Connect(session, Text(argv[1]), static_cast<std::uint16_t>(std::stoi(argv[2])),
                                             Text("anonymous"), Text("bench@localhost"), true);
    if (connection == nullptr) {
        std::fprintf(stderr, "bench-perfile: connect failed (%u)\n", client.LastError());
        client.Close(session);
        return 1;
    }
    std::string dir = argv[3];
    if (!dir.empty() && dir.back() != '/') dir += '/';

    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(argc - 4));
    int status = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 4; i < argc; ++i) {
        const std::string path = argv[i];
        const std::string name = path.substr(path.rfind('/') + 1);
        const auto before = std::chrono::steady_clock::now();
        if (!client.PutFile(connection, Text(path), Text(dir + name), true)) {
            std::fprintf(stderr, "bench-perfile: %s failed (%u)\n", path.c_str(), client.LastError());
            status = 1;
            break;
        }
        times.push_back(Milliseconds(std::chrono::steady_clock::now() - before));
    }
    const double total = Milliseconds(std::chrono::steady_clock::now() - started) / 1000.0;
    client.Close(connection);
    client.Close(session);
    if (times.empty()) return status;

    std::sort(times.begin(), times.end());
    const auto at = [&](double fraction) {
        return times[std::min(times.size() - 1,
                              static_cast<std::size_t>(fraction * static_cast<double>(times.size())))];
    };
    std::printf("files %zu median %.3f ms p95 %.3f ms max %.3f ms total %.3f s\n", times.size(), at(0.5), at(0.95),
                times.back(), total);
    return status;
}
