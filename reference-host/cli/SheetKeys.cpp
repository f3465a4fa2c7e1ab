#include "SheetKeys.h"

namespace Marigold::Cli {

std::vector<std::uint8_t> VValueBytes(const VValue& value) {
    std::vector<std::uint8_t> bytes;
    if (const auto* number = std::get_if<std::int32_t>(&value)) {
        const auto bits = static_cast<std::uint32_t>(*number);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    } else if (const auto* flag = std::get_if<bool>(&value)) {
        bytes.push_back(*flag ? 1 : 0);
    } else {
        const UTF16String& text = std::get<UTF16String>(value);
        bytes.reserve(text.length() * 2);
        for (std::size_t i = 0; i < text.length(); ++i) {
            bytes.push_back(static_cast<std::uint8_t>(text[i] & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(text[i] >> 8));
        }
    }
    return bytes;
}

}  // namespace Marigold::Cli
