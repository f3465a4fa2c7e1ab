// What the property library's tests share: calling an operation by its table position, as
// the host and the module do, an owned reference, and a fixture that checks that every
// object a test made is gone when it ends.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FTP/host/TUQPropertyClasses.h"
#include "support/SlotCall.h"
#include "tuqproperties/VPropertySupport.h"

namespace Marigold::Testing {

// An owned reference, in the library's own holder.
template <class T>
using Ref = PropertyLibrary::Held<T>;

// The count after an AddRef/Release pair, i.e. the count as it stands.
template <class T>
std::uint32_t CountOf(T* object) {
    object->AddRef();
    return object->Release();
}

// Reads a text through the length protocol: length first, then a buffer of length + 1.
template <class Getter>
std::u16string ReadText(Getter&& get) {
    std::uint32_t length = 0;
    if (get(nullptr, &length) != V_OK) return u"<length query failed>";
    std::u16string text(length + 1, u'\xFFFF');
    if (get(text.data(), &length) != V_OK) return u"<read failed>";
    EXPECT_EQ(text[length], u'\0');
    text.resize(length);
    return text;
}

inline std::u16string TextOf(IVWStringProperty* property) {
    return ReadText([&](VUnit* buffer, std::uint32_t* length) { return property->GetText(buffer, length); });
}

inline std::int32_t ValueOf(IVLongProperty* property) {
    std::int32_t value = -1;
    EXPECT_EQ(property->GetValue(&value), V_OK);
    return value;
}

// Every test starts and ends with the same number of the library's objects alive: a
// missing or a second destruction shows up here (the sanitizer build catches the second
// one as a double free first).
class PropertyLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = VPropertyLibraryLiveObjects(); }
    void TearDown() override { EXPECT_EQ(VPropertyLibraryLiveObjects(), baseline_) << "objects left alive"; }
    std::uint64_t Alive() const { return VPropertyLibraryLiveObjects() - baseline_; }

private:
    std::uint64_t baseline_ = 0;
};

// Constructors as the module calls them, with the arguments that tests do not care about.
inline Ref<CVWStringProperty> MakeText(std::uint32_t identifier, const VUnit* current, const VUnit* defaultText = u"") {
    return Ref<CVWStringProperty>(
        new CVWStringProperty(u"Name", u"Description", 1, identifier, defaultText, current, nullptr, nullptr));
}
inline Ref<CVLongProperty> MakeLong(std::uint32_t identifier, std::int32_t current, std::int32_t defaultValue = 21) {
    return Ref<CVLongProperty>(new CVLongProperty(u"Name", u"Description", 1, identifier, kVDataTypeInt32, defaultValue,
                                                  current, 0, 65535, nullptr, nullptr));
}
inline Ref<CVBoolProperty> MakeBool(std::uint32_t identifier, std::uint8_t current) {
    return Ref<CVBoolProperty>(
        new CVBoolProperty(u"Name", u"Description", 1, identifier, 0, current, nullptr, nullptr));
}

}  // namespace Marigold::Testing
