#include "CVFTPDelivery.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include "../settings/CVFTPSettings.h"

namespace Marigold {

namespace {

// The fields of VDeliverySettingInfo a host must at least have room for.
constexpr std::uint32_t kLeastInfoSize = offsetof(VDeliverySettingInfo, kind) + sizeof(std::uint32_t);

}  // namespace

VResult CVFTPDelivery::GetDeliveryCount(std::uint32_t* count) {
    if (count == nullptr) return V_E_POINTER;
    *count = static_cast<std::uint32_t>(kDeliveryRowCount);
    return V_OK;
}

VResult CVFTPDelivery::DescribeDelivery(std::uint32_t index, VDeliverySettingInfo* info) {
    if (info == nullptr) return V_E_POINTER;
    if (index >= kDeliveryRowCount || info->size < kLeastInfoSize) return V_E_INVALIDARG;
    const VDeliveryRow& row = kDeliveryRows[index];
    // The texts live as long as the module: the table's and, for the defaults, these.
    static const auto defaults = [] {
        std::array<std::string, kDeliveryRowCount> texts;
        for (std::size_t i = 0; i < kDeliveryRowCount; ++i)
            texts[i] = VDeliveryValueText(kDeliveryRows[i], kDeliveryRows[i].byDefault);
        return texts;
    }();
    VDeliverySettingInfo full{};
    full.size = sizeof(VDeliverySettingInfo);
    full.kind = row.kind;
    full.key = row.key;
    full.choices = row.kind == kDeliveryChoice ? row.choices : nullptr;
    full.byDefault = defaults[index].c_str();
    full.minimum = row.kind == kDeliveryInteger ? row.minimum : 0;
    full.maximum = row.kind == kDeliveryInteger ? row.maximum : 0;
    full.unit = row.unit;
    full.help = row.help;
    // A host that knows fewer fields gets those alone.
    const std::uint32_t filled = info->size < full.size ? info->size : full.size;
    full.size = filled;
    std::memcpy(info, &full, filled);
    return V_OK;
}

VResult CVFTPDelivery::GetDeliveryValue(const char* key, char* buffer, std::uint32_t* length) {
    if (key == nullptr || length == nullptr) return V_E_POINTER;
    const VDeliveryRow* row = VFindDeliveryRow(key);
    if (row == nullptr) return V_E_INVALIDARG;
    return VGuarded([&] {
        const std::string text =
            deliveryRecord_ != nullptr ? deliveryRecord_->DeliveryText(*row) : VDeliveryValueText(*row, row->byDefault);
        *length = static_cast<std::uint32_t>(text.size());
        if (buffer != nullptr) std::memcpy(buffer, text.c_str(), text.size() + 1);
        return V_OK;
    });
}

VResult CVFTPDelivery::CheckDeliveryValue(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return V_E_POINTER;
    const VDeliveryRow* row = VFindDeliveryRow(key);
    return row != nullptr && VParseDeliveryValue(*row, value) ? V_OK : V_E_INVALIDARG;
}

VResult CVFTPDelivery::SetDeliveryValue(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return V_E_POINTER;
    const VDeliveryRow* row = VFindDeliveryRow(key);
    if (row == nullptr) return V_E_INVALIDARG;
    return VGuarded([&] {
        if (deliveryRecord_ == nullptr) return V_E_UNSUPPORTED;
        return deliveryRecord_->SetDeliveryText(*row, value) ? V_OK : V_E_INVALIDARG;
    });
}

}  // namespace Marigold
