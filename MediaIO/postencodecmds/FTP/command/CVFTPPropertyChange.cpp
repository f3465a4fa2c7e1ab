// The change handler: what a property edit or a restored preset does to the settings and
// to the other member of a text pair.
#include <cstring>
#include <vector>

#include "../cipher/VStoredText.h"
#include "../host/VHostTypes.h"
#include "CVFTP.h"
#include "VPropertyChange.h"
#include "VPropertyContext.h"
#include "VSheetRows.h"

namespace Marigold {

namespace {

// The context whose handler is giving a copy the stored text of its visible field, on this
// thread. The handler's own write comes back to it through the mediator as a change of the
// copy; it must not be deciphered back into the field: a text the crypto provider could not
// encipher has the empty copy, and deciphering that would empty the field just edited.
thread_local const VPropertyContext* tKeepingCopyInStep = nullptr;

class VKeepingCopyInStep {
public:
    explicit VKeepingCopyInStep(const VPropertyContext& context) : outer_(tKeepingCopyInStep) {
        tKeepingCopyInStep = &context;
    }
    ~VKeepingCopyInStep() { tKeepingCopyInStep = outer_; }
    VKeepingCopyInStep(const VKeepingCopyInStep&) = delete;
    VKeepingCopyInStep& operator=(const VKeepingCopyInStep&) = delete;

private:
    const VPropertyContext* outer_;
};

template <class Interface>
VRef<Interface> Ask(IVProperty* property, const GUID& identifier) {
    VRef<Interface> answer;
    if (property->QueryInterface(identifier, reinterpret_cast<void**>(answer.Put())) != V_OK) answer.Reset();
    return answer;
}

// The property's text and its NUL, or nothing for the empty text, read with the length
// protocol: the length first, then a buffer of length + 1 units.
std::vector<VUnit> ReadText(IVWStringProperty& property) {
    std::uint32_t length = 0;
    property.GetText(nullptr, &length);
    std::vector<VUnit> text;
    if (length == 0) return text;
    text.assign(length + 1, 0);
    property.GetText(text.data(), &length);
    text.back() = 0;
    return text;
}

// Tells the notifier of a property the handler has just set; the property's own query is
// the handler's result.
VResult Notify(IVPropertyNotifier* notifier, IVProperty* property) {
    VRef<IVUnknown> changeContext;
    const VResult result = property->GetChangeContext(changeContext.Put());
    if (notifier != nullptr) notifier->PropertyChanged(property, changeContext.Get(), 1);
    return result;
}

// An edit of a visible text: into the settings, and its stored text into the copy.
VResult VisibleTextChanged(const VSheetRow& row, IVProperty* current, IVPropertyNotifier* notifier,
                           VPropertyContext& context) {
    VRef<IVWStringProperty> text = Ask<IVWStringProperty>(current, IID_IVWStringProperty);
    if (!text) return V_E_NOINTERFACE;
    const std::vector<VUnit> value = ReadText(*text.Get());
    const VUnit* clear = value.empty() ? nullptr : value.data();
    context.settings->SetText(row.field, clear);

    VRef<IVProperty> copy;
    context.vault->GetPropertyByID(row.pair, copy.Put());
    VRef<IVWStringProperty> copyText =
        copy ? Ask<IVWStringProperty>(copy.Get(), IID_IVWStringProperty) : VRef<IVWStringProperty>();
    if (!copyText) return V_OK;  // the setting is stored; there is no copy to keep in step
    {
        const VKeepingCopyInStep writing(context);
        copyText->SetText(HiddenCopyOf(clear).c_str());
    }
    return Notify(notifier, copy.Get());
}

// A copy given a value (a restored preset): deciphered into the visible field and the
// settings. A stored text that does not decipher gives the empty text.
VResult HiddenCopyChanged(const VSheetRow& row, IVProperty* current, IVPropertyNotifier* notifier,
                          VPropertyContext& context) {
    if (tKeepingCopyInStep == &context) return V_OK;  // the copy of the field just edited
    VRef<IVWStringProperty> text = Ask<IVWStringProperty>(current, IID_IVWStringProperty);
    if (!text) return V_E_NOINTERFACE;

    VRef<IVProperty> visible;
    context.vault->GetPropertyByID(row.pair, visible.Put());
    VRef<IVWStringProperty> visibleText =
        visible ? Ask<IVWStringProperty>(visible.Get(), IID_IVWStringProperty) : VRef<IVWStringProperty>();

    const std::vector<VUnit> stored = ReadText(*text.Get());
    if (!stored.empty()) {
        const UTF16String clear = FromStoredText(stored.data());
        if (visibleText) visibleText->SetText(clear.c_str());
        context.settings->SetText(row.field, clear.c_str());
    } else {
        if (visibleText) visibleText->SetText(nullptr);
        context.settings->SetText(row.field, nullptr);
    }
    if (!visibleText) return V_OK;
    return Notify(notifier, visible.Get());
}

template <class Interface, class Value>
VResult ValueChanged(const VSheetRow& row, IVProperty* current, const GUID& identifier, CVFTPSettings& settings) {
    VRef<Interface> values = Ask<Interface>(current, identifier);
    if (!values) return V_E_NOINTERFACE;
    Value value = 0;
    const VResult result = values->GetValue(&value);
    settings.SetNumber(row.field, value);  // stored as read; the sheet's ranges are the host's to keep
    return result;
}

VResult PropertyChanged(IVProperty* previous, IVProperty* current, IVPropertyNotifier* notifier, void* context,
                        std::uint32_t reason) {
    if (reason == 1) return V_OK;
    if (current == nullptr || previous == nullptr || context == nullptr) return V_OK;

    std::uint32_t identifier = 0, previousIdentifier = 0;
    current->GetID(&identifier);
    previous->GetID(&previousIdentifier);
    if (identifier != previousIdentifier) return V_E_UNSUPPORTED;
    VDataType type = 0, previousType = 0;
    current->GetDataType(&type);
    previous->GetDataType(&previousType);
    if (type != previousType) return V_E_UNSUPPORTED;

    // An unchanged value ends here; this is also where the chain of calls that the
    // handler's own change of the paired property sets off comes to rest.
    std::uint32_t size = 0, previousSize = 0;
    current->GetValueBytes(nullptr, &size);
    VResult result = previous->GetValueBytes(nullptr, &previousSize);
    if (size == previousSize) {
        if (size == 0) return V_OK;
        std::vector<std::uint8_t> now(size), before(size);
        current->GetValueBytes(now.data(), &size);
        result = previous->GetValueBytes(before.data(), &previousSize);
        if (size == previousSize && std::memcmp(now.data(), before.data(), size) == 0) return V_OK;
    }

    auto& properties = *static_cast<VPropertyContext*>(context);
    if (!properties.settings || !properties.vault) return V_E_POINTER;
    CVFTPSettings& settings = *properties.settings.Get();

    const VSheetRow* row = VFindSheetRow(identifier);
    if (row == nullptr || row->field == VSettingsField::None) return result;  // the button: nothing to store
    switch (row->rowClass) {
    case VRowClass::Text:
        return row->IsHiddenCopy() ? HiddenCopyChanged(*row, current, notifier, properties)
                                   : VisibleTextChanged(*row, current, notifier, properties);
    case VRowClass::Integer:
        return ValueChanged<IVLongProperty, std::int32_t>(*row, current, IID_IVLongProperty, settings);
    case VRowClass::Flag:
        return ValueChanged<IVBoolProperty, std::uint8_t>(*row, current, IID_IVBoolProperty, settings);
    default:
        return result;
    }
}

}  // namespace

UTF16String HiddenCopyOf(const VUnit* clear) {
    bool enciphered = false;
    UTF16String stored = ToStoredText(clear, &enciphered);
    return enciphered ? stored : UTF16String();
}

// The host's property library calls the handler: what it raises ends here.
VResult OnPropertyChanged(IVProperty* previous, IVProperty* current, IVPropertyNotifier* notifier, void* context,
                          std::uint32_t reason) {
    return VGuarded([&] { return PropertyChanged(previous, current, notifier, context, reason); });
}

// The context is the command's button token; the command is held while the test runs.
std::uint32_t TestButtonAction(void* context) {
    const VRef<CVFTP> command = CVFTP::FromButtonToken(context);
    if (!command) return kButtonNoCommand;
    return command->TestConnection() ? kButtonVerified : kButtonNotVerified;
}

}  // namespace Marigold
