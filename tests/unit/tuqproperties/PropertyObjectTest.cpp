// The property objects on their own: value bytes, texts, interfaces, counts, copies and
// the button.
#include <array>
#include <functional>
#include <thread>
#include <vector>

#include "support/PropertyTestSupport.h"

namespace Marigold::Testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Asks twice, as callers do: first with no buffer to learn the size, then with a buffer of exactly
// that size. An empty value gives size 0 both times and an empty vector.
Bytes ValueBytes(IVProperty* property, bool defaultValue = false) {
    std::uint32_t size = 0;
    auto read = [&](void* buffer, std::uint32_t* n) {
        return defaultValue ? property->GetDefaultBytes(buffer, n) : property->GetValueBytes(buffer, n);
    };
    EXPECT_EQ(read(nullptr, &size), V_OK);
    Bytes bytes(size);
    EXPECT_EQ(read(bytes.data(), &size), V_OK);
    EXPECT_EQ(size, bytes.size());
    return bytes;
}

struct KindCase {
    const char* name;
    // A function without captures, so a plain pointer can hold it. Each call makes a new object
    // whose first reference belongs to the caller.
    IVProperty* (*make)();
    VPropertyKind kind;
    VDataType type;
    Bytes value;
    Bytes defaultValue;
    // The test compares this by address, so it must point to the same constant that the test's own
    // list names.
    const GUID* valueInterface;  // null: answers none
};

// The bytes are written out with the low byte first: the unit 20AC becomes AC 20, and -2 becomes
// FE FF FF FF. The constructors take the default before the value, so the integer with 21 and -2
// has -2 as its value.
const KindCase kKinds[] = {
    {"group",
     []() -> IVProperty* { return new CVGroupProperty(u"G", u"D", 0, 34, 2, 0, nullptr, nullptr); },
     VPropertyKind::Group,
     kVDataTypeGroup,
     {},
     {},
     nullptr},
    {"text",
     []() -> IVProperty* {
         return new CVWStringProperty(u"T", u"D", 1, 5500, u"d\x00e9", u"A\x20AC", nullptr, nullptr);
     },
     VPropertyKind::Text,
     kVDataTypeText,
     {0x41, 0x00, 0xAC, 0x20},
     {0x64, 0x00, 0xE9, 0x00},
     &IID_IVWStringProperty},
    {"empty text",
     []() -> IVProperty* { return new CVWStringProperty(u"T", u"D", 1, 5500, nullptr, nullptr, nullptr, nullptr); },
     VPropertyKind::Text,
     kVDataTypeText,
     {},
     {},
     &IID_IVWStringProperty},
    {"integer",
     []() -> IVProperty* {
         return new CVLongProperty(u"L", u"D", 1, 5501, kVDataTypeInt32, 21, -2, 0, 9, nullptr, nullptr);
     },
     VPropertyKind::Integer,
     kVDataTypeInt32,
     {0xFE, 0xFF, 0xFF, 0xFF},
     {21, 0, 0, 0},
     &IID_IVLongProperty},
    {"boolean",
     []() -> IVProperty* { return new CVBoolProperty(u"B", u"D", 1, 5507, 0, 1, nullptr, nullptr); },
     VPropertyKind::Boolean,
     kVDataTypeBool,
     {1},
     {0},
     &IID_IVBoolProperty},
    {"button",
     []() -> IVProperty* { return new CVCmdButtonProperty(u"B", u"D", 1, 5506, kVDataTypeCommand, nullptr, nullptr); },
     VPropertyKind::Button,
     kVDataTypeCommand,
     {},
     {},
     nullptr},
};

using PropertyObjectTest = PropertyLibraryTest;

TEST_F(PropertyObjectTest, EachKindGivesItsValueBytesTypeAndInterfaces) {
    // Every kind is asked for all three value interfaces, so one that answers for an interface not
    // its own is noticed as well.
    const std::array<const GUID*, 3> valueInterfaces = {&IID_IVLongProperty, &IID_IVBoolProperty,
                                                        &IID_IVWStringProperty};
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.name);
        // Takes over the reference from make, which is why the count at the end of the round must
        // be 1.
        Ref<IVProperty> property(c.make());
        VPropertyKind kind{};
        VDataType type = 0;
        EXPECT_EQ(property->GetKind(&kind), V_OK);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(property->GetDataType(&type), V_OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(ValueBytes(property.get()), c.value);
        EXPECT_EQ(ValueBytes(property.get(), true), c.defaultValue);

        // IVUnknown and the attribute interface always, the value interface only its own.
        void* out = nullptr;
        EXPECT_EQ(property->QueryInterface(IID_IVUnknown, &out), V_OK);
        // The pointer for IVUnknown must have the address of the property's primary interface, as
        // callers compare it to tell whether two references mean one object.
        EXPECT_EQ(out, static_cast<void*>(property.get()));
        static_cast<IVUnknown*>(out)->Release();
        EXPECT_EQ(property->QueryInterface(IID_IVPropertyAttribute, &out), V_OK);
        ASSERT_NE(out, nullptr);
        // Written through the queried interface and read back through the property below, which
        // shows that both lead to the same stored attribute.
        EXPECT_EQ(static_cast<IVPropertyAttribute*>(out)->SetAttribute(16), V_OK);
        static_cast<IVUnknown*>(out)->Release();
        std::uint32_t attribute = 0;
        EXPECT_EQ(property->GetAttribute(&attribute), V_OK);
        EXPECT_EQ(attribute, 16u);
        for (const GUID* identifier : valueInterfaces) {
            // Starts as something other than null, so that a refusal has to write the null itself.
            out = reinterpret_cast<void*>(1);
            const VResult result = property->QueryInterface(*identifier, &out);
            if (identifier == c.valueInterface) {
                EXPECT_EQ(result, V_OK);
                EXPECT_EQ(out, static_cast<void*>(property.get()));
                static_cast<IVUnknown*>(out)->Release();
            } else {
                EXPECT_EQ(result, V_S_NOINTERFACE);
                EXPECT_EQ(out, nullptr);
            }
        }
        EXPECT_EQ(CountOf(property.get()), 1u) << "every reference handed out was given back";
    }
}

TEST_F(PropertyObjectTest, UnknownIdentifierLeavesNullAndTheCountAlone) {
    auto text = MakeText(5500, u"x");
    GUID almost = IID_IVUnknown;
    // Changes one bit in the last byte. A comparison that looked at only part of the identifier
    // would still take it for IVUnknown.
    almost.Data4[7] ^= 1;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(text->QueryInterface(almost, &out), V_S_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CountOf(text.get()), 1u);
}

TEST_F(PropertyObjectTest, SetValueBytesTakesWellFormedValuesAndRefusesTheRest) {
    auto text = MakeText(5500, u"keep");
    auto number = MakeLong(5501, 7);
    auto flag = MakeBool(5507, 0);
    Ref<CVGroupProperty> group(new CVGroupProperty(u"G", u"D", 0, 34, 0, 0, nullptr, nullptr));

    const Bytes goodText = {0x61, 0x00, 0x3D, 0xD8, 0x00, 0xDE};  // "a" and a surrogate pair
    EXPECT_EQ(text->SetValueBytes(goodText.data(), 6), V_OK);
    EXPECT_EQ(TextOf(text.get()), u"a\xD83D\xDE00");
    // With the low byte first this is 0x03DA, that is 3 * 256 + 218 = 986.
    const Bytes goodNumber = {0xDA, 0x03, 0x00, 0x00};
    EXPECT_EQ(number->SetValueBytes(goodNumber.data(), 4), V_OK);
    EXPECT_EQ(ValueOf(number.get()), 986);
    const std::uint8_t on = 1;
    EXPECT_EQ(flag->SetValueBytes(&on, 1), V_OK);
    // A group has no value, so no bytes at all is the one form it accepts; a single byte is
    // refused in the table below.
    EXPECT_EQ(group->SetValueBytes(nullptr, 0), V_OK);
    EXPECT_EQ(text->SetValueBytes(nullptr, 0), V_OK) << "no bytes is the empty text";
    EXPECT_EQ(TextOf(text.get()), u"");
    // Gives the text some content again, so that a refusal which wrongly cleared it would be seen.
    ASSERT_EQ(text->SetText(u"keep"), V_OK);

    struct Refusal {
        const char* name;
        IVProperty* property;
        Bytes bytes;
        // Passes a null pointer while the size still comes from bytes, so the call claims four
        // bytes and has none.
        bool nullBytes;
        VResult expected;
    };
    const Refusal refusals[] = {
        {"odd text size", text.get(), {0x61, 0x00, 0x62}, false, V_E_INVALIDARG},
        {"NUL inside a text", text.get(), {0x61, 0x00, 0x00, 0x00, 0x62, 0x00}, false, V_E_INVALIDARG},
        {"integer of 3 bytes", number.get(), {1, 2, 3}, false, V_E_INVALIDARG},
        {"integer of 8 bytes", number.get(), {1, 2, 3, 4, 5, 6, 7, 8}, false, V_E_INVALIDARG},
        {"boolean of 2 bytes", flag.get(), {1, 1}, false, V_E_INVALIDARG},
        {"boolean of 0 bytes", flag.get(), {}, false, V_E_INVALIDARG},
        {"group with bytes", group.get(), {1}, false, V_E_INVALIDARG},
        {"null bytes with a size", number.get(), {0, 0, 0, 0}, true, V_E_POINTER},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Read anew for every row, because the earlier sets have already changed the starting
        // values, the number to 986 for instance.
        const Bytes before = ValueBytes(r.property);
        EXPECT_EQ(r.property->SetValueBytes(r.nullBytes ? nullptr : r.bytes.data(),
                                            static_cast<std::uint32_t>(r.bytes.size())),
                  r.expected);
        EXPECT_EQ(ValueBytes(r.property), before) << "a refused value changes nothing";
    }
}

// The raw bytes are cut off at the room given and the call still succeeds, unlike the text getters
// in the next test, which refuse a buffer that is too small.
TEST_F(PropertyObjectTest, ValueBytesIntoASmallBufferCopyOnlyWhatFits) {
    auto text = MakeText(5500, u"abc");
    std::array<std::uint8_t, 8> buffer;
    // The filler shows where the copy ended. With room for 3 of the 6 bytes, 61 00 62 is written,
    // cutting the second unit in half, and the other five bytes keep EE.
    buffer.fill(0xEE);
    std::uint32_t size = 3;
    EXPECT_EQ(text->GetValueBytes(buffer.data(), &size), V_OK);
    EXPECT_EQ(size, 6u) << "the size is the value's, not the copied part's";
    EXPECT_EQ((Bytes(buffer.begin(), buffer.end())), (Bytes{0x61, 0x00, 0x62, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

// Every text that goes out through a caller's buffer follows one protocol.
TEST_F(PropertyObjectTest, TextsFollowTheLengthProtocolAndNeverOverflow) {
    // The value and the default differ, as do all the texts in the table, so a getter that
    // returned the wrong one would be caught.
    auto text = MakeText(5500, u"hello", u"dflt");
    Ref<CVCmdButtonProperty> button(
        new CVCmdButtonProperty(u"Test", u"Tip", 1, 5506, kVDataTypeCommand, nullptr, nullptr));
    ASSERT_EQ(button->SetFurtherText(u"further"), V_OK);
    using Getter = std::function<VResult(VUnit*, std::uint32_t*)>;
    struct Case {
        const char* name;
        Getter get;
        std::u16string expected;
    };
    const Case cases[] = {
        {"name", [&](VUnit* b, std::uint32_t* n) { return text->GetName(b, n); }, u"Name"},
        {"description", [&](VUnit* b, std::uint32_t* n) { return text->GetDescription(b, n); }, u"Description"},
        {"text", [&](VUnit* b, std::uint32_t* n) { return text->GetText(b, n); }, u"hello"},
        {"default text", [&](VUnit* b, std::uint32_t* n) { return text->GetDefaultText(b, n); }, u"dflt"},
        {"further text", [&](VUnit* b, std::uint32_t* n) { return button->GetFurtherText(b, n); }, u"further"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no case expects. Without a buffer it is not read as room but simply
        // replaced by the length needed.
        std::uint32_t length = 99;
        EXPECT_EQ(c.get(nullptr, &length), V_OK);
        EXPECT_EQ(length, c.expected.size()) << "the length leaves the NUL out";
        EXPECT_EQ(ReadText(c.get), c.expected);
        EXPECT_EQ(c.get(nullptr, nullptr), V_E_POINTER);

        // One unit short: nothing but a NUL is written, the needed length comes back.
        std::u16string small(c.expected.size() + 1, u'#');
        length = static_cast<std::uint32_t>(c.expected.size() - 1);
        EXPECT_EQ(c.get(small.data(), &length), V_E_INVALIDARG);
        EXPECT_EQ(length, c.expected.size());
        EXPECT_EQ(small, u'\0' + std::u16string(c.expected.size(), u'#'));
    }

    // A null text is the empty text, both at construction and when set.
    auto empty = MakeText(5522, nullptr);
    EXPECT_EQ(TextOf(empty.get()), u"");
    // The text held "hello" until now, so this also shows that null replaces the old value and is
    // not ignored.
    ASSERT_EQ(text->SetText(nullptr), V_OK);
    EXPECT_EQ(TextOf(text.get()), u"");
    EXPECT_TRUE(ValueBytes(text.get()).empty());
}

TEST_F(PropertyObjectTest, ReferenceCountIsSharedByEveryBaseAndDestroysOnce) {
    auto owned = MakeText(5500, u"x");
    // Takes the reference out of Ref, so the test can count down to zero by hand.
    CVWStringProperty* text = owned.release();
    EXPECT_EQ(Alive(), 1u);
    IVPropertyMark* mark = text;
    IVPropertyAttribute* attribute = nullptr;
    ASSERT_EQ(text->QueryInterface(IID_IVPropertyAttribute, reinterpret_cast<void**>(&attribute)), V_OK);
    // The count goes 1 at creation, 2 after the query and 3 here, then 2 and 1 with the two
    // releases. Each step goes through a different base, so a base with a count of its own would
    // give other numbers.
    EXPECT_EQ(mark->AddRef(), 3u) << "creator, attribute query and this one";
    EXPECT_EQ(static_cast<IVUnknown*>(attribute)->Release(), 2u);
    EXPECT_EQ(mark->Release(), 1u);
    EXPECT_EQ(Alive(), 1u);

    // The mark base's IVUnknown is the same object as the primary one.
    void* identity = nullptr;
    ASSERT_EQ(mark->QueryInterface(IID_IVUnknown, &identity), V_OK);
    // The object contains several interface bases at different addresses. The cast names the
    // primary one first, because the address of another base would not compare equal.
    EXPECT_EQ(identity, static_cast<void*>(static_cast<IVWStringProperty*>(text)));
    static_cast<IVUnknown*>(identity)->Release();

    // The last reference is dropped through a secondary base, and the whole object must still be
    // destroyed, as the count of living objects shows.
    EXPECT_EQ(mark->Release(), 0u);
    EXPECT_EQ(Alive(), 0u);
}

TEST_F(PropertyObjectTest, TwoThreadsReleasingTheLastReferencesDestroyOnce) {
    // A race shows itself only now and then, so it is tried many times.
    for (int round = 0; round < 200; ++round) {
        CVLongProperty* number = MakeLong(5501, 1).release();
        // Makes two references, one for each thread. Whichever release comes second must see zero
        // and destroy the object; if both or neither did, the count of living objects would be
        // wrong or the program would crash.
        number->AddRef();
        std::thread first([&] { number->Release(); });
        std::thread second([&] { number->Release(); });
        // Both threads must have ended before the living objects are counted, and before number
        // goes out of scope.
        first.join();
        second.join();
        ASSERT_EQ(Alive(), 0u) << "round " << round;
    }
}

TEST_F(PropertyObjectTest, CloneIsADetachedCopyWithTheSameValuesAndMarks) {
    auto text = MakeText(5522, u"stored", u"dflt");
    // The mark and the attribute are given values other than zero, so a copy that left them out
    // would differ.
    ASSERT_EQ(text->SetMark(4), V_OK);
    ASSERT_EQ(text->SetAttribute(24), V_OK);
    IVProperty* copied = nullptr;
    ASSERT_EQ(text->Clone(&copied), V_OK);
    // Clone hands its new object over with one reference, which Ref takes and releases at the end.
    Ref<IVProperty> copy(copied);
    EXPECT_NE(copy.get(), static_cast<IVProperty*>(text.get()));
    EXPECT_EQ(CountOf(copy.get()), 1u);

    std::uint32_t identifier = 0, parent = 0, mark = 0, attribute = 0;
    copy->GetID(&identifier);
    copy->GetParentID(&parent);
    copy->GetMark(&mark);
    copy->GetAttribute(&attribute);
    EXPECT_EQ(identifier, 5522u);
    EXPECT_EQ(parent, 1u);
    EXPECT_EQ(mark, 4u);
    EXPECT_EQ(attribute, 24u);
    EXPECT_EQ(ValueBytes(copy.get()), ValueBytes(text.get()));
    EXPECT_EQ(ValueBytes(copy.get(), true), ValueBytes(text.get(), true));

    // Changes the original after copying. The copy must keep "stored", so the two cannot share
    // their text.
    ASSERT_EQ(text->SetText(u"changed"), V_OK);
    EXPECT_EQ(ValueBytes(copy.get()), (Bytes{'s', 0, 't', 0, 'o', 0, 'r', 0, 'e', 0, 'd', 0}));

    // A button's copy keeps its action and further text.
    Ref<CVCmdButtonProperty> button(
        new CVCmdButtonProperty(u"Test", u"Tip", 1, 5506, kVDataTypeCommand, nullptr, nullptr));
    // Static, so that the action can name its address without capturing anything; SetAction takes
    // a plain function and a context.
    static int context = 0;
    button->SetAction([](void* c) -> std::uint32_t { return c == &context ? 0x118 : 1; }, &context);
    button->SetFurtherText(u"more");
    ASSERT_EQ(button->Clone(&copied), V_OK);
    // The pointer comes back as the general interface. The cast down is valid because a button's
    // copy is a button.
    Ref<IVCmdButtonProperty> buttonCopy(static_cast<IVCmdButtonProperty*>(copied));
    std::uint32_t pressed = 0;
    EXPECT_EQ(buttonCopy->Press(&pressed), V_OK);
    // The action answers 0x118 only when it is given the address of context and 1 otherwise, so
    // this shows that the copy kept the context along with the function.
    EXPECT_EQ(pressed, 0x118u);
    EXPECT_EQ(ReadText([&](VUnit* b, std::uint32_t* n) { return buttonCopy->GetFurtherText(b, n); }), u"more");
}

TEST_F(PropertyObjectTest, ButtonPressRunsTheActionWithItsContext) {
    Ref<CVCmdButtonProperty> button(
        new CVCmdButtonProperty(u"Test", u"Tip", 1, 5506, kVDataTypeCommand, nullptr, nullptr));
    // Starts at 77, so the 0 below must have been written by Press and cannot be left over.
    std::uint32_t result = 77;
    EXPECT_EQ(button->Press(&result), V_OK);
    EXPECT_EQ(result, 0u) << "no action yet";
    EXPECT_EQ(button->Press(nullptr), V_E_POINTER);

    struct Seen {
        int calls = 0;
    } seen;
    // The count is raised before it is compared, so the first press gives 0x128 and later ones
    // 0x20. Two different answers show that the action runs anew for each press and that its
    // result is passed on unchanged.
    button->SetAction([](void* c) -> std::uint32_t { return ++static_cast<Seen*>(c)->calls == 1 ? 0x128 : 0x20; },
                      &seen);
    EXPECT_EQ(button->Press(&result), V_OK);
    EXPECT_EQ(result, 0x128u);
    EXPECT_EQ(button->Press(&result), V_OK);
    EXPECT_EQ(result, 0x20u);
    EXPECT_EQ(seen.calls, 2);
}

TEST_F(PropertyObjectTest, ChangeContextIsThePropertyWithAReference) {
    auto number = MakeLong(5501, 1);
    IVUnknown* context = nullptr;
    ASSERT_EQ(number->GetChangeContext(&context), V_OK);
    // The cast goes through IVLongProperty because the object has more than one IVUnknown base,
    // and it is the primary one that must come back.
    EXPECT_EQ(context, static_cast<IVUnknown*>(static_cast<IVLongProperty*>(number.get())));
    // One reference is the creator's and one came with the context; the caller has to release the
    // second.
    EXPECT_EQ(CountOf(number.get()), 2u);
    context->Release();
    EXPECT_EQ(number->GetChangeContext(nullptr), V_E_POINTER);
}

}  // namespace
}  // namespace Marigold::Testing
