/*
 * Checks a record holding a name and a data text, each kept as its own copy of NUL-ended 16-bit
 * text. The two helpers read a field in two calls, first its length and then its units, and the
 * tests use them after setting, clearing, assigning and copying. Lengths leave out the terminator,
 * so a buffer needs one unit more. Field pointers are compared too, to show that copies do not
 * share storage.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FTP/boundary/VCustomData.h"

using Marigold::VCustomData;

namespace {

const unsigned short* U(const char16_t* text) { return reinterpret_cast<const unsigned short*>(text); }

std::u16string Name(const VCustomData& record) {
    Marigold::VCustomDataLength length = 99;
    record.GetName(nullptr, &length);
    // With 0xAAAA as filler, the NUL at buffer[length] must come from the call; for "bc" it is
    // index 2 of 3.
    std::vector<unsigned short> buffer(length + 1, 0xAAAA);
    record.GetName(buffer.data(), nullptr);
    EXPECT_EQ(buffer[length], 0);
    return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length);
}

std::u16string Data(const VCustomData& record) {
    Marigold::VCustomDataLength length = 99;
    record.GetData(nullptr, &length);
    std::vector<unsigned short> buffer(length + 1, 0xAAAA);
    record.GetData(buffer.data(), &length);
    EXPECT_EQ(buffer[length], 0);
    return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length);
}

TEST(CustomDataTest, NewRecordReadsEmpty) {
    VCustomData record;
    Marigold::VCustomDataLength length = 99;
    record.GetName(nullptr, &length);
    EXPECT_EQ(length, 0u);
    record.GetData(nullptr, &length);
    EXPECT_EQ(length, 0u);
    unsigned short lone = 0xAAAA;
    record.GetData(&lone, nullptr);
    EXPECT_EQ(lone, 0);
}

TEST(CustomDataTest, SetAndGetFollowTheLengthProtocol) {
    VCustomData record;
    record.SetName(U(u"abc"));
    Marigold::VCustomDataLength length = 0;
    record.GetName(nullptr, &length);
    EXPECT_EQ(length, 3u);
    unsigned short buffer[4] = {1, 1, 1, 1};
    record.GetName(buffer, &length);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)), u"abc");

    record.SetData(U(u"x"));
    record.SetData(nullptr);
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(Data(record), u"");

    // The copy is made before the old text goes, so a text from the field itself works.
    record.SetName(record.name + 1);
    EXPECT_EQ(Name(record), u"bc");
}

TEST(CustomDataTest, AssignmentCopiesAndKeepsNullFields) {
    VCustomData source;
    source.SetData(U(u"y"));
    VCustomData target;
    target.SetName(U(u"old"));
    target = source;
    // The old name is dropped and the field becomes null like the source's, not an empty text.
    EXPECT_EQ(target.name, nullptr);
    EXPECT_EQ(Data(target), u"y");
    EXPECT_NE(target.data, source.data);

    source.SetData(U(u"changed"));
    EXPECT_EQ(Data(target), u"y");

    VCustomData& alias = target;
    target.SetName(U(u"n"));
    // Self-assignment must not lose the texts it is copying from.
    target = alias;
    EXPECT_EQ(Name(target), u"n");
    EXPECT_EQ(Data(target), u"y");

    VCustomData copy(target);
    EXPECT_EQ(Name(copy), u"n");
    EXPECT_NE(copy.name, target.name);
}

}  // namespace
