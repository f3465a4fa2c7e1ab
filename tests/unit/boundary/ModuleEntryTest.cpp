// The module as a host sees it: loaded with dlopen, driven only through the operation
// tables of what it hands out.
#include <gtest/gtest.h>

#include <cstring>

#include "support/SlotCall.h"
#include "support/TestHost.h"

using namespace Marigold;
using Testing::CallSlot;

namespace {

// Slot numbers of the host's tables.
enum UnknownSlot { kQueryInterface = 0, kAddRef = 1, kRelease = 2 };
// These carry on from UnknownSlot, because the iterator's table begins with the three identity and
// count operations.
enum IteratorSlot { kGetCommandCount = 3, kGetCommand = 4, kDestroy = 5 };

class ModuleEntryTest : public ::testing::Test {
protected:
    Testing::LoadedModule module;
    VRef<Host::VServicesManager> services = Testing::NewServices();

    // Returns an iterator with one reference, which the caller must give back. The services
    // manager may be null. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    void* NewIterator(IVServicesManager* with) {
        void* iterator = nullptr;
        EXPECT_EQ(module.Entry()(reinterpret_cast<IVPostEncodeCmdIterator**>(&iterator), with), V_OK);
        EXPECT_NE(iterator, nullptr);
        return iterator;
    }
};

TEST_F(ModuleEntryTest, IteratorOffersOneCommandAndAnswersBothIdentities) {
    void* iterator = NewIterator(services.Get());

    std::uint32_t count = 0;
    EXPECT_EQ(CallSlot<VResult>(iterator, kGetCommandCount, &count), V_OK);
    EXPECT_EQ(count, 1u);
    // A null count pointer is answered with V_E_INVALIDARG, whereas GetCommand answers a null out
    // pointer with V_E_POINTER.
    EXPECT_EQ(CallSlot<VResult>(iterator, kGetCommandCount, static_cast<std::uint32_t*>(nullptr)), V_E_INVALIDARG);

    void* asUnknown = nullptr;
    void* asIterator = nullptr;
    EXPECT_EQ(CallSlot<VResult>(iterator, kQueryInterface, &IID_IVUnknown, &asUnknown), V_OK);
    EXPECT_EQ(CallSlot<VResult>(iterator, kQueryInterface, &IID_IVPostEncodeCmdIterator, &asIterator), V_OK);
    EXPECT_EQ(asUnknown, iterator);
    EXPECT_EQ(asIterator, iterator);

    // Each answer took a reference: 1 (the caller's) + 2.
    EXPECT_EQ(CallSlot<std::uint32_t>(iterator, kAddRef), 4u);
    for (std::uint32_t expected : {3u, 2u, 1u, 0u}) EXPECT_EQ(CallSlot<std::uint32_t>(iterator, kRelease), expected);
}

// Slot 5, right after the interface's operations, destroys the iterator: its reference on
// the services manager goes with it.
TEST_F(ModuleEntryTest, SlotFiveDestroysTheIterator) {
    const std::uint32_t base = services->ReferenceCount();
    void* iterator = NewIterator(services.Get());
    EXPECT_EQ(services->ReferenceCount(), base + 1);
    // Destroys the iterator while its count is still 1, so no Release may follow.
    CallSlot<void>(iterator, kDestroy);
    EXPECT_EQ(services->ReferenceCount(), base);
}

TEST_F(ModuleEntryTest, UnknownIdentifierLeavesCountAndYieldsNull) {
    void* iterator = NewIterator(services.Get());
    GUID almost = IID_IVUnknown;
    // One bit in the last byte differs, so a comparison that stopped short of the full identifier
    // would wrongly accept it.
    almost.Data4[7] ^= 1;
    // Starts as a non-null address, so the null checked below must have been written by the call.
    void* out = &almost;
    EXPECT_EQ(CallSlot<VResult>(iterator, kQueryInterface, &almost, &out), V_S_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // The creator's reference plus this one makes 2, which shows that the refused query took none.
    EXPECT_EQ(CallSlot<std::uint32_t>(iterator, kAddRef), 2u);
    CallSlot<std::uint32_t>(iterator, kRelease);
    EXPECT_EQ(CallSlot<std::uint32_t>(iterator, kRelease), 0u);
}

TEST_F(ModuleEntryTest, GetCommandChecksOutThenIndex) {
    void* iterator = NewIterator(services.Get());
    // The variable's own address serves as a value that no command can have, so an unchanged out
    // is easy to tell.
    void* sentinel = &sentinel;
    void* out = sentinel;
    // There is one command, so index 1 is the first one out of range. The call fails and leaves
    // out alone.
    EXPECT_EQ(CallSlot<VResult>(iterator, kGetCommand, 1u, &out), V_E_INVALIDARG);
    EXPECT_EQ(out, sentinel);
    // With a null out pointer even the bad index 1 gives V_E_POINTER, so out is checked before the
    // index.
    for (std::uint32_t index : {0u, 1u})
        EXPECT_EQ(CallSlot<VResult>(iterator, kGetCommand, index, static_cast<void**>(nullptr)), V_E_POINTER);

    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(CallSlot<VResult>(iterator, kGetCommand, 0u, &first), V_OK);
    ASSERT_EQ(CallSlot<VResult>(iterator, kGetCommand, 0u, &second), V_OK);
    // Each call makes a new command and does not hand out a shared one.
    EXPECT_NE(first, second);

    // The caller holds the only reference on each; the iterator can go first.
    EXPECT_EQ(CallSlot<std::uint32_t>(iterator, kRelease), 0u);
    std::uint32_t state = 0;
    // Slot 6 of the command's table reads its state, here after the iterator has gone.
    EXPECT_EQ(CallSlot<VResult>(first, 6, &state), V_OK);
    EXPECT_EQ(state, kCommandStateReady);
    EXPECT_EQ(CallSlot<std::uint32_t>(first, kAddRef), 2u);
    EXPECT_EQ(CallSlot<std::uint32_t>(first, kRelease), 1u);
    EXPECT_EQ(CallSlot<std::uint32_t>(first, kRelease), 0u);
    EXPECT_EQ(CallSlot<std::uint32_t>(second, kRelease), 0u);
}

// A missing services manager does not stop the entry function. The failure comes later, when
// GetCommand cannot build a command: it returns V_E_NOSERVICE and leaves out as it was.
TEST_F(ModuleEntryTest, NullServicesGiveAnIteratorWhoseCommandHasNoService) {
    const int memoryBefore = services->Acquisitions(kMemoryServiceName);
    void* iterator = NewIterator(nullptr);
    void* sentinel = &sentinel;
    void* out = sentinel;
    EXPECT_EQ(CallSlot<VResult>(iterator, kGetCommand, 0u, &out), V_E_NOSERVICE);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(CallSlot<std::uint32_t>(iterator, kRelease), 0u);
    // The fixture's manager was not passed in, so its count must not move.
    EXPECT_EQ(services->Acquisitions(kMemoryServiceName), memoryBefore);
}

TEST_F(ModuleEntryTest, MemoryServiceIsAcquiredOnceAndKept) {
    // The module may still hold the reference from an earlier test in this process, so the
    // first call acquires the service at most once, and later calls never again.
    void* first = NewIterator(services.Get());
    const int acquired = services->Acquisitions(kMemoryServiceName);
    EXPECT_LE(acquired, 1);
    void* second = NewIterator(services.Get());
    EXPECT_NE(first, second);
    // Compared with the number after the first call, which may be 0 or 1, so the result does not
    // depend on which test ran before.
    EXPECT_EQ(services->Acquisitions(kMemoryServiceName), acquired);
    CallSlot<std::uint32_t>(first, kRelease);
    CallSlot<std::uint32_t>(second, kRelease);
}

TEST_F(ModuleEntryTest, IteratorAndCommandsHoldTheirOwnServicesReferences) {
    const std::uint32_t base = services->ReferenceCount();
    void* iterator = NewIterator(services.Get());
    EXPECT_EQ(services->ReferenceCount(), base + 1);
    void* command = nullptr;
    ASSERT_EQ(CallSlot<VResult>(iterator, kGetCommand, 0u, &command), V_OK);
    // The command adds references of its own to the iterator's one. Their number is left open;
    // what counts is that all are back at the end.
    EXPECT_GT(services->ReferenceCount(), base + 1);
    CallSlot<std::uint32_t>(iterator, kRelease);
    // The iterator went first, so the return to base depends on the command giving back what it
    // took itself.
    CallSlot<std::uint32_t>(command, kRelease);
    EXPECT_EQ(services->ReferenceCount(), base);
    EXPECT_EQ(services->Outstanding(kLocStringServiceName), 0);
}

}  // namespace
