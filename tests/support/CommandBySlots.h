// The module's command, made as a host that knows only the operation tables makes it: the
// entry function gives the iterator, the iterator's fifth operation the first command, and
// the iterator is let go.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "FTP/boundary/IVPostEncodeCmd.h"
#include "support/SlotCall.h"

namespace Marigold::Testing {

inline void* NewCommandBySlots(VGetPostEncodeCmdIteratorFn entry, IVServicesManager* services) {
    constexpr std::size_t kRelease = 2;
    constexpr std::size_t kCommandAt = 4;
    void* iterator = nullptr;
    void* command = nullptr;
    EXPECT_EQ(entry(reinterpret_cast<IVPostEncodeCmdIterator**>(&iterator), services), V_OK);
    EXPECT_EQ(CallSlot<VResult>(iterator, kCommandAt, 0u, &command), V_OK);
    CallSlot<std::uint32_t>(iterator, kRelease);
    return command;
}

}  // namespace Marigold::Testing
