// The foundation library's byte/text encoding that stored texts use.
#include "support/CipherTestSupport.h"

namespace Marigold::Testing {
namespace {

using Marigold::Decode;
using Marigold::Encode;
using Bytes = std::vector<std::uint8_t>;

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Base64, StandardAlphabetWithPadding) {
    const std::pair<const char*, std::u16string> cases[] = {
        {"", u""},
        {"f", u"Zg=="},
        {"fo", u"Zm8="},
        {"foo", u"Zm9v"},
        {"foob", u"Zm9vYg=="},
        {"fooba", u"Zm9vYmE="},
        {"foobar", u"Zm9vYmFy"},
        {"\xFB\xFF", u"+/8="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(Units(Encode(BytesOf(bytes))), text);
        EXPECT_EQ(Decode(U(text)), BytesOf(bytes));
    }
}

TEST(Base64, EveryByteSequenceComesBack) {
    Bytes bytes;
    for (int length = 0; length <= 260; ++length) {
        const UTF16String text = Encode(bytes);
        ASSERT_EQ(Units(text).find(u'\0'), std::u16string::npos);
        ASSERT_EQ(Decode(text), bytes) << length;
        bytes.push_back(static_cast<std::uint8_t>(length * 37 + 11));
    }
}

TEST(Base64, TextsThatEncodeDoesNotMakeDecodeToNothing) {
    const std::u16string cases[] = {
        u"Zg",        // no padding
        u"Zg=",       // short padding
        u"Z===",      // too much padding
        u"Zg=a",      // a digit after the padding
        u"Zg==Zg==",  // padding inside
        u"Zh==",      // unused bits set
        u"Zm9v\n",    // white space
        u"Zm 9v",
        u"Zm9*",  // outside the alphabet
        u"Zm9-",  // the URL-safe alphabet
        u"====",
        std::u16string(u"Zm9v\0Zm9", 8),            // a zero unit
        std::u16string(u"Zm9") + char16_t(0x0176),  // narrows to 'v'
    };
    for (const std::u16string& text : cases) {
        SCOPED_TRACE(Hex(U(text)));
        EXPECT_TRUE(Decode(U(text)).empty());
    }
}

}  // namespace
}  // namespace Marigold::Testing
