// Calls an object's operation by its position in the operation table, as a host that
// knows only the table does. A reordered table makes these calls land elsewhere.
#pragma once

#include <cstddef>

namespace testsupport {

template <class Result, class... Args>
Result CallSlot(void* object, std::size_t slot, Args... args) {
    void** table = *static_cast<void***>(object);
    using Operation = Result (*)(void*, Args...);
    return reinterpret_cast<Operation>(table[slot])(object, args...);
}

}  // namespace testsupport
