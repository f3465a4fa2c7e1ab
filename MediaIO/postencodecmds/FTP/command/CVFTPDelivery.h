// The command's answer to IVDeliverySettings: the delivery settings described from their
// rows (../settings/VDeliverySettings.h) and read and set in the shared settings record.
#pragma once

#include <cstdint>

#include "../host/IVDeliverySettings.h"

namespace Marigold {

class CVFTPSettings;

// Its operations live in this class of their own, not in the command: an override
// declared in the command would take a slot of the command's own table as well and move
// the slots after it.
class CVFTPDelivery : public IVDeliverySettings {
public:
    VResult GetDeliveryCount(std::uint32_t* count) override;
    VResult DescribeDelivery(std::uint32_t index, VDeliverySettingInfo* info) override;
    VResult GetDeliveryValue(const char* key, char* buffer, std::uint32_t* length) override;
    VResult CheckDeliveryValue(const char* key, const char* value) override;
    VResult SetDeliveryValue(const char* key, const char* value) override;

protected:
    ~CVFTPDelivery() = default;
    // The command's record, which holds the values; set once the command has acquired it
    // and cleared before it lets it go. Without one every value reads as its default and
    // none can be set.
    CVFTPSettings* deliveryRecord_ = nullptr;
};

}  // namespace Marigold
