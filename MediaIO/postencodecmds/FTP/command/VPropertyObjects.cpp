// The property library's constructors, called here and nowhere else in the module. Nothing
// in this file calls a member of an object it made: the compiler, seeing the concrete
// class being made, would call such a member by its exported name instead of through the
// table, and the module would then need that name from the host's library. Every property
// starts without a mediator; the sheet attaches one.
#include "VPropertyObjects.h"

#include "../host/TUQPropertyClasses.h"

namespace Marigold {

IVPropertyMediator* VNewPropertyMediator(IVServicesManager* services) { return new CVPropertyMediator(services); }

IVPropertyVault* VNewPropertyVault(IVServicesManager* services) { return new CVPropertyVault(services); }

IVProperty* VNewGroupProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                              std::uint32_t identifier, std::uint32_t first, std::uint32_t second,
                              IVServicesManager* services) {
    return new CVGroupProperty(name, description, parentID, identifier, first, second, services, nullptr);
}

VTextProperty VNewTextProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                               std::uint32_t identifier, const VUnit* defaultText, const VUnit* currentText,
                               IVServicesManager* services) {
    auto* created =
        new CVWStringProperty(name, description, parentID, identifier, defaultText, currentText, services, nullptr);
    return {created, created};
}

IVLongProperty* VNewLongProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                                 std::uint32_t identifier, VDataType type, std::int32_t defaultValue,
                                 std::int32_t currentValue, std::int32_t minimum, std::int32_t maximum,
                                 IVServicesManager* services) {
    return new CVLongProperty(name, description, parentID, identifier, type, defaultValue, currentValue, minimum,
                              maximum, services, nullptr);
}

IVBoolProperty* VNewBoolProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                                 std::uint32_t identifier, std::uint8_t defaultValue, std::uint8_t currentValue,
                                 IVServicesManager* services) {
    return new CVBoolProperty(name, description, parentID, identifier, defaultValue, currentValue, services, nullptr);
}

IVCmdButtonProperty* VNewButtonProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                                        std::uint32_t identifier, VDataType type, IVServicesManager* services) {
    return new CVCmdButtonProperty(name, description, parentID, identifier, type, services, nullptr);
}

}  // namespace Marigold
