// Calls every operation the module uses by its position in the table, from the caller's
// side, so that a reordered or missing declaration shows up as a wrong slot.
#include <vector>

#include "support/PropertyTestSupport.h"

namespace Marigold::Testing {
namespace {

using SlotTableTest = PropertyLibraryTest;

// Counts its calls in the int that the registration gave as context, so that int must outlive the
// registration's use.
VResult CountCalls(IVProperty*, IVProperty*, IVPropertyNotifier*, void* context, std::uint32_t) {
    ++*static_cast<int*>(context);
    return V_OK;
}

// The button's action: its result is whatever number the context points at, which lets the test
// choose the answer.
std::uint32_t ActionResult(void* context) { return *static_cast<std::uint32_t*>(context); }

TEST_F(SlotTableTest, PropertyAndValueInterfaceSlots) {
    auto number = MakeLong(5501, 990);
    IVLongProperty* integer = number.get();
    std::uint32_t identifier = 0;
    // Slots are called with no declaration to check the arguments against, so each argument must
    // already have the exact type that the function in that slot takes.
    EXPECT_EQ(CallSlot<VResult>(integer, 5, &identifier), V_OK);
    EXPECT_EQ(identifier, 5501u);
    VDataType type = 0;
    EXPECT_EQ(CallSlot<VResult>(integer, 7, &type), V_OK);
    EXPECT_EQ(type, kVDataTypeInt32);
    std::uint32_t size = 0;
    // A null buffer only asks for the size. The 4 bytes it reports are then passed back as the
    // capacity of value in the next call.
    EXPECT_EQ(CallSlot<VResult>(integer, 9, static_cast<void*>(nullptr), &size), V_OK);
    EXPECT_EQ(size, 4u);
    std::int32_t value = 0;
    EXPECT_EQ(CallSlot<VResult>(integer, 9, static_cast<void*>(&value), &size), V_OK);
    EXPECT_EQ(value, 990);
    // Cleared so that the 990 below has to come from slot 19 and cannot be left over from slot 9.
    value = 0;
    EXPECT_EQ(CallSlot<VResult>(integer, 19, &value), V_OK);
    EXPECT_EQ(value, 990);
    IVUnknown* context = nullptr;
    EXPECT_EQ(CallSlot<VResult>(integer, 13, &context), V_OK);
    // The context is the property itself, handed out with a reference that the caller has to
    // release.
    EXPECT_EQ(context, static_cast<IVUnknown*>(integer));
    context->Release();

    auto text = MakeText(5500, u"server");
    IVWStringProperty* wide = text.get();
    EXPECT_EQ(CallSlot<VResult>(wide, 21, static_cast<const VUnit*>(u"host")), V_OK);
    std::uint32_t length = 0;
    // The length counts units without the terminator: "host" gives 4.
    EXPECT_EQ(CallSlot<VResult>(wide, 17, static_cast<VUnit*>(nullptr), &length), V_OK);
    EXPECT_EQ(length, 4u);
    // One unit more than the length, filled with '#', so that the terminator the call writes at
    // index 4 can be told from an untouched unit.
    std::u16string read(length + 1, u'#');
    EXPECT_EQ(CallSlot<VResult>(wide, 17, read.data(), &length), V_OK);
    // The explicit count of 5 keeps the closing null in the expected string; built from the
    // literal alone it would stop after 4 units and never match.
    EXPECT_EQ(read, std::u16string(u"host\0", 5));

    // The second base's slot 14 and the attribute interface's slot 3, read back at 16 and 15.
    IVPropertyMark* markBase = text.get();
    // The conversion to IVPropertyMark* moves to another base of the same object, with a table of
    // its own. Slot 14 here is therefore not slot 14 of wide.
    EXPECT_EQ(CallSlot<VResult>(markBase, 14, std::uint32_t{4}), V_OK);
    for (std::size_t slot = 3; slot <= 13; ++slot)
        EXPECT_EQ(CallSlot<VResult>(markBase, slot), V_S_NOTIMPL) << "mark slot " << slot;
    EXPECT_EQ(CallSlot<VResult>(wide, 19), V_S_NOTIMPL);
    EXPECT_EQ(CallSlot<VResult>(wide, 20), V_S_NOTIMPL);
    void* attribute = nullptr;
    ASSERT_EQ(wide->QueryInterface(IID_IVPropertyAttribute, &attribute), V_OK);
    // The attribute interface is reached through QueryInterface as a plain void*, and CallSlot
    // works on that pointer as it is. What it stores stays in the property after the interface is
    // released, as the read through wide shows.
    EXPECT_EQ(CallSlot<VResult>(attribute, 3, std::uint32_t{16}), V_OK);
    static_cast<IVPropertyAttribute*>(attribute)->Release();
    // The two values differ, 4 for the mark and 16 for the attribute, so that slots 15 and 16
    // exchanged would show.
    std::uint32_t mark = 0, given = 0;
    EXPECT_EQ(CallSlot<VResult>(wide, 16, &mark), V_OK);
    EXPECT_EQ(CallSlot<VResult>(wide, 15, &given), V_OK);
    EXPECT_EQ(mark, 4u);
    EXPECT_EQ(given, 16u);

    auto flag = MakeBool(5507, 1);
    std::uint8_t byte = 0;
    EXPECT_EQ(CallSlot<VResult>(static_cast<IVBoolProperty*>(flag.get()), 17, &byte), V_OK);
    EXPECT_EQ(byte, 1);
}

TEST_F(SlotTableTest, ButtonSlots) {
    Ref<CVCmdButtonProperty> owned(
        new CVCmdButtonProperty(u"Test", u"Tip", 1, 5506, kVDataTypeCommand, nullptr, nullptr));
    IVCmdButtonProperty* button = owned.get();
    // Does not fit in one byte: an answer cut to 8 bits would come back as 0x18 and fail the
    // check.
    std::uint32_t answer = 0x118;
    // Slot 23 stores the function and its context, and slot 24 runs them and writes the result to
    // pressed. The order matters, and answer has to live until the press.
    EXPECT_EQ(CallSlot<VResult>(button, 23, &ActionResult, static_cast<void*>(&answer)), V_OK);
    std::uint32_t pressed = 0;
    EXPECT_EQ(CallSlot<VResult>(button, 24, &pressed), V_OK);
    EXPECT_EQ(pressed, 0x118u);
    EXPECT_EQ(CallSlot<VResult>(button, 25, static_cast<const VUnit*>(u"below")), V_OK);
    // ReadText is given the slot call as its getter, so the text set through slot 25 is read with
    // the buffer and length pair of slot 26.
    EXPECT_EQ(ReadText([&](VUnit* b, std::uint32_t* n) { return CallSlot<VResult>(button, 26, b, n); }), u"below");
    for (std::size_t slot = 17; slot <= 22; ++slot)
        EXPECT_EQ(CallSlot<VResult>(button, slot), V_S_NOTIMPL) << "button slot " << slot;
}

TEST_F(SlotTableTest, VaultSlots) {
    Ref<CVPropertyVault> owned(new CVPropertyVault(nullptr));
    IVPropertyVault* vault = owned.get();
    auto first = MakeLong(5501, 1);
    auto second = MakeText(5500, u"x");
    // The casts turn the concrete property pointers into the IVProperty* that the slot expects; a
    // call by position would not convert them.
    EXPECT_EQ(CallSlot<VResult>(vault, 9, static_cast<IVProperty*>(first.get())), V_OK);
    EXPECT_EQ(CallSlot<VResult>(vault, 9, static_cast<IVProperty*>(second.get())), V_OK);
    std::uint32_t count = 0;
    EXPECT_EQ(CallSlot<VResult>(vault, 3, &count), V_OK);
    EXPECT_EQ(count, 2u);
    IVProperty* found = nullptr;
    // Slots 4 and 5 take arguments of the same types, so only the results tell them apart: slot 4
    // reads 1 as an index and finds the second property, slot 5 reads 5501 as an identifier and
    // finds the first.
    EXPECT_EQ(CallSlot<VResult>(vault, 4, std::uint32_t{1}, &found), V_OK);
    EXPECT_EQ(found, static_cast<IVProperty*>(second.get()));
    found->Release();
    EXPECT_EQ(CallSlot<VResult>(vault, 5, std::uint32_t{5501}, &found), V_OK);
    EXPECT_EQ(found, static_cast<IVProperty*>(first.get()));
    found->Release();
    for (std::size_t slot : {8, 10, 11, 12})
        EXPECT_EQ(CallSlot<VResult>(vault, slot), V_S_NOTIMPL) << "vault slot " << slot;
    // Slot 13 empties the vault: the count drops to 0 and the first property is back to its
    // creator's reference alone.
    EXPECT_EQ(CallSlot<VResult>(vault, 13), V_OK);
    EXPECT_EQ(CallSlot<VResult>(vault, 3, &count), V_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(CountOf(first.get()), 1u);
}

TEST_F(SlotTableTest, MediatorSlotsAndAttachAtPropertySlot14) {
    Ref<CVPropertyMediator> owned(new CVPropertyMediator(nullptr));
    IVPropertyMediator* mediator = owned.get();
    auto number = MakeLong(5501, 1);
    IVProperty* property = number.get();

    int calls = 0;
    std::uint32_t registration = 0;
    EXPECT_EQ(
        CallSlot<VResult>(mediator, 4, std::uint32_t{5501}, &CountCalls, static_cast<void*>(&calls), &registration),
        V_OK);
    EXPECT_NE(registration, 0u);
    // Listing a property with the mediator and attaching the mediator to the property are separate
    // steps. Further down, the property is still listed but detached, and a change no longer
    // reaches the handler.
    EXPECT_EQ(CallSlot<VResult>(mediator, 6, property), V_OK);
    EXPECT_TRUE(owned->IsPropertyListed(property));
    EXPECT_EQ(CallSlot<VResult>(property, 14, mediator), V_OK);
    ASSERT_EQ(number->SetValue(2), V_OK);
    EXPECT_EQ(calls, 1);
    // The null needs its type spelled out, since the call has no parameter declaration to convert
    // it.
    EXPECT_EQ(CallSlot<VResult>(property, 14, static_cast<IVPropertyMediator*>(nullptr)), V_OK);
    ASSERT_EQ(number->SetValue(3), V_OK);
    EXPECT_EQ(calls, 1) << "detached";
    EXPECT_EQ(CallSlot<VResult>(mediator, 7, property), V_OK);
    EXPECT_FALSE(owned->IsPropertyListed(property));

    // Only the addresses matter. Two different variables make exchanged pointers visible.
    int first = 0, second = 0;
    EXPECT_EQ(CallSlot<VResult>(mediator, 8, static_cast<void*>(&first), static_cast<void*>(&second)), V_OK);
    void* seenFirst = nullptr;
    void* seenSecond = nullptr;
    owned->GetHostPointers(&seenFirst, &seenSecond);
    EXPECT_EQ(seenFirst, &first);
    EXPECT_EQ(seenSecond, &second);
}

}  // namespace
}  // namespace Marigold::Testing
