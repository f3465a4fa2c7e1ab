// An addition of our own to the command's contract: the delivery settings, which say how
// each file is handed to the people waiting for it on the server (published under its name
// or renamed from a temporary one, checked by size, by digest or not at all, how long to
// wait before another attempt, whether a file already there is sent again). They stand
// beside the fourteen properties of the sheet, never among them: the command answers
// IID_IVDeliverySettings through QueryInterface, and a host that never asks sees the sheet,
// the settings block and the transfers exactly as they have always been (every delivery
// setting's default is the behaviour a host without them has had).
//
// The command describes its settings itself, one row each, so that a host can show, check
// and set a setting it was written without: a host shows each row's key, choices or range
// and help, and passes values as text.
#pragma once

#include <cstdint>

#include "VHostTypes.h"

namespace Marigold {

inline constexpr GUID IID_IVDeliverySettings = {
    0x4D1F6C27, 0x8E3A, 0x4B59, {0xA2, 0x7D, 0x61, 0x0C, 0x95, 0xE4, 0x3B, 0x18}};

// What kind of value a delivery setting takes.
enum VDeliveryKind : std::uint32_t {
    // One of the words of `choices`, which lists them joined by '|' ("direct|rename").
    kDeliveryChoice = 1,
    // A whole number in decimal digits, from `minimum` to `maximum`, in `unit`.
    kDeliveryInteger = 2,
};

// One row as the command describes it. The texts are ASCII (help: UTF-8), NUL-terminated and
// valid as long as the module is loaded. A later module may add fields at the end: the host
// sets size to sizeof(VDeliverySettingInfo) as it knows it, and the command fills no more
// than that and sets size to what it filled.
struct VDeliverySettingInfo {
    std::uint32_t size;
    std::uint32_t kind;     // a VDeliveryKind; a host passes over a kind it does not know
    const char* key;        // the setting's name, as `set KEY=VALUE` takes it ("retry-wait")
    const char* choices;    // a choice's words joined by '|'; null for another kind
    const char* byDefault;  // the default value as text
    std::int32_t minimum;   // an integer's range; 0 for another kind
    std::int32_t maximum;
    const char* unit;  // an integer's unit ("s"), or null
    const char* help;  // one line that says what the setting does
};

class IVDeliverySettings : public IVUnknown {
public:
    // The number of delivery settings. V_E_POINTER for a null out.
    virtual VResult GetDeliveryCount(std::uint32_t* count) = 0;  // slot 3
    // The row at index (from 0, in the order in which a host lists them).
    // V_E_POINTER for a null info, V_E_INVALIDARG for an index past the last row or a size
    // smaller than the fields up to `kind`.
    virtual VResult DescribeDelivery(std::uint32_t index, VDeliverySettingInfo* info) = 0;  // slot 4
    // The setting's value as text, through the length protocol: *length receives the text's
    // length without the NUL; buffer, when not null, the text and its NUL (the caller gives
    // *length + 1 bytes). V_E_POINTER for a null key or length, V_E_INVALIDARG for a key
    // that names no setting.
    virtual VResult GetDeliveryValue(const char* key, char* buffer, std::uint32_t* length) = 0;  // slot 5
    // V_OK when value is one the setting takes, V_E_INVALIDARG when it is not (or the key
    // names no setting); nothing changes either way. A host checks every value it was given
    // before it sets the first, so that a bad one changes nothing.
    virtual VResult CheckDeliveryValue(const char* key, const char* value) = 0;  // slot 6
    // Sets the value (checked as CheckDeliveryValue does; a refused value changes nothing).
    // The settings are shared by every command of the process and saved when the last of
    // them goes, in a block of their own beside the 'Ftp ' block.
    virtual VResult SetDeliveryValue(const char* key, const char* value) = 0;  // slot 7

protected:
    ~IVDeliverySettings() = default;
};

}  // namespace Marigold
