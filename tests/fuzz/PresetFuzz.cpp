// The command-line host's preset loader, on any text a preset file could hold. A refusal
// is one line that says why; a preset that is taken holds each identifier at most once, in
// the order in which it is applied, with values of the right type and range, and seals
// into a preset that opens as the same values. A sealed preset from the input opens, under
// the secret a fuzzer cannot know, as nothing but a refusal. The same holds for the text
// read as the properties alone, as a sealed preset holds them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "Preset.h"
#include "support/FuzzSupport.h"

namespace {

using namespace Marigold::Cli;

void CheckValues(const VPreset& preset) {
    const std::uint32_t* next = std::begin(kPresetIDs);
    for (const VValueChange& change : preset.values) {
        next = std::find(next, std::end(kPresetIDs), change.id);
        FUZZ_CHECK(next != std::end(kPresetIDs));  // a preset identifier, later than the one before
        ++next;
        if (change.id == kPortID || change.id == kRetriesID) {
            const auto* number = std::get_if<std::int32_t>(&change.value);
            FUZZ_CHECK(number != nullptr);
            if (change.id == kPortID) FUZZ_CHECK(*number >= kPortMinimum && *number <= kPortMaximum);
            if (change.id == kRetriesID) FUZZ_CHECK(*number >= kRetriesMinimum && *number <= kRetriesMaximum);
        } else if (change.id == kRecycleID) {
            FUZZ_CHECK(std::holds_alternative<bool>(change.value));
        } else {
            const auto* text = std::get_if<Marigold::UTF16String>(&change.value);
            FUZZ_CHECK(text != nullptr);
            for (std::size_t i = 0; i < text->length(); ++i) FUZZ_CHECK((*text)[i] != 0);
        }
    }
}

bool SameValues(const VPreset& a, const VPreset& b) {
    if (a.values.size() != b.values.size()) return false;
    for (std::size_t i = 0; i < a.values.size(); ++i)
        if (a.values[i].id != b.values[i].id || !(a.values[i].value == b.values[i].value)) return false;
    return true;
}

// The secret a sealed preset of the corpus was made under, and another.
constexpr std::uint8_t kSecret[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::uint8_t kOtherSecret[32] = {42};

void CheckRefusal(const VPresetParse& parsed) {
    FUZZ_CHECK(!parsed.error.empty());
    FUZZ_CHECK(parsed.error.find('\n') == std::string::npos);
    FUZZ_CHECK(parsed.error.find('\r') == std::string::npos);
}

// A preset that is taken seals and opens again as the same values, and under no other secret.
void CheckSealed(const VPreset& preset) {
    CheckValues(preset);
    const std::uint8_t salt[kPresetSaltSize] = {7};
    const std::uint8_t nonce[kPresetNonceSize] = {9};
    const std::string written = VSealPreset(preset, kSecret, salt, nonce);
    FUZZ_CHECK(!written.empty());
    const VPresetParse again = VParsePreset(written);
    FUZZ_CHECK(again.sealed.has_value());
    const VPresetOpen opened = VOpenPreset(*again.sealed, kSecret);
    FUZZ_CHECK(opened.opening == VPresetOpening::Opened);
    FUZZ_CHECK(opened.parse.preset.has_value());
    FUZZ_CHECK(SameValues(preset, *opened.parse.preset));
    FUZZ_CHECK(VOpenPreset(*again.sealed, kOtherSecret).opening == VPresetOpening::OtherPassphrase);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const VPresetParse parsed = VParsePreset(text);
    if (parsed.preset) {
        CheckSealed(*parsed.preset);
    } else if (parsed.sealed) {
        const VPresetOpen opened = VOpenPreset(*parsed.sealed, kSecret);
        if (opened.opening == VPresetOpening::Opened) {
            if (opened.parse.preset)
                CheckSealed(*opened.parse.preset);
            else
                CheckRefusal(opened.parse);
        }
    } else {
        CheckRefusal(parsed);
    }
    const VPresetParse properties = VParsePresetProperties(text);
    if (properties.preset)
        CheckSealed(*properties.preset);
    else
        CheckRefusal(properties);
    return 0;
}
