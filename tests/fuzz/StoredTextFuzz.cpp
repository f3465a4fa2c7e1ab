// The stored text read back (FromStoredText, through the host's Marigold::Decode), from
// three readings of each input:
//   - its bytes as UTF-16LE units: any text a preset or a damaged block could bring;
//   - its bytes as one unit each: text in the alphabet of the stored form, where the
//     decoder's own checks are reached;
//   - the stored form of its bytes (Marigold::Encode): every byte sequence reaches the
//     reading of units and the decipherment.
// The result must never hold a unit 0x0000, must be empty whenever the text did not
// decipher, and every clear text must come back from its own stored text.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FTP/cipher/VStoredText.h"
#include "FTP/host/StringUtils.h"
#include "support/FuzzSupport.h"

namespace {

using Marigold::UTF16String;
using Marigold::VUnit;

constexpr std::uint8_t kPrefixBytes[] = {0x57, 0x00, 0x49, 0x00, 0x4E, 0x00,
                                         0x31, 0x00, 0x2E, 0x00, 0x30, 0x00};  // "WIN1.0"

bool HasNul(const UTF16String& text) {
    for (std::size_t i = 0; i < text.length(); ++i)
        if (text[i] == 0) return true;
    return false;
}

// A text handed on as NUL-terminated ends at its first unit 0x0000.
UTF16String UpToNul(const UTF16String& text) { return UTF16String(text.c_str()); }

UTF16String Read(const UTF16String& stored, bool& deciphered) {
    deciphered = true;
    const UTF16String clear = Marigold::FromStoredText(stored.c_str(), &deciphered);
    FUZZ_CHECK(!HasNul(clear));
    FUZZ_CHECK(deciphered || clear.empty());
    return clear;
}

// The stored text of a clear text has the shape of its cipher text, and brings it back.
void CheckRoundTrip(const UTF16String& clear) {
    const UTF16String stored = Marigold::ToStoredText(clear.c_str());
    FUZZ_CHECK(!stored.empty() && !HasNul(stored));
    const std::vector<std::uint8_t> bytes = Marigold::Decode(stored);
    FUZZ_CHECK(bytes.size() == (clear.empty() ? 1 : 2 * clear.length() + 13));
    FUZZ_CHECK(bytes.back() == 0);
    if (!clear.empty())
        for (std::size_t i = 0; i < sizeof kPrefixBytes; ++i) FUZZ_CHECK(bytes[i] == kPrefixBytes[i]);
    bool deciphered = false;
    FUZZ_CHECK(Read(stored, deciphered) == clear);
    FUZZ_CHECK(deciphered);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Marigold::Testing::UseTestPassphrase();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    bool deciphered = false;

    // The bytes as UTF-16LE units, a lone last byte forming a unit of its own.
    UTF16String units;
    for (std::size_t i = 0; i < size; i += 2)
        units += static_cast<VUnit>(data[i] | (i + 1 < size ? data[i + 1] << 8 : 0));
    units = UpToNul(units);
    const UTF16String fromUnits = Read(units, deciphered);
    CheckRoundTrip(units);
    CheckRoundTrip(fromUnits);

    // The bytes as one unit each.
    UTF16String narrow;
    for (std::size_t i = 0; i < size; ++i) narrow += static_cast<VUnit>(data[i]);
    Read(UpToNul(narrow), deciphered);

    // The stored form of the bytes. Which of them decipher follows from their first units
    // (a lone last byte forming a unit with high byte 0): a first unit 0x0000 reads as the
    // empty cipher text, the six units "WIN1.0" start a cipher text, and anything else is
    // not one.
    const UTF16String encoded = Marigold::Encode(bytes);
    FUZZ_CHECK(!HasNul(encoded));
    FUZZ_CHECK(Marigold::Decode(encoded) == bytes);
    const UTF16String clear = Read(encoded, deciphered);
    const UTF16String prefix(u"WIN1.0");
    bool expected = false;
    if (size != 0) {
        UTF16String first;
        for (std::size_t i = 0; i < size && first.length() < prefix.length(); i += 2)
            first += static_cast<VUnit>(data[i] | (i + 1 < size ? data[i + 1] << 8 : 0));
        expected = first[0] == 0 || first == prefix;
    }
    FUZZ_CHECK(deciphered == expected);
    FUZZ_CHECK(clear.length() <= size / 2);
    return 0;
}
