// Calls an object's operation by its position in the operation table, as a host that
// knows only the table does. A reordered table makes these calls land elsewhere.
#pragma once

#include <cstddef>

namespace Marigold::Testing {

// object: an interface pointer (not the C++ class), passed as the first argument the way
// a compiled caller on the other side of the boundary passes it.
template <class Result, class... Args>
Result CallSlot(const void* object, std::size_t slot, Args... args) {
    using Operation = Result (*)(const void*, Args...);
    const Operation* table = *static_cast<const Operation* const*>(object);
    return table[slot](object, args...);
}

}  // namespace Marigold::Testing
