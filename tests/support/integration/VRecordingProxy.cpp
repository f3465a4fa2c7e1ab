/*
 * Stands between a client and a server on the loopback address and keeps a copy of the bytes
 * passing each way. One thread accepts clients and starts a relay thread for each, which opens its
 * own connection to the target port. The relays append to two shared strings under mutex_, so
 * bytes of simultaneous connections are mixed there in order of arrival. The threads wait in short
 * slices and check stopping_ between them, which lets the destructor join them.
 */
#include "support/integration/VRecordingProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace Marigold::Testing {

namespace {

// Waits for a socket in slices, so that a stopping proxy is noticed.
constexpr int kSliceMs = 50;

int ConnectTo(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // On success the caller owns the socket and must close it.
    if (socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return socket;
    if (socket >= 0) ::close(socket);
    return -1;
}

}  // namespace

VRecordingProxy::VRecordingProxy(std::uint16_t targetPort) : target_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the recording proxy could not listen");
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses listener_ at once.
    acceptor_ = std::thread([this] { Accept(); });
}

VRecordingProxy::~VRecordingProxy() {
    stopping_ = true;
    // With the acceptor gone, relays_ can no longer grow, so the swap below catches each relay.
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> relays;
    {
        // The relays are joined outside the lock: a relay needs mutex_ to record its bytes, and
        // joining while holding it could wait for ever.
        const std::lock_guard<std::mutex> lock(mutex_);
        relays.swap(relays_);
    }
    for (std::thread& relay : relays) relay.join();
}

std::string VRecordingProxy::ToServer() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return toServer_;
}

std::string VRecordingProxy::ToClient() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return toClient_;
}

void VRecordingProxy::Accept() {
    while (!stopping_) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, kSliceMs) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const std::lock_guard<std::mutex> lock(mutex_);
        relays_.emplace_back([this, client] { Relay(client); });
    }
}

void VRecordingProxy::Relay(int client) {
    const int server = ConnectTo(target_);
    if (server < 0) {
        ::close(client);
        return;
    }
    pollfd sockets[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    bool open = true;
    while (open && !stopping_) {
        if (::poll(sockets, 2, kSliceMs) <= 0) continue;
        for (int side = 0; side < 2 && open; ++side) {
            // A hang-up or error also goes on to recv, which then reports the end of the
            // connection.
            if ((sockets[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = ::recv(sockets[side].fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                // Only an interrupted call keeps the relay going. When either side closes, both
                // connections end.
                open = got < 0 && errno == EINTR;
                continue;
            }
            {
                // Recorded before being passed on, so bytes that the other side has received are
                // already in the record.
                const std::lock_guard<std::mutex> lock(mutex_);
                (side == 0 ? toServer_ : toClient_).append(buffer, static_cast<std::size_t>(got));
            }
            const int to = sockets[1 - side].fd;
            // send may take only part of the data, so the loop goes on from the first unsent byte.
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t put = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                if (put < 0) {
                    if (errno == EINTR) continue;
                    open = false;
                    break;
                }
                sent += put;
            }
        }
    }
    ::close(client);
    ::close(server);
}

}  // namespace Marigold::Testing
