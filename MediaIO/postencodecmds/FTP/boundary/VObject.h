// Reference counting and QueryInterface, written once. A class derives from
// VObject<Interface, IID...> and lists the identifiers it answers, first the one of its
// own interface; the first listed answers for IVUnknown's place in the order given.
#pragma once

#include <cstdint>

#include "../host/VHostTypes.h"
#include "VLock.h"

namespace Marigold {

template <class Interface, const GUID&... kAnswered>
class VObject : public Interface {
public:
    VResult QueryInterface(const GUID& identifier, void** out) final {
        VLockGuard guard(lock_);
        if (((identifier == kAnswered) || ...)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return V_OK;
        }
        *out = nullptr;
        return V_S_NOINTERFACE;
    }

    std::uint32_t AddRef() final {
        VLockGuard guard(lock_);
        return ++count_;
    }

    // The count is taken under the lock and the decision rests on it alone, so exactly
    // one Release destroys the object, outside the lock.
    std::uint32_t Release() final {
        std::uint32_t remaining;
        {
            VLockGuard guard(lock_);
            remaining = --count_;
        }
        if (remaining == 0) Destroy();
        return remaining;
    }

    // The one destroying operation, in the slot directly after the interface's operations.
    // The final class answers it with `delete this`. No class of the chain has a virtual
    // destructor: GCC's ABI would give it two table entries and Microsoft's one, so the
    // operations after it would sit in different slots for hosts of the two compilers.
    virtual void Destroy() = 0;

protected:
    VObject() = default;
    // Derived destructors hold Lock() while they release their members; the lock itself
    // goes last, with this base.
    ~VObject() = default;
    VObject(const VObject&) = delete;
    VObject& operator=(const VObject&) = delete;

    VLock& Lock() { return lock_; }

private:
    VLock lock_;
    std::uint32_t count_ = 0;
};

}  // namespace Marigold
