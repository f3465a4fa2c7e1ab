// The command's property sheet: a group "Basic Parameters", inside it a group "FTP", and
// inside that the settings, a hidden enciphered copy beside each text setting, and the
// "Test" button, made one row of VSheetRows.h at a time.
#include "../cipher/VStoredText.h"
#include "../host/StringUtils.h"
#include "CVFTP.h"
#include "VPropertyChange.h"
#include "VPropertyObjects.h"
#include "VSheetBuilder.h"

namespace Marigold {

UTF16String VSheetBuilder::LookUp(const char* key) const {
    return targets_.locString != nullptr ? targets_.locString->GetLocalizedString(key) : UTF16String();
}

VResult VSheetBuilder::GiveAttribute(IVProperty& property, std::uint32_t attribute) {
    VRef<IVPropertyAttribute> attributes;
    if (property.QueryInterface(IID_IVPropertyAttribute, reinterpret_cast<void**>(attributes.Put())) != V_OK ||
        !attributes)
        return V_OK;
    return attributes->SetAttribute(attribute);
}

// Into the vault; registered with the mediator (all but the groups), and attached to it;
// the attribute where the row has one. The builder's reference is dropped by the caller.
VResult VSheetBuilder::Place(IVProperty& property, const VSheetRow& row) {
    VResult result = targets_.vault->AddProperty(&property);
    if (VFailed(result)) return result;
    if (row.Registered() && targets_.mediator != nullptr) {
        std::uint32_t registration = 0;
        result = targets_.mediator->RegisterHandler(row.id, &OnPropertyChanged, targets_.handlerContext, &registration);
        if (VFailed(result)) return result;
        if (targets_.registrations != nullptr) targets_.registrations->push_back(registration);
        const VResult added = targets_.mediator->AddProperty(&property);
        if (VFailed(added)) return added;
        const VResult attached = property.AttachMediator(targets_.mediator);
        if (VFailed(attached)) return attached;
    }
    if (row.attribute != 0) {
        const VResult given = GiveAttribute(property, row.attribute);
        if (VFailed(given)) return given;
    }
    return result;
}

VResult VSheetBuilder::Build(CVFTPSettings* settings) {
    IVServicesManager* services = targets_.services;
    const UTF16String empty = StringUtils::VAsciiToUTF16("");
    VResult result = V_OK;

    for (const VSheetRow& row : kSheetRows) {
        // Without a settings record the defaults show; edits then have nowhere to go and
        // are refused by the handler.
        UTF16String text;
        std::int32_t number = row.byDefault;
        if (settings != nullptr && row.field != VSettingsField::None) {
            if (CVFTPSettings::IsText(row.field))
                text = settings->TextValue(row.field);
            else
                number = settings->NumberValue(row.field);
        }
        if (row.IsHiddenCopy()) text = HiddenCopyOf(text.c_str());
        const UTF16String description = LookUp(row.descriptionKey);
        const UTF16String name = LookUp(row.nameKey);

        VRef<IVProperty> property;
        switch (row.rowClass) {
        case VRowClass::Group:
            property = VRef<IVProperty>::Adopt(VNewGroupProperty(name.c_str(), description.c_str(), row.parent, row.id,
                                                                 static_cast<std::uint32_t>(row.byDefault),
                                                                 static_cast<std::uint32_t>(row.minimum), services));
            break;
        case VRowClass::Text: {
            const VTextProperty created = VNewTextProperty(name.c_str(), description.c_str(), row.parent, row.id,
                                                           empty.c_str(), text.c_str(), services);
            property = VRef<IVProperty>::Adopt(created.text);
            if (row.mark != 0) {
                const VResult marked = created.mark->SetMark(row.mark);  // before it enters the vault
                if (VFailed(marked)) return marked;
            }
            break;
        }
        case VRowClass::Integer:
            property = VRef<IVProperty>::Adopt(VNewLongProperty(name.c_str(), description.c_str(), row.parent, row.id,
                                                                row.dataType, row.byDefault, number, row.minimum,
                                                                row.maximum, services));
            break;
        case VRowClass::Flag:
            property = VRef<IVProperty>::Adopt(VNewBoolProperty(name.c_str(), description.c_str(), row.parent, row.id,
                                                                static_cast<std::uint8_t>(row.byDefault),
                                                                static_cast<std::uint8_t>(number), services));
            break;
        case VRowClass::Button: {
            IVCmdButtonProperty* button =
                VNewButtonProperty(name.c_str(), description.c_str(), row.parent, row.id, row.dataType, services);
            property = VRef<IVProperty>::Adopt(button);
            const VResult action = button->SetAction(targets_.buttonAction, targets_.buttonContext);
            if (VFailed(action)) return action;
            const VResult further = button->SetFurtherText(LookUp(kTestButtonTextKey).c_str());
            if (VFailed(further)) return further;
            break;
        }
        }
        result = Place(*property.Get(), row);
        if (VFailed(result)) return result;
    }
    // The sheet stands with the last row's result, the button's registration (its
    // addition to the vault when there is no mediator).
    return result;
}

VResult CVFTP::BuildPropertySheet() {
    VSheetTargets targets;
    targets.vault = vault_.Get();
    targets.mediator = mediator_.Get();
    targets.handlerContext = &propertyContext_;
    targets.registrations = &registrations_;
    targets.services = services_.Get();
    targets.locString = locString_.Get();
    targets.buttonAction = &TestButtonAction;
    targets.buttonContext = buttonToken_.Get();
    VSheetBuilder builder(targets);
    return builder.Build(settings_.Get());
}

}  // namespace Marigold
