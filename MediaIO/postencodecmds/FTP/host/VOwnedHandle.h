// One owned handle (a file descriptor, a library's handle, a handle that a platform layer
// made), given back when its holder goes. Header-only: the module and the reference host
// both hold their handles through it, and neither links the other's code for it.
//
// Traits says what the handle is and how it is given back:
//   using Value = ...;              the handle's type
//   static Value Invalid();         the value that holds nothing (Value{} when absent)
//   static R Release(Value);        gives it back; R is void, or bool (true when taken back)
// A handle that only the object that made it can take back names that object instead:
//   using Owner = ...;              the holder keeps a reference to it
//   static R Release(Owner&, Value);
#pragma once

#include <type_traits>
#include <utility>

namespace Marigold {

namespace HandleDetail {

struct VNoOwner {};

template <class Traits, class = void>
struct OwnerOf {
    using Type = VNoOwner;
};
template <class Traits>
struct OwnerOf<Traits, std::void_t<typename Traits::Owner>> {
    using Type = typename Traits::Owner;
};

template <class Traits, class = void>
struct InvalidOf {
    static typename Traits::Value Get() { return typename Traits::Value{}; }
};
template <class Traits>
struct InvalidOf<Traits, std::void_t<decltype(Traits::Invalid())>> {
    static typename Traits::Value Get() { return Traits::Invalid(); }
};

}  // namespace HandleDetail

template <class Traits>
class VOwnedHandle {
public:
    using Value = typename Traits::Value;
    using Owner = typename HandleDetail::OwnerOf<Traits>::Type;
    static constexpr bool kHasOwner = !std::is_same_v<Owner, HandleDetail::VNoOwner>;

    VOwnedHandle() = default;
    // A handle that closes by itself.
    explicit VOwnedHandle(Value value) : value_(value) { static_assert(!kHasOwner, "name the owner"); }
    // A handle of an owner (the owner alone: the handle comes later, through Put).
    explicit VOwnedHandle(Owner& owner) : owner_(&owner) {}
    VOwnedHandle(Owner& owner, Value value) : owner_(&owner), value_(value) {}
    ~VOwnedHandle() { Release(); }
    VOwnedHandle(const VOwnedHandle&) = delete;
    VOwnedHandle& operator=(const VOwnedHandle&) = delete;
    VOwnedHandle(VOwnedHandle&& other) noexcept
        : owner_(other.owner_), value_(std::exchange(other.value_, Invalid())) {}
    VOwnedHandle& operator=(VOwnedHandle&& other) noexcept {
        if (this != &other) {
            Release();
            owner_ = other.owner_;
            value_ = std::exchange(other.value_, Invalid());
        }
        return *this;
    }

    static Value Invalid() { return HandleDetail::InvalidOf<Traits>::Get(); }

    // For the out parameter of the call that obtains the handle.
    Value* Put() {
        Release();
        return &value_;
    }
    Value Get() const { return value_; }
    explicit operator bool() const { return value_ != Invalid(); }

    // Gives the handle back now, for the places where the order of release is fixed or
    // its failure is reported. True when nothing was held or it was taken back.
    bool Release() {
        if (value_ == Invalid()) return true;
        const Value value = std::exchange(value_, Invalid());
        if constexpr (kHasOwner) {
            return Given([&] { return Traits::Release(*owner_, value); });
        } else {
            return Given([&] { return Traits::Release(value); });
        }
    }
    void Reset() { Release(); }
    // Gives back what is held and holds value instead.
    void Reset(Value value) {
        Release();
        value_ = value;
    }
    // Lets go of the handle without giving it back: the caller owns it now.
    Value Detach() { return std::exchange(value_, Invalid()); }

private:
    // True when the traits' Release reports that it took the handle back; a Release
    // that returns nothing always does.
    template <class Call>
    static bool Given(Call call) {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            return true;
        } else {
            return static_cast<bool>(call());
        }
    }

    Owner* owner_ = nullptr;
    Value value_ = Invalid();
};

// The traits of a pointer that one plain function gives back, null holding nothing:
// VOwnedHandle<VReleasedBy<FILE, std::fclose>>.
template <class T, auto Free>
struct VReleasedBy {
    using Value = T*;
    static void Release(T* value) { Free(value); }
};

// The traits of a handle that the object which made it closes with its Close(handle):
// VOwnedHandle<VClosedByOwner<IVFtpClient, VFtpHandleId>>.
template <class OwnerType, class ValueType>
struct VClosedByOwner {
    using Owner = OwnerType;
    using Value = ValueType;
    static void Release(OwnerType& owner, ValueType value) { owner.Close(value); }
};

}  // namespace Marigold
