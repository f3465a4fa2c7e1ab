// What the property library's objects share inside the library: the guard that keeps a
// failure from crossing the boundary, the reference holder, the text length protocol and
// the count of live objects.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "FTP/host/VHostTypes.h"
#include "FTP/host/UTF16String.h"

namespace Marigold::PropertyLibrary {

// Each operation's body runs through VGuarded (FTP/host/VHostTypes.h), the one place in
// the library where an exception becomes V_E_EXCEPTION.
using Marigold::VGuarded;

// One reference held on an object that counts its references, released on scope exit.
struct ReleaseReference {
    template <class T>
    void operator()(T* object) const {
        object->Release();
    }
};
template <class T>
using Held = std::unique_ptr<T, ReleaseReference>;

template <class T>
Held<T> Share(T* object) {
    if (object != nullptr) object->AddRef();
    return Held<T>(object);
}

// The reference count of a library object, kept in its state beside the lock that guards
// it. The caller destroys the object when DropReference returns 0: the decision rests on
// the value the decrement gave, never on a second reading.
template <class State>
std::uint32_t TakeReference(State& state) {
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    return ++state.count;
}
template <class State>
std::uint32_t DropReference(State& state) {
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    return --state.count;
}

// QueryInterface of an object that answers IVUnknown alone.
template <class Object>
VResult AnswerUnknownOnly(Object& object, const GUID& identifier, void** out) {
    if (out == nullptr) return V_E_POINTER;
    if (!(identifier == IID_IVUnknown)) {
        *out = nullptr;
        return V_S_NOINTERFACE;
    }
    object.AddRef();
    *out = static_cast<IVUnknown*>(&object);
    return V_OK;
}

// The length protocol of every text that goes out through a caller's buffer:
// - no buffer: *length becomes the text's length in units without the NUL;
// - a buffer of *length + 1 units with *length at least the text's length: the text and
//   its NUL are written and *length becomes the text's length;
// - a buffer too small for the text: only a NUL at buffer[0] is written (the caller gave
//   at least one unit), *length becomes the length needed and the result is
//   V_E_INVALIDARG, so a caller that forgot the length query never reads a cut text.
VResult CopyTextOut(const UTF16String& text, VUnit* buffer, std::uint32_t* length);

// Raised by each object's constructor and lowered by its destructor.
void NoteCreated();
void NoteDestroyed();

}  // namespace Marigold::PropertyLibrary
