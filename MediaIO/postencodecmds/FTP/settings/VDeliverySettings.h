// The delivery settings: how each file is handed over on the server, beside the fourteen
// properties of the sheet. One row each in kDeliveryRows says its key, its kind, its choices
// or range and its default; the command describes them to a host from these rows
// (../host/IVDeliverySettings.h), the shared record keeps their values and saves them in a
// block of their own (VDeliveryBlock.h), and the transfer reads them. A new delivery setting
// is one more VDeliverySetting, one more row, and the transfer step that reads it. Every
// default is the behaviour the command had before there were delivery settings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../host/IVDeliverySettings.h"
#include "VDeliveryBlock.h"

namespace Marigold {

enum class VDeliverySetting : std::uint8_t { Publish, Verify, RetryWait, Existing, Connections, RateLimit };

// The words of the choices, by their place in the row's list.
enum class VPublish : std::int32_t { Direct = 0, Rename = 1 };
enum class VVerify : std::int32_t { Size = 0, Digest = 1, Off = 2 };
enum class VExisting : std::int32_t { Replace = 0, SkipSame = 1 };

struct VDeliveryRow {
    VDeliverySetting setting;
    const char* key;
    VDeliveryKind kind;
    const char* choices;     // a choice's words joined by '|'
    std::int32_t byDefault;  // a choice's place in choices, or the number
    std::int32_t minimum;
    std::int32_t maximum;
    const char* unit;
    const char* help;
};

// The longest first wait between two attempts; each later wait doubles it, up to this too.
inline constexpr std::int32_t kLongestRetryWaitSeconds = 60;
// The most connections a run spreads its files over.
inline constexpr std::int32_t kMostConnections = 16;
// The highest cap on a run's upload rate, in KiB/s (16 GiB/s): beyond any link a cap is for.
inline constexpr std::int32_t kHighestRateLimitKiB = 16 * 1024 * 1024;

inline constexpr VDeliveryRow kDeliveryRows[] = {
    // clang-format off
    {VDeliverySetting::Publish, "publish", kDeliveryChoice, "direct|rename", 0, 0, 0, nullptr,
     "direct: each file is written under its own name; rename: under a hidden temporary name, renamed once checked"},
    {VDeliverySetting::Verify, "verify", kDeliveryChoice, "size|digest|off", 0, 0, 0, nullptr,
     "what is checked after each store: its size, its digest where the server offers one (else its size), or nothing"},
    {VDeliverySetting::RetryWait, "retry-wait", kDeliveryInteger, nullptr, 2, 0, kLongestRetryWaitSeconds, "s",
     "seconds before the attempt after a transient failure, doubled each time up to 60; 0 retries at once"},
    {VDeliverySetting::Existing, "existing", kDeliveryChoice, "replace|skip-same", 0, 0, 0, nullptr,
     "replace: every file is sent; skip-same: a file the server holds with the same size (and digest) is not"},
    {VDeliverySetting::Connections, "connections", kDeliveryInteger, nullptr, 1, 1, kMostConnections, nullptr,
     "how many logged-in connections a run spreads its files over, each taking the next file as it becomes free"},
    {VDeliverySetting::RateLimit, "rate-limit", kDeliveryInteger, nullptr, 0, 0, kHighestRateLimitKiB, "KiB/s",
     "the cap on the run's whole upload rate across all its connections; 0: none"},
    // clang-format on
};

inline constexpr std::size_t kDeliveryRowCount = std::size(kDeliveryRows);

// Every row's place is its setting's number, so a setting finds its row directly.
inline constexpr bool kDeliveryRowsInOrder = [] {
    for (std::size_t i = 0; i < kDeliveryRowCount; ++i)
        if (static_cast<std::size_t>(kDeliveryRows[i].setting) != i) return false;
    return true;
}();
static_assert(kDeliveryRowsInOrder, "kDeliveryRows lists the settings in the order of VDeliverySetting");

constexpr const VDeliveryRow& VDeliveryRowOf(VDeliverySetting setting) {
    return kDeliveryRows[static_cast<std::size_t>(setting)];
}

// The row of a key, or null.
const VDeliveryRow* VFindDeliveryRow(std::string_view key);
// The value that text stands for in the row, or nothing when the row does not take it.
std::optional<std::int32_t> VParseDeliveryValue(const VDeliveryRow& row, std::string_view text);
// The value as text ("rename", "2"): what GetDeliveryValue answers and the block keeps.
std::string VDeliveryValueText(const VDeliveryRow& row, std::int32_t value);

// The values of every delivery setting, as a transfer reads them: a copy taken once.
class VDelivery {
public:
    VDelivery();
    std::int32_t Value(VDeliverySetting setting) const { return values_[static_cast<std::size_t>(setting)]; }
    void Set(VDeliverySetting setting, std::int32_t value) { values_[static_cast<std::size_t>(setting)] = value; }

    VPublish Publish() const { return static_cast<VPublish>(Value(VDeliverySetting::Publish)); }
    VVerify Verify() const { return static_cast<VVerify>(Value(VDeliverySetting::Verify)); }
    std::int32_t RetryWaitSeconds() const { return Value(VDeliverySetting::RetryWait); }
    VExisting Existing() const { return static_cast<VExisting>(Value(VDeliverySetting::Existing)); }
    std::int32_t Connections() const { return Value(VDeliverySetting::Connections); }
    // In bytes per second, 0 for none.
    std::uint64_t RateLimitBytes() const {
        return static_cast<std::uint64_t>(Value(VDeliverySetting::RateLimit)) * 1024;
    }

private:
    std::array<std::int32_t, kDeliveryRowCount> values_;
};

// The values with what the stored block held beside them, so that writing the block again
// loses nothing of it: a key this module does not know, and a value of a known key that it
// does not take (a later module's word), stay as they were until the setting is set here.
class VDeliveryValues {
public:
    const VDelivery& Values() const { return values_; }
    // False, with nothing changed, when the row does not take text; changed (when given)
    // tells whether the value is another than before.
    bool SetText(const VDeliveryRow& row, std::string_view text, bool* changed = nullptr);
    // The value's text, or the stored text that was kept in its place.
    std::string Text(const VDeliveryRow& row) const;

    // Takes what the stored block holds; a block that is damaged still gives its
    // well-formed lines.
    void Load(const std::uint8_t* data, std::size_t size);
    std::vector<std::uint8_t> Block() const;

private:
    VDelivery values_;
    std::array<std::optional<std::string>, kDeliveryRowCount> kept_;  // a stored word not taken
    std::vector<VDeliveryEntry> unknown_;                             // keys of a later module
};

}  // namespace Marigold
