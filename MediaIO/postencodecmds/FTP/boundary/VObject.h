// Reference counting and QueryInterface, written once. A class lists the interfaces it
// implements, each with the identifiers it answers for:
//     VObjectOf<VAnswers<IVFirst, IID_IVFirst, IID_IVUnknown>, VAnswers<IVSecond, IID_IVSecond>>
// The first interface is the object's own: its operation table is the object's primary
// table (slots in the contract's order, then Destroy), and it answers for IVUnknown where
// it lists it. A further interface has a table of its own, whose first
// three slots reach the same QueryInterface, AddRef and Release.
// VObject<Interface, IID...> is the object with one interface.
#pragma once

#include <cstdint>

#include "../host/VHostTypes.h"
#include "VLock.h"

namespace Marigold {

template <class Interface, const GUID&... kIdentifiers>
struct VAnswers {
    using Type = Interface;
    static bool For(const GUID& identifier) { return ((identifier == kIdentifiers) || ...); }
};

template <class... Answered>
class VObjectOf : public Answered::Type... {
public:
    // The interfaces are asked in the order listed; the first that answers gives its
    // pointer, so each identifier reaches exactly one table.
    VResult QueryInterface(const GUID& identifier, void** out) final {
        VLockGuard guard(lock_);
        void* found = nullptr;
        ((found == nullptr && Answered::For(identifier) ? (found = static_cast<typename Answered::Type*>(this), true)
                                                        : false),
         ...);
        *out = found;
        if (found == nullptr) return V_S_NOINTERFACE;
        AddRef();
        return V_OK;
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

    // The one destroying operation, in the slot directly after the first interface's
    // operations. The final class answers it with `delete this`. No class of the chain has
    // a virtual destructor: GCC's ABI would give it two table entries and Microsoft's one,
    // so the operations after it would sit in different slots for hosts of the two
    // compilers.
    virtual void Destroy() = 0;

protected:
    VObjectOf() = default;
    // Derived destructors hold Lock() while they release their members; the lock itself
    // goes last, with this base.
    ~VObjectOf() = default;
    VObjectOf(const VObjectOf&) = delete;
    VObjectOf& operator=(const VObjectOf&) = delete;

    VLock& Lock() { return lock_; }

    // A new reference, unless the count has already reached zero (the object's
    // destruction has begun or is about to): for a caller that finds the object through
    // a pointer of its own rather than a reference.
    bool AddRefUnlessDying() {
        VLockGuard guard(lock_);
        if (count_ == 0) return false;
        ++count_;
        return true;
    }

private:
    VLock lock_;
    std::uint32_t count_ = 0;
};

template <class Interface, const GUID&... kAnswered>
using VObject = VObjectOf<VAnswers<Interface, kAnswered...>>;

}  // namespace Marigold
