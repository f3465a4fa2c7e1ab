#include "VStoredText.h"

#include <cstdint>
#include <vector>

#include "../host/StringUtils.h"
#include "EncryptorDecryptor.h"

namespace Marigold {

namespace {

// Whether the bytes have the shape that ToStoredText gives: the single byte 0 (the empty
// cipher text), or the prefix, whole units, and one closing byte 0. Such bytes carry
// their cipher text by length, so a unit 0x0000 inside it belongs to it.
bool IsWholeCipherText(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() % 2 == 0 || bytes.back() != 0) return false;
    if (bytes.size() == 1) return true;
    if (bytes.size() < 2 * kCipherTextPrefixUnits + 1) return false;
    VUnit prefix[kCipherTextPrefixUnits];
    StringUtils::VBytesToUnitsLE(bytes.data(), kCipherTextPrefixUnits, prefix);
    for (std::size_t i = 0; i < kCipherTextPrefixUnits; ++i)
        if (prefix[i] != kCipherTextPrefix[i]) return false;
    return true;
}

// The cipher text that the bytes carry. Bytes of any other shape (stored texts that
// hold a text up to its first unit 0x0000) are read as such a text: up to the first
// unit 0x0000 or to their end, a lone last byte forming a unit with high byte 0.
UTF16String CipherTextOf(const std::vector<std::uint8_t>& bytes) {
    const bool whole = IsWholeCipherText(bytes);
    const std::size_t end = whole ? bytes.size() - 1 : bytes.size();
    UTF16String text;
    text.reserve((end + 1) / 2);
    for (std::size_t i = 0; i < end; i += 2) {
        const std::uint8_t high = i + 1 < end ? bytes[i + 1] : 0;
        const VUnit unit = static_cast<VUnit>(bytes[i] | (high << 8));
        if (unit == 0 && !whole) break;
        text += unit;
    }
    return text;
}

}  // namespace

UTF16String ToStoredText(const VUnit* clear, bool* enciphered) {
    const UTF16String clearText(clear);
    const UTF16String cipherText = EncryptorDecryptor().Encipher(clearText);
    if (enciphered != nullptr) *enciphered = clearText.empty() || !cipherText.empty();

    // Every unit of the cipher text, then the closing byte 0.
    std::vector<std::uint8_t> bytes(2 * cipherText.length() + 1, 0);
    StringUtils::VUnitsToBytesLE(cipherText.c_str(), cipherText.length(), bytes.data());
    return Encode(bytes);
}

UTF16String FromStoredText(const VUnit* stored, bool* deciphered) {
    if (deciphered != nullptr) *deciphered = false;
    const std::vector<std::uint8_t> bytes = Decode(UTF16String(stored));
    if (bytes.empty()) return UTF16String();

    // A provider that failed has deciphered nothing: the caller keeps what it has.
    EncryptorDecryptor cipher;
    UTF16String clear;
    if (cipher.Decipher(CipherTextOf(bytes), clear) != VDecipherOutcome::Deciphered) return UTF16String();
    if (deciphered != nullptr) *deciphered = true;
    return clear;
}

}  // namespace Marigold
