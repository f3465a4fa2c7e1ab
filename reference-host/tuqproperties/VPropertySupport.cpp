/*
 * Copies texts into callers' buffers after checking the stated length, and keeps one atomic count
 * of live objects for the whole library.
 */
#include "VPropertySupport.h"

#include <atomic>
#include <cstring>

#include "FTP/host/TUQPropertyClasses.h"

namespace Marigold {

namespace PropertyLibrary {
namespace {
std::atomic<std::uint64_t> liveObjects{0};
}  // namespace

VResult CopyTextOut(const UTF16String& text, VUnit* buffer, std::uint32_t* length) {
    if (length == nullptr) return V_E_POINTER;
    const std::size_t units = text.length();
    if (units > UINT32_MAX - 1) return V_E_INVALIDARG;  // no caller could size a buffer for it
    const auto needed = static_cast<std::uint32_t>(units);
    if (buffer == nullptr) {
        *length = needed;
        return V_OK;
    }
    // *length leaves out the NUL: for a text of 5 units, 4 is refused and becomes 5, while 5
    // passes and writes 6 units.
    if (*length < needed) {
        buffer[0] = 0;
        *length = needed;
        return V_E_INVALIDARG;
    }
    std::memcpy(buffer, text.c_str(), units * sizeof(VUnit));
    buffer[units] = 0;
    *length = needed;
    return V_OK;
}

// Relaxed order is enough because the count publishes no other data; a reader gets only a
// momentary number.
void NoteCreated() { liveObjects.fetch_add(1, std::memory_order_relaxed); }
void NoteDestroyed() { liveObjects.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace PropertyLibrary

std::uint64_t VPropertyLibraryLiveObjects() { return PropertyLibrary::liveObjects.load(std::memory_order_relaxed); }

}  // namespace Marigold
