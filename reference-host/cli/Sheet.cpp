/*
 * Copies an FTP command and its property sheet into plain views through the module's interfaces,
 * and writes values back. The display path walks the vault by index, reads what identifies a
 * property, then its value through the interface its kind calls for, masking secret texts before
 * they enter the view. The preset path looks properties up by identifier instead and takes the
 * stored texts unmasked. Writing goes through the vault in the order given, and nothing already
 * set is taken back when a later value is refused.
 */
#include "Sheet.h"

#include "FTP/boundary/VRef.h"
#include "ModuleHost.h"
#include "Translate.h"

namespace Marigold::Cli {

namespace {

// Reads a text through the length protocol: a null buffer yields the length without the
// NUL, a buffer of length + 1 units the text. A getter that fails leaves the text empty.
template <class Getter>
UTF16String ReadText(Getter&& get) {
    std::uint32_t length = 0;
    if (get(nullptr, &length) != V_OK || length == 0) return UTF16String();
    // The extra zero unit ends the text inside the buffer even when the getter writes no NUL: a
    // length of 3 gives a buffer of 4 units, and the search for the end stops at unit 3 at the
    // latest.
    std::u16string buffer(static_cast<std::size_t>(length) + 1, u'\0');
    std::uint32_t size = length;
    if (get(buffer.data(), &size) != V_OK) return UTF16String();
    // The text ends at its NUL, whatever the length said.
    return UTF16String(buffer.c_str());
}

// An empty result means the property does not offer the interface, so callers test it before use.
// Adopt takes over the reference that QueryInterface handed out.
template <class Interface>
VRef<Interface> Ask(IVProperty& property, const GUID& identifier) {
    VRef<Interface> answer;
    void* out = nullptr;
    if (property.QueryInterface(identifier, &out) == V_OK && out != nullptr)
        answer = VRef<Interface>::Adopt(static_cast<Interface*>(out));
    return answer;
}

// The password field, and its hidden copy: the stored texts of all copies come from one
// key stream, so the password's stored text beside a known text (the server name, shown
// in clear) would give the password away.
bool IsSecret(const VPropertyView& view) {
    return view.kind == VPropertyKind::Text &&
           (view.id == kPasswordID || view.id == kPasswordCopyID || view.attribute == kSecretAttribute);
}

// Fills value, default and range by view.kind, which must be set already, as must id and attribute
// for IsSecret. Integers and flags stay without a value when their getter fails; an ordinary text
// gets an empty one, since ReadText returns an empty text on failure.
void ReadValues(IVProperty& property, VPropertyView& view) {
    switch (view.kind) {
    case VPropertyKind::Text:
        if (auto text = Ask<IVWStringProperty>(property, IID_IVWStringProperty)) {
            if (IsSecret(view)) {
                // Only the length: whether there is a password, never what it is.
                std::uint32_t length = 0, defaultLength = 0;
                text->GetText(nullptr, &length);
                text->GetDefaultText(nullptr, &defaultLength);
                // The mask is eight characters whatever the length, so the view does not tell how
                // long the password is.
                view.value = UTF16String(length != 0 ? kMaskedText : u"");
                view.defaultValue = UTF16String(defaultLength != 0 ? kMaskedText : u"");
            } else {
                view.value = ReadText([&](VUnit* b, std::uint32_t* l) { return text->GetText(b, l); });
                view.defaultValue = ReadText([&](VUnit* b, std::uint32_t* l) { return text->GetDefaultText(b, l); });
            }
        }
        break;
    case VPropertyKind::Integer:
        if (auto number = Ask<IVLongProperty>(property, IID_IVLongProperty)) {
            std::int32_t value = 0, byDefault = 0, minimum = 0, maximum = 0;
            if (number->GetValue(&value) == V_OK) view.value = value;
            if (number->GetDefault(&byDefault) == V_OK) view.defaultValue = byDefault;
            if (number->GetRange(&minimum, &maximum) == V_OK) {
                view.minimum = minimum;
                view.maximum = maximum;
            }
        }
        break;
    case VPropertyKind::Boolean:
        if (auto flag = Ask<IVBoolProperty>(property, IID_IVBoolProperty)) {
            std::uint8_t value = 0, byDefault = 0;
            // The comparison yields a bool, so the variant holds a flag, shown later as true or
            // on, and not an integer.
            if (flag->GetValue(&value) == V_OK) view.value = value != 0;
            if (flag->GetDefault(&byDefault) == V_OK) view.defaultValue = byDefault != 0;
        }
        break;
    case VPropertyKind::Group:
    case VPropertyKind::Button:
        break;
    }
}

}  // namespace

const char* VKindName(VPropertyKind kind) {
    switch (kind) {
    case VPropertyKind::Group:
        return "group";
    case VPropertyKind::Text:
        return "text";
    case VPropertyKind::Integer:
        return "integer";
    case VPropertyKind::Boolean:
        return "boolean";
    case VPropertyKind::Button:
        return "button";
    }
    // Reached when the module reports a number outside the enumeration, since VReadCommand stores
    // the kind as the module writes it.
    return "unknown";
}

VCommandView VReadCommand(IVPostEncodeCmd& command, IVPropertyVault& vault) {
    VCommandView view;
    // The command's texts report their length plus 1, room for the NUL.
    auto commandText = [&](auto get) {
        std::uint32_t length = 0;
        if (get(nullptr, &length) != V_OK || length == 0) return UTF16String();
        std::u16string buffer(length, u'\0');
        if (get(buffer.data(), &length) != V_OK) return UTF16String();
        // The length counts the NUL here, unlike in ReadText: "FTP" reports 4, fills units 0 to 3,
        // and unit 3 is set to NUL so that c_str() ends inside the buffer.
        buffer.back() = u'\0';
        return UTF16String(buffer.c_str());
    };
    view.name = commandText([&](VUnit* b, std::uint32_t* l) { return command.GetDisplayName(b, l); });
    view.description = commandText([&](VUnit* b, std::uint32_t* l) { return command.GetDescription(b, l); });
    command.GetCommandID(&view.commandID);
    command.GetState(&view.state);

    std::uint32_t count = 0;
    vault.GetPropertyCount(&count);
    for (std::uint32_t index = 0; index < count; ++index) {
        VRef<IVProperty> property;
        // A property the vault does not hand out is left out, so the view can hold fewer entries
        // than the count.
        if (vault.GetPropertyAt(index, property.Put()) != V_OK || !property) continue;
        VPropertyView entry;
        // These come before ReadValues, which picks the interface by kind and masks by id and
        // attribute. With the attribute read later, a password field known only by its attribute
        // would enter the view in clear.
        property->GetID(&entry.id);
        property->GetParentID(&entry.parent);
        property->GetKind(&entry.kind);
        property->GetAttribute(&entry.attribute);
        property->GetMark(&entry.mark);
        entry.name = ReadText([&](VUnit* b, std::uint32_t* l) { return property->GetName(b, l); });
        entry.description = ReadText([&](VUnit* b, std::uint32_t* l) { return property->GetDescription(b, l); });
        ReadValues(*property.Get(), entry);
        view.properties.push_back(std::move(entry));
    }
    view.delivery = VReadDeliverySettings(command);
    return view;
}

std::vector<VDeliverySetting> VReadDeliverySettings(IVPostEncodeCmd& command) {
    std::vector<VDeliverySetting> settings;
    const std::optional<VDeliveryAccess> delivery = VDeliveryAccess::Query(command);
    if (!delivery) return settings;
    // The label: what the setting does, then what it takes and its default.
    for (const VDeliveryView& view : delivery->Read())
        settings.push_back({view.key, view.value,
                            VFill(VTr("{help} ({takes}, default {default})"),
                                  {{"help", view.help}, {"takes", VDeliveryTakes(view)}, {"default", view.byDefault}}),
                            view.kind});
    return settings;
}

std::optional<VPreset> VReadPreset(IVPropertyVault& vault) {
    VPreset preset;
    for (std::uint32_t id : kPresetIDs) {
        VRef<IVProperty> property;
        if (vault.GetPropertyByID(id, property.Put()) != V_OK || !property) return std::nullopt;
        // Used without a null test, so each identifier in kPresetIDs must have a row in
        // kSheetKeys; its type decides which interface is asked for.
        const VKeyType type = VFindSheetKey(id)->type;
        if (type == VKeyType::Integer) {
            auto number = Ask<IVLongProperty>(*property.Get(), IID_IVLongProperty);
            std::int32_t value = 0;
            if (!number || number->GetValue(&value) != V_OK) return std::nullopt;
            preset.values.push_back({id, value});
        } else if (type == VKeyType::Flag) {
            auto flag = Ask<IVBoolProperty>(*property.Get(), IID_IVBoolProperty);
            std::uint8_t value = 0;
            if (!flag || flag->GetValue(&value) != V_OK) return std::nullopt;
            preset.values.push_back({id, value != 0});
        } else {
            // A hidden copy: its stored text, never the visible field.
            auto text = Ask<IVWStringProperty>(*property.Get(), IID_IVWStringProperty);
            if (!text) return std::nullopt;
            preset.values.push_back({id, ReadText([&](VUnit* b, std::uint32_t* l) { return text->GetText(b, l); })});
        }
    }
    return preset;
}

bool VApplyValues(IVPropertyVault& vault, const std::vector<VValueChange>& changes, std::string& failed) {
    for (const VValueChange& change : changes) {
        // An empty text has no bytes, so it goes to the vault as a null pointer with size 0; a
        // flag or an integer has at least one byte.
        const std::vector<std::uint8_t> bytes = VValueBytes(change.value);
        const VResult result = vault.SetPropertyValue(change.id, bytes.empty() ? nullptr : bytes.data(),
                                                      static_cast<std::uint32_t>(bytes.size()));
        if (result != V_OK) {
            failed = VFill(VTr("property {id} refused its value: {code}"),
                           {{"id", std::to_string(change.id)}, {"code", VHexCode(result)}});
            return false;
        }
    }
    return true;
}

}  // namespace Marigold::Cli
