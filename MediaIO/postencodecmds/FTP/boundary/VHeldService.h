// A named service taken from the host's services manager and given back through it when
// its holder goes (or at Release, where the order of release is fixed).
#pragma once

#include <cstdint>

#include "../host/IVServicesManager.h"

namespace Marigold {

// Which acquisitions are given back. A host sees ReleaseService exactly as often as it
// did before the holder existed, so each holder keeps the way of its place:
enum class VGiveBack {
    Always,    // whenever a services manager was asked, also when it had no such service
    WhenHeld,  // only a service that was had
};

template <class Service>
class VHeldService {
public:
    VHeldService(const char* name, std::int32_t selector, VGiveBack giveBack)
        : name_(name), selector_(selector), giveBack_(giveBack) {}
    ~VHeldService() { Release(); }
    VHeldService(const VHeldService&) = delete;
    VHeldService& operator=(const VHeldService&) = delete;

    // Asks the services manager (null: nothing is asked) for the service; Get stays null
    // when the host has none.
    void Acquire(IVServicesManager* services) {
        Release();
        if (services == nullptr) return;
        services_ = services;
        services->AcquireService(name_, selector_, reinterpret_cast<void**>(&service_));
    }
    void Release() {
        if (services_ == nullptr) return;
        if (service_ != nullptr || giveBack_ == VGiveBack::Always)
            services_->ReleaseService(name_, selector_, reinterpret_cast<void**>(&service_));
        services_ = nullptr;
        service_ = nullptr;
    }

    Service* Get() const { return service_; }
    Service* operator->() const { return service_; }
    explicit operator bool() const { return service_ != nullptr; }

private:
    const char* name_;
    std::int32_t selector_;
    VGiveBack giveBack_;
    IVServicesManager* services_ = nullptr;
    Service* service_ = nullptr;
};

}  // namespace Marigold
