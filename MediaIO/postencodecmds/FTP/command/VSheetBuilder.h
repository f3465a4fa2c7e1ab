// Builds the command's property sheet from its rows (VSheetRows.h): each property with the
// settings' current values, into the vault, registered with the mediator, then the button.
#pragma once

#include <cstdint>
#include <vector>

#include "../host/IVServicesManager.h"
#include "../host/TUQProperties.h"
#include "../settings/CVFTPSettings.h"
#include "VSheetRows.h"

namespace Marigold {

struct VSheetTargets {
    IVPropertyVault* vault = nullptr;
    IVPropertyMediator* mediator = nullptr;               // null: nothing is registered
    void* handlerContext = nullptr;                       // handed to every registration of the change handler
    std::vector<std::uint32_t>* registrations = nullptr;  // receives each registration's value, in order
    IVServicesManager* services = nullptr;                // every property's constructor receives it
    IVLocStringService* locString = nullptr;              // the names and descriptions; null gives empty texts
    VCmdButtonAction buttonAction = nullptr;
    void* buttonContext = nullptr;
};

class VSheetBuilder {
public:
    explicit VSheetBuilder(const VSheetTargets& targets) : targets_(targets) {}
    virtual ~VSheetBuilder() = default;
    VSheetBuilder(const VSheetBuilder&) = delete;
    VSheetBuilder& operator=(const VSheetBuilder&) = delete;

    // Every row in order, with the current values of settings (the defaults when it is
    // null). The first failed step (an addition, a registration, an attribute, a mark,
    // the button's action or text) ends the build with its result; what was added by then
    // stays in the vault. Otherwise the result of the button's registration (of its
    // addition to the vault when there is no mediator).
    VResult Build(CVFTPSettings* settings);

protected:
    // The attribute step: a property that does not answer the attribute interface goes
    // without one; otherwise the interface's result.
    virtual VResult GiveAttribute(IVProperty& property, std::uint32_t attribute);

private:
    VResult Place(IVProperty& property, const VSheetRow& row);
    UTF16String LookUp(const char* key) const;

    VSheetTargets targets_;
};

}  // namespace Marigold
