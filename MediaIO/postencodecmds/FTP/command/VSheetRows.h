// Every property of the command's sheet, one row each, in the order in which the rows
// enter the vault (their texts' keys: VTextKeys.h). The sheet builder makes the properties from these rows, the change
// handler finds an edited property's row (its settings field and its pair) here, and the
// settings record names the same fields in its saved block. A new setting is a new row
// here and a field in the record.
#pragma once

#include <cstdint>
#include <iterator>

#include "../host/TUQProperties.h"
#include "../settings/CVFTPSettings.h"
#include "VPropertyIDs.h"
#include "VTextKeys.h"

namespace Marigold {

enum class VRowClass : std::uint8_t { Group, Text, Integer, Flag, Button };

struct VSheetRow {
    std::uint32_t id;
    std::uint32_t parent;
    VRowClass rowClass;
    VDataType dataType;  // what the property reports; an integer and the button are given theirs
    const char* nameKey;
    const char* descriptionKey;
    std::uint32_t attribute;  // 0: none is given
    std::uint32_t mark;       // 0: none is given; kMarkHiddenCopy for a hidden copy
    // An integer's default and range; a group's two further values are byDefault and
    // minimum; a flag's default is byDefault.
    std::int32_t byDefault;
    std::int32_t minimum;
    std::int32_t maximum;
    std::uint32_t pair;  // the other member of a text pair (visible <-> hidden copy), or 0
    VSettingsField field;
    bool inPreset;  // a preset keeps this property's value

    constexpr bool IsHiddenCopy() const { return mark == kMarkHiddenCopy; }
    constexpr bool Registered() const { return rowClass != VRowClass::Group; }
};

inline constexpr VSheetRow kSheetRows[] = {
    // clang-format off
    // id, parent, class, data type, name, description, attribute, mark, default, minimum, maximum, pair, field, preset
    {kPropBasicGroup, 0, VRowClass::Group, kVDataTypeGroup, sheet_keys::kBasicName, sheet_keys::kBasicDesc,
     0, 0, 0, 0, 0, 0, VSettingsField::None, false},
    {kPropFTPGroup, kPropBasicGroup, VRowClass::Group, kVDataTypeGroup, kCommandNameKey, kCommandDescriptionKey,
     0, 0, 2, 0, 0, 0, VSettingsField::None, false},
    {kPropServer, kPropFTPGroup, VRowClass::Text, kVDataTypeText, sheet_keys::kServerName, sheet_keys::kServerDesc,
     kAttributeVisible, 0, 0, 0, 0, kPropServerCopy, VSettingsField::Server, false},
    {kPropServerCopy, kPropFTPGroup, VRowClass::Text, kVDataTypeText, sheet_keys::kServerName, sheet_keys::kServerDesc,
     0, kMarkHiddenCopy, 0, 0, 0, kPropServer, VSettingsField::Server, true},
    {kPropPort, kPropFTPGroup, VRowClass::Integer, kVDataTypeInt32, sheet_keys::kPortName, sheet_keys::kPortDesc,
     0, 0, kDefaultFTPPort, 0, 65535, 0, VSettingsField::Port, true},
    {kPropRemoteDirectory, kPropFTPGroup, VRowClass::Text, kVDataTypeText, sheet_keys::kDirectoryName,
     sheet_keys::kDirectoryDesc, kAttributeVisible, 0, 0, 0, 0, kPropRemoteDirectoryCopy,
     VSettingsField::RemoteDirectory, false},
    {kPropRemoteDirectoryCopy, kPropFTPGroup, VRowClass::Text, kVDataTypeText, sheet_keys::kDirectoryName,
     sheet_keys::kDirectoryDesc, 0, kMarkHiddenCopy, 0, 0, 0, kPropRemoteDirectory,
     VSettingsField::RemoteDirectory, true},
    {kPropUser, kPropFTPGroup, VRowClass::Text, kVDataTypeText, sheet_keys::kUserName, sheet_keys::kUserDesc,
     kAttributeVisible, 0, 0, 0, 0, kPropUserCopy, VSettingsField::User, false},
    {kPropUserCopy, kPropFTPGroup, VRowClass::Text, kVDataTypeText, sheet_keys::kUserName, sheet_keys::kUserDesc,
     0, kMarkHiddenCopy, 0, 0, 0, kPropUser, VSettingsField::User, true},
    {kPropPassword, kPropFTPGroup, VRowClass::Text, kVDataTypeText, sheet_keys::kPasswordName,
     sheet_keys::kPasswordDesc, kAttributePassword, 0, 0, 0, 0, kPropPasswordCopy, VSettingsField::Password, false},
    {kPropPasswordCopy, kPropFTPGroup, VRowClass::Text, kVDataTypeText, sheet_keys::kPasswordName,
     sheet_keys::kPasswordDesc, 0, kMarkHiddenCopy, 0, 0, 0, kPropPassword, VSettingsField::Password, true},
    {kPropRetries, kPropFTPGroup, VRowClass::Integer, kVDataTypeInt32, sheet_keys::kRetriesName,
     sheet_keys::kRetriesDesc, kAttributeVisible, 0, kDefaultFTPRetries, 0, 20, 0, VSettingsField::Retries, true},
    {kPropMoveToRecycleBin, kPropFTPGroup, VRowClass::Flag, kVDataTypeBool, sheet_keys::kRecycleName,
     sheet_keys::kRecycleDesc, 0, 0, 0, 0, 0, 0, VSettingsField::MoveToRecycleBin, true},
    // The button comes last although its identifier lies between the retries' and the flag's.
    {kPropTestButton, kPropFTPGroup, VRowClass::Button, kVDataTypeCommand, sheet_keys::kTestName,
     sheet_keys::kTestToolTip, 0, 0, 0, 0, 0, 0, VSettingsField::None, false},
    // clang-format on
};

inline constexpr std::size_t kSheetRowCount = std::size(kSheetRows);

// The row of an identifier, or null.
constexpr const VSheetRow* VFindSheetRow(std::uint32_t id) {
    for (const VSheetRow& row : kSheetRows)
        if (row.id == id) return &row;
    return nullptr;
}

}  // namespace Marigold
