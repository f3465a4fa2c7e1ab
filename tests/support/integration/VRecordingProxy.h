// A TCP relay on 127.0.0.1 that passes every connection on to a port of 127.0.0.1 and keeps
// every byte that went through in either direction, so that a test can look at what
// crossed the loopback interface. It ends its threads when the object goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Marigold::Testing {

class VRecordingProxy {
public:
    explicit VRecordingProxy(std::uint16_t targetPort);
    ~VRecordingProxy();
    VRecordingProxy(const VRecordingProxy&) = delete;
    VRecordingProxy& operator=(const VRecordingProxy&) = delete;

    std::uint16_t Port() const { return port_; }
    // Everything that went from the clients to the server, and back, so far.
    std::string ToServer() const;
    std::string ToClient() const;

private:
    void Accept();
    void Relay(int client);

    std::uint16_t target_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;  // guards the recordings and the relays
    std::vector<std::thread> relays_;
    std::string toServer_;
    std::string toClient_;
};

}  // namespace Marigold::Testing
