// The block that keeps the delivery settings (../host/IVDeliverySettings.h) in the host's
// store, beside the 'Ftp ' block and under a tag of its own, so that the 'Ftp ' block stays
// exactly what every host has always stored. Its text is ASCII lines:
//
//     ftp-postencode delivery 1
//     publish=rename
//     verify=digest
//
// a header line, then one KEY=VALUE line per setting, each ending in a line feed. A key this
// module does not know (a later module's) is kept as it is when the block is written again.
// Header-only: the reference host reads the same syntax to tell a damaged block, which its
// store then keeps aside before it is replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Marigold {

// The characters 'F', 't', 'p', 'D'.
inline constexpr std::uint32_t kFTPDeliveryBlockTag = 0x46747044u;
inline constexpr std::string_view kDeliveryBlockHeader = "ftp-postencode delivery 1\n";
// Far beyond any block this module writes; a larger one is not read.
inline constexpr std::size_t kDeliveryBlockLimit = 64 * 1024;
inline constexpr std::size_t kDeliveryKeyLimit = 64;
inline constexpr std::size_t kDeliveryValueLimit = 256;

struct VDeliveryEntry {
    std::string key;
    std::string value;
};

// A key: lowercase letters, digits and '-', starting with a letter.
inline bool VIsDeliveryKey(std::string_view key) {
    if (key.empty() || key.size() > kDeliveryKeyLimit || key[0] < 'a' || key[0] > 'z') return false;
    for (const char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// A value: printable ASCII without spaces, so that it stays one word on a line.
inline bool VIsDeliveryValueText(std::string_view value) {
    if (value.empty() || value.size() > kDeliveryValueLimit) return false;
    for (const char c : value)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

// The entries of a stored block, in the order stored. Returns why the block is damaged (a
// header that is not this block's, a line that is not KEY=VALUE or does not end, a key
// given twice, a block over the limit), empty when it is whole; the entries before the
// damage and the well-formed ones after it are taken either way.
inline std::string VReadDeliveryBlock(const std::uint8_t* data, std::size_t size,
                                      std::vector<VDeliveryEntry>& entries) {
    entries.clear();
    if (size > kDeliveryBlockLimit) return std::to_string(size) + " bytes, larger than any delivery block";
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.substr(0, kDeliveryBlockHeader.size()) != kDeliveryBlockHeader) return "it does not begin with its header";
    std::string damage;
    std::size_t at = kDeliveryBlockHeader.size();
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string_view line =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        const std::size_t equals = line.find('=');
        const bool wellFormed = end != std::string_view::npos && equals != std::string_view::npos &&
                                VIsDeliveryKey(line.substr(0, equals)) && VIsDeliveryValueText(line.substr(equals + 1));
        if (!wellFormed) {
            if (damage.empty()) damage = "a line is not KEY=VALUE";
            continue;
        }
        const std::string key(line.substr(0, equals));
        bool twice = false;
        for (const VDeliveryEntry& entry : entries) twice = twice || entry.key == key;
        if (twice) {
            if (damage.empty()) damage = "it names " + key + " twice";
            continue;
        }
        entries.push_back({key, std::string(line.substr(equals + 1))});
    }
    return damage;
}

inline std::vector<std::uint8_t> VWriteDeliveryBlock(const std::vector<VDeliveryEntry>& entries) {
    std::string text(kDeliveryBlockHeader);
    for (const VDeliveryEntry& entry : entries) text += entry.key + "=" + entry.value + "\n";
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace Marigold
