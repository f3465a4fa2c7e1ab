/*
 * Replaces the program's global operator new and operator delete with versions built on malloc and
 * free, so that a chosen allocation can be made to throw. Arming sets a countdown for the calling
 * thread, and the replaced forms of new all reach Allocate, which spends it. The delete forms take
 * no part in the count.
 */
#include "support/AllocationFailure.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Only the thread that armed the failure sees it, so that the test framework's own
// threads and other tests are not disturbed.
thread_local long tRemaining = -1;
thread_local bool tTriggered = false;

void* Allocate(std::size_t size) {
    if (tRemaining == 0) {
        // Disarmed before the throw, so the failure strikes once and allocations made while
        // handling it go through. Armed with 2, two calls succeed and the third throws.
        tRemaining = -1;
        tTriggered = true;
        throw std::bad_alloc();
    }
    if (tRemaining > 0) --tRemaining;
    // malloc(0) may return null, which would look like exhausted memory, so one byte is requested
    // instead.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
}  // namespace

namespace Marigold::Testing {
void FailAllocationAfter(long allocations) {
    tTriggered = false;
    tRemaining = allocations;
}
void StopFailingAllocations() { tRemaining = -1; }
bool AllocationFailureTriggered() { return tTriggered; }
}  // namespace Marigold::Testing

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
