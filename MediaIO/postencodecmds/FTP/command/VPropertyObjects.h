// The property library's objects as the module makes them: each comes as the interface the
// module uses, with one reference, its creator's. These are the only places that name the
// library's classes, and all they do is construct; every call the module makes on an
// object goes through the object's table (its slots), so that of the library's own
// functions the module needs its constructors alone. A host whose library gives the
// objects' slots and exports nothing else loads the module.
#pragma once

#include <cstdint>

#include "../host/IVServicesManager.h"
#include "../host/TUQProperties.h"

namespace Marigold {

IVPropertyMediator* VNewPropertyMediator(IVServicesManager* services);
IVPropertyVault* VNewPropertyVault(IVServicesManager* services);

IVProperty* VNewGroupProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                              std::uint32_t identifier, std::uint32_t first, std::uint32_t second,
                              IVServicesManager* services);

// A text property answers at two tables of one object: its value interface and its second
// base interface, which takes the mark (slot 14). Both share the one reference.
struct VTextProperty {
    IVWStringProperty* text;
    IVPropertyMark* mark;
};
VTextProperty VNewTextProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                               std::uint32_t identifier, const VUnit* defaultText, const VUnit* currentText,
                               IVServicesManager* services);

IVLongProperty* VNewLongProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                                 std::uint32_t identifier, VDataType type, std::int32_t defaultValue,
                                 std::int32_t currentValue, std::int32_t minimum, std::int32_t maximum,
                                 IVServicesManager* services);
IVBoolProperty* VNewBoolProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                                 std::uint32_t identifier, std::uint8_t defaultValue, std::uint8_t currentValue,
                                 IVServicesManager* services);
IVCmdButtonProperty* VNewButtonProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                                        std::uint32_t identifier, VDataType type, IVServicesManager* services);

}  // namespace Marigold
