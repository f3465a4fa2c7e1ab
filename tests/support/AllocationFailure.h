// Makes the n-th allocation from now on fail with std::bad_alloc, to drive every
// allocation failure path of a piece of code in turn.
#pragma once

namespace Marigold::Testing {

// After `allocations` more successful allocations, the next one throws. Negative: never.
void FailAllocationAfter(long allocations);
void StopFailingAllocations();
// True when an armed failure was triggered since it was armed.
bool AllocationFailureTriggered();

class ScopedAllocationFailure {
public:
    explicit ScopedAllocationFailure(long allocations) { FailAllocationAfter(allocations); }
    ~ScopedAllocationFailure() { StopFailingAllocations(); }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

}  // namespace Marigold::Testing
