// One owned handle of a platform layer (crypto provider, FTP client, temporary files),
// given back to the layer that made it when its holder goes. Traits names the layer
// (Owner), the handle's type (Value, empty when it compares equal to Value{}) and how it is
// given back (Release, true when the layer took it back).
#pragma once

#include <utility>

namespace Marigold {

template <class Traits>
class VPlatformHandle {
public:
    using Owner = typename Traits::Owner;
    using Value = typename Traits::Value;

    VPlatformHandle() = default;
    explicit VPlatformHandle(Owner& owner) : owner_(&owner) {}
    VPlatformHandle(Owner& owner, Value value) : owner_(&owner), value_(value) {}
    ~VPlatformHandle() { Release(); }
    VPlatformHandle(const VPlatformHandle&) = delete;
    VPlatformHandle& operator=(const VPlatformHandle&) = delete;
    VPlatformHandle(VPlatformHandle&& other) noexcept
        : owner_(other.owner_), value_(std::exchange(other.value_, Value{})) {}
    VPlatformHandle& operator=(VPlatformHandle&& other) noexcept {
        if (this != &other) {
            Release();
            owner_ = other.owner_;
            value_ = std::exchange(other.value_, Value{});
        }
        return *this;
    }

    // For the out parameter of the call that obtains the handle.
    Value* Put() {
        Release();
        return &value_;
    }
    Value Get() const { return value_; }
    explicit operator bool() const { return value_ != Value{}; }

    // Gives the handle back now, for the places where the order of release is fixed or
    // its failure is reported. True when nothing was held or the layer took it back.
    bool Release() {
        if (value_ == Value{}) return true;
        return Traits::Release(*owner_, std::exchange(value_, Value{}));
    }
    void Reset() { Release(); }

private:
    Owner* owner_ = nullptr;
    Value value_{};
};

}  // namespace Marigold
