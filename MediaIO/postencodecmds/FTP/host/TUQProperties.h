// The host's property library (tuqproperties) as the module uses it: property objects,
// the vault that holds a command's properties, and the mediator that calls change
// handlers. Positions in every table are the host's; the module calls the slots marked
// "module" and the host (the reference host's own tools) uses the rest.
#pragma once

#include <cstdint>

#include "IVServicesManager.h"
#include "UTF16String.h"
#include "VHostTypes.h"

namespace Marigold {

using VDataType = std::uint32_t;
inline constexpr VDataType kVDataTypeNone = 0;
inline constexpr VDataType kVDataTypeInt32 = 3;  // what the module passes for port and retries
inline constexpr VDataType kVDataTypeText = 8;
inline constexpr VDataType kVDataTypeBool = 11;
inline constexpr VDataType kVDataTypeCommand = 24;  // what the module passes for the button
inline constexpr VDataType kVDataTypeGroup = 100;

// What kind of property an object is; the host's tools use it to show a sheet.
enum class VPropertyKind : std::uint32_t { Group = 1, Text = 2, Integer = 3, Boolean = 4, Button = 5 };

inline constexpr GUID IID_IVLongProperty = {
    0x94CE1625, 0x3240, 0x4863, {0x84, 0x7A, 0x22, 0xED, 0x90, 0x58, 0xAE, 0xAB}};
inline constexpr GUID IID_IVBoolProperty = {
    0xBA504199, 0x1DC4, 0x457F, {0xBB, 0xF2, 0xFD, 0x07, 0xA8, 0xA5, 0x73, 0x16}};
inline constexpr GUID IID_IVWStringProperty = {
    0x2CE5B5BF, 0xD8F5, 0x4E77, {0x9F, 0x88, 0x7B, 0xAF, 0x02, 0x4F, 0xB7, 0xA3}};
inline constexpr GUID IID_IVPropertyAttribute = {
    0xD9110577, 0x9720, 0x4298, {0x8F, 0xEC, 0x89, 0xCD, 0xE3, 0xFD, 0xC4, 0x69}};

class IVProperty;
class IVPropertyMediator;

// Told by a change handler about every other property it changed. A plain table, made
// by the mediator for one handler call and valid only until that call returns.
class IVPropertyNotifier {
public:
    virtual VResult Reserved0() = 0;
    virtual VResult Reserved1() = 0;
    // property: the property the handler changed; context: that property's slot 13 object.
    virtual VResult PropertyChanged(IVProperty* property, IVUnknown* context,
                                    std::uint32_t value) = 0;  // slot 2 (module)

protected:
    ~IVPropertyNotifier() = default;
};

// Called by the mediator when the value of a registered identifier changes.
// reason 0: a value was set; reason 1: a change that a handler reported to the notifier.
using VPropertyChangeHandler = VResult (*)(IVProperty* previous, IVProperty* current, IVPropertyNotifier* notifier,
                                           void* context, std::uint32_t reason);

// Texts go out through the usual length protocol: a null buffer yields the length in
// units without the NUL; a buffer of length + 1 units, with that length, receives the text
// and its NUL. A buffer too small for the text receives only a NUL, the length becomes the
// one needed and the result is V_E_INVALIDARG.
class IVProperty : public IVUnknown {
public:
    virtual VResult GetName(VUnit* buffer, std::uint32_t* length) = 0;         // slot 3
    virtual VResult GetDescription(VUnit* buffer, std::uint32_t* length) = 0;  // slot 4
    virtual VResult GetID(std::uint32_t* identifier) = 0;                      // slot 5 (module)
    virtual VResult GetParentID(std::uint32_t* identifier) = 0;                // slot 6
    virtual VResult GetDataType(VDataType* type) = 0;                          // slot 7 (module)
    // Sets the value from its bytes (a text: its UTF-16LE units without the NUL; an
    // integer: 4 bytes little-endian; a boolean: 1 byte) and tells the mediator.
    virtual VResult SetValueBytes(const void* bytes, std::uint32_t size) = 0;  // slot 8
    // A null buffer yields the size in bytes; otherwise up to *size bytes are copied.
    virtual VResult GetValueBytes(void* buffer, std::uint32_t* size) = 0;    // slot 9 (module)
    virtual VResult GetDefaultBytes(void* buffer, std::uint32_t* size) = 0;  // slot 10
    // A detached copy with the same values (the mediator hands it to handlers as "previous").
    virtual VResult Clone(IVProperty** copy) = 0;      // slot 11
    virtual VResult GetKind(VPropertyKind* kind) = 0;  // slot 12
    // The object that stands for this property towards a notifier, with a reference.
    virtual VResult GetChangeContext(IVUnknown** context) = 0;  // slot 13 (module)
    // Attaches the mediator that is told of value changes; null detaches.
    virtual VResult AttachMediator(IVPropertyMediator* mediator) = 0;  // slot 14 (module)
    // The values given to the attribute interface and to a text's mark; 0 when none was given.
    virtual VResult GetAttribute(std::uint32_t* attribute) = 0;  // slot 15
    virtual VResult GetMark(std::uint32_t* mark) = 0;            // slot 16

protected:
    ~IVProperty() = default;
};

// The attribute interface, asked with QueryInterface.
class IVPropertyAttribute : public IVUnknown {
public:
    virtual VResult SetAttribute(std::uint32_t attribute) = 0;  // slot 3 (module)

protected:
    ~IVPropertyAttribute() = default;
};

// The text property's second base interface. Only slot 14 is in use.
class IVPropertyMark : public IVUnknown {
public:
    virtual VResult Reserved3() = 0;
    virtual VResult Reserved4() = 0;
    virtual VResult Reserved5() = 0;
    virtual VResult Reserved6() = 0;
    virtual VResult Reserved7() = 0;
    virtual VResult Reserved8() = 0;
    virtual VResult Reserved9() = 0;
    virtual VResult Reserved10() = 0;
    virtual VResult Reserved11() = 0;
    virtual VResult Reserved12() = 0;
    virtual VResult Reserved13() = 0;
    virtual VResult SetMark(std::uint32_t mark) = 0;  // slot 14 (module)

protected:
    ~IVPropertyMark() = default;
};

class IVGroupProperty : public IVProperty {
public:
    virtual VResult GetGroupValues(std::uint32_t* first, std::uint32_t* second) = 0;  // slot 17

protected:
    ~IVGroupProperty() = default;
};

// The text value interface.
class IVWStringProperty : public IVProperty {
public:
    virtual VResult GetText(VUnit* buffer, std::uint32_t* length) = 0;         // slot 17 (module)
    virtual VResult GetDefaultText(VUnit* buffer, std::uint32_t* length) = 0;  // slot 18
    virtual VResult Reserved19() = 0;
    virtual VResult Reserved20() = 0;
    virtual VResult SetText(const VUnit* text) = 0;  // slot 21 (module); null is the empty text

protected:
    ~IVWStringProperty() = default;
};

// The integer value interface.
class IVLongProperty : public IVProperty {
public:
    virtual VResult GetRange(std::int32_t* minimum, std::int32_t* maximum) = 0;  // slot 17
    virtual VResult GetDefault(std::int32_t* value) = 0;                         // slot 18
    virtual VResult GetValue(std::int32_t* value) = 0;                           // slot 19 (module)
    virtual VResult SetValue(std::int32_t value) = 0;                            // slot 20

protected:
    ~IVLongProperty() = default;
};

// The boolean value interface.
class IVBoolProperty : public IVProperty {
public:
    virtual VResult GetValue(std::uint8_t* value) = 0;    // slot 17 (module)
    virtual VResult GetDefault(std::uint8_t* value) = 0;  // slot 18
    virtual VResult SetValue(std::uint8_t value) = 0;     // slot 19

protected:
    ~IVBoolProperty() = default;
};

// The button's action: called with the context given with it; its value goes to the host.
using VCmdButtonAction = std::uint32_t (*)(void* context);

class IVCmdButtonProperty : public IVProperty {
public:
    virtual VResult Reserved17() = 0;
    virtual VResult Reserved18() = 0;
    virtual VResult Reserved19() = 0;
    virtual VResult Reserved20() = 0;
    virtual VResult Reserved21() = 0;
    virtual VResult Reserved22() = 0;
    virtual VResult SetAction(VCmdButtonAction action, void* context) = 0;  // slot 23 (module)
    // Runs the action, as the host does when the user presses the button. Without an
    // action *result is 0.
    virtual VResult Press(std::uint32_t* result) = 0;                          // slot 24
    virtual VResult SetFurtherText(const VUnit* text) = 0;                     // slot 25 (module)
    virtual VResult GetFurtherText(VUnit* buffer, std::uint32_t* length) = 0;  // slot 26

protected:
    ~IVCmdButtonProperty() = default;
};

class IVPropertyVault : public IVUnknown {
public:
    virtual VResult GetPropertyCount(std::uint32_t* count) = 0;                            // slot 3 (module)
    virtual VResult GetPropertyAt(std::uint32_t index, IVProperty** property) = 0;         // slot 4 (module)
    virtual VResult GetPropertyByID(std::uint32_t identifier, IVProperty** property) = 0;  // slot 5 (module)
    // Sets a property's value from its bytes (slot 8 of the property).
    virtual VResult SetPropertyValue(std::uint32_t identifier, const void* bytes, std::uint32_t size) = 0;  // slot 6
    virtual VResult RemoveProperty(std::uint32_t identifier) = 0;                                           // slot 7
    virtual VResult Reserved8() = 0;
    // The vault keeps a reference of its own.
    virtual VResult AddProperty(IVProperty* property) = 0;  // slot 9 (module)
    virtual VResult Reserved10() = 0;
    virtual VResult Reserved11() = 0;
    virtual VResult Reserved12() = 0;
    virtual VResult RemoveAllProperties() = 0;  // slot 13 (module)

protected:
    ~IVPropertyVault() = default;
};

class IVPropertyMediator : public IVUnknown {
public:
    virtual VResult GetRegistrationCount(std::uint32_t* count) = 0;  // slot 3
    virtual VResult RegisterHandler(std::uint32_t identifier, VPropertyChangeHandler handler, void* context,
                                    std::uint32_t* registration) = 0;   // slot 4 (module)
    virtual VResult UnregisterHandler(std::uint32_t registration) = 0;  // slot 5
    virtual VResult AddProperty(IVProperty* property) = 0;              // slot 6 (module)
    virtual VResult RemoveProperty(IVProperty* property) = 0;           // slot 7 (module)
    // Two host pointers that the command passes on unchanged (its slot 12).
    virtual VResult SetHostPointers(void* first, void* second) = 0;  // slot 8 (module)
    // Called by a property attached to this mediator after its value was set. The order
    // of calls, the notifier's deliveries and the nesting limit are written out with
    // CVPropertyMediator.
    virtual VResult PropertyValueChanged(IVProperty* previous, IVProperty* current) = 0;  // slot 9
    // The index-th registration, in the order made.
    virtual VResult GetRegistration(std::uint32_t index, std::uint32_t* identifier,
                                    std::uint32_t* registration) = 0;  // slot 10

protected:
    ~IVPropertyMediator() = default;
};

}  // namespace Marigold
