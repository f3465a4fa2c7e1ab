// One owned reference on an object that counts its references (AddRef/Release): the
// host's interfaces, the localized-string service and the shared settings record alike.
#pragma once

#include <utility>

namespace Marigold {

template <class T>
class VRef {
public:
    VRef() = default;
    ~VRef() { Reset(); }
    VRef(const VRef&) = delete;
    VRef& operator=(const VRef&) = delete;
    VRef(VRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    VRef& operator=(VRef&& other) noexcept {
        if (this != &other) {
            Reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }

    // Takes over a reference the caller already holds (a new object's first reference).
    static VRef Adopt(T* object) {
        VRef ref;
        ref.object_ = object;
        return ref;
    }
    // Takes a reference of its own.
    static VRef Share(T* object) {
        if (object != nullptr) object->AddRef();
        return Adopt(object);
    }

    void Reset() {
        if (T* object = std::exchange(object_, nullptr)) object->Release();
    }
    // For out parameters that hand over a reference.
    T** Put() {
        Reset();
        return &object_;
    }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

}  // namespace Marigold
