// The property library's concrete classes, as the module creates them. Each constructor
// copies the texts it is given; every object starts with one reference, its creator's,
// and destroys itself when Release brings the count to 0. Property constructors end with
// the services manager and a mediator (the module passes null and attaches one later).
//
// Rules every object of the library keeps:
// - Each object has its own recursive lock; any operation may be called from any thread.
//   The count changes only under that lock, and the Release whose decrement yields 0
//   destroys the object, outside the lock. A text property's three bases (its value
//   interface, IVPropertyAttribute and IVPropertyMark) share that one count.
// - No lock of the library is held while it calls out: a mediator calls change handlers,
//   a property calls its mediator and a button its action with every lock left, so a
//   handler may set other properties and query the vault from the same or another thread.
//   Where one lock is taken under another, the order is vault, then property, then
//   mediator (a property that is being set takes a reference on its mediator), never the
//   reverse.
// - The services manager given to a constructor is kept without a reference (nothing in
//   the library calls it); the host's services manager outlives every object it serves.
// - Failures of the library's own: V_E_POINTER for a null required pointer,
//   V_E_INVALIDARG for a value, index, identifier or buffer that does not fit,
//   V_E_EXCEPTION when an allocation fails, V_E_CHANGE_DEPTH below. Reserved slots
//   answer V_S_NOTIMPL.
#pragma once

#include <cstdint>
#include <vector>

#include "TUQProperties.h"

namespace Marigold {

// A change that would nest deeper than kVMaxChangeDepth mediator calls on one thread (a
// handler that keeps setting values) is refused with this code instead of recursing.
inline constexpr VResult V_E_CHANGE_DEPTH = 0xC00D0101u;
inline constexpr std::uint32_t kVMaxChangeDepth = 16;

// The number of the library's objects (properties, vaults, mediators and the notifiers of
// calls in progress) that exist in the process: every constructor raises it and every
// destructor lowers it. For the host's diagnostics and tests.
std::uint64_t VPropertyLibraryLiveObjects();

struct VPropertyState;  // the library's own: texts, identifiers, count, lock, mediator

// What every property class shares: slots 0 to 16, and the attribute interface.
//
// Value changes: SetValueBytes, and each class's own setters (SetText, SetValue), store
// the new value and then, when a mediator is attached, call its PropertyValueChanged with
// a detached Clone taken just before the change and the property itself. That happens on
// every set, also when the value stays the same: handlers compare the bytes themselves.
// The set's result is the mediator's. The property's lock is not held during that call.
//
// The attached mediator is kept without a reference: whoever attaches it (the command,
// which owns the mediator) detaches every property with AttachMediator(nullptr) before it
// releases the mediator. A set in progress holds a reference of its own on the mediator
// for the length of the call, so a detach on another thread cannot pull it away mid-call.
template <class Interface>
class CVPropertyBase : public Interface, public IVPropertyAttribute {
public:
    VResult QueryInterface(const GUID& identifier, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    VResult GetName(VUnit* buffer, std::uint32_t* length) override;
    VResult GetDescription(VUnit* buffer, std::uint32_t* length) override;
    VResult GetID(std::uint32_t* identifier) override;
    VResult GetParentID(std::uint32_t* identifier) override;
    VResult GetDataType(VDataType* type) override;
    VResult SetValueBytes(const void* bytes, std::uint32_t size) override;
    VResult GetValueBytes(void* buffer, std::uint32_t* size) override;
    VResult GetDefaultBytes(void* buffer, std::uint32_t* size) override;
    VResult Clone(IVProperty** copy) override;
    VResult GetKind(VPropertyKind* kind) override;
    VResult GetChangeContext(IVUnknown** context) override;
    VResult AttachMediator(IVPropertyMediator* mediator) override;
    VResult GetAttribute(std::uint32_t* attribute) override;
    VResult GetMark(std::uint32_t* mark) override;

    VResult SetAttribute(std::uint32_t attribute) override;

protected:
    CVPropertyBase(const VUnit* name, const VUnit* description, std::uint32_t parentID, std::uint32_t identifier,
                   VPropertyKind kind, VDataType type, IVServicesManager* services, IVPropertyMediator* mediator);
    virtual ~CVPropertyBase();
    CVPropertyBase(const CVPropertyBase&) = delete;
    CVPropertyBase& operator=(const CVPropertyBase&) = delete;

    // What each class supplies, called with the property's lock held. These come after
    // every slot of the interface in the table, so the host's positions stay as they are.
    // The value (or the default value) as its bytes.
    virtual void ValueBytesLocked(std::vector<std::uint8_t>& out, bool defaultValue) const = 0;
    // Takes the value from its bytes; V_E_INVALIDARG when they do not form a value.
    virtual VResult AssignValueBytesLocked(const std::uint8_t* bytes, std::uint32_t size) = 0;
    // A new, unattached object with the same texts, identifiers and values.
    virtual CVPropertyBase* NewCopyLocked() const = 0;

    // Stores a value through assign (called under the lock, yields a VResult) and tells
    // the attached mediator, as the value-change rule above says.
    template <class Assign>
    VResult ChangeValue(Assign&& assign);

    VPropertyState* state_;
};

class CVGroupProperty final : public CVPropertyBase<IVGroupProperty> {
public:
    CVGroupProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID, std::uint32_t identifier,
                    std::uint32_t first, std::uint32_t second, IVServicesManager* services,
                    IVPropertyMediator* mediator);
    VResult GetGroupValues(std::uint32_t* first, std::uint32_t* second) override;

private:
    ~CVGroupProperty() override = default;
    void ValueBytesLocked(std::vector<std::uint8_t>& out, bool defaultValue) const override;
    VResult AssignValueBytesLocked(const std::uint8_t* bytes, std::uint32_t size) override;
    CVPropertyBase* NewCopyLocked() const override;

    std::uint32_t first_;
    std::uint32_t second_;
};

// A text: value bytes are its UTF-16LE units without the NUL; a null text is the empty
// text. A text never holds a NUL unit, so value bytes that contain one are refused.
class CVWStringProperty final : public CVPropertyBase<IVWStringProperty>, public IVPropertyMark {
public:
    CVWStringProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID, std::uint32_t identifier,
                      const VUnit* defaultText, const VUnit* currentText, IVServicesManager* services,
                      IVPropertyMediator* mediator);

    VResult QueryInterface(const GUID& identifier, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    VResult GetText(VUnit* buffer, std::uint32_t* length) override;
    VResult GetDefaultText(VUnit* buffer, std::uint32_t* length) override;
    VResult Reserved19() override;
    VResult Reserved20() override;
    VResult SetText(const VUnit* text) override;

    VResult Reserved3() override;
    VResult Reserved4() override;
    VResult Reserved5() override;
    VResult Reserved6() override;
    VResult Reserved7() override;
    VResult Reserved8() override;
    VResult Reserved9() override;
    VResult Reserved10() override;
    VResult Reserved11() override;
    VResult Reserved12() override;
    VResult Reserved13() override;
    VResult SetMark(std::uint32_t mark) override;

private:
    ~CVWStringProperty() override = default;
    void ValueBytesLocked(std::vector<std::uint8_t>& out, bool defaultValue) const override;
    VResult AssignValueBytesLocked(const std::uint8_t* bytes, std::uint32_t size) override;
    CVPropertyBase* NewCopyLocked() const override;

    UTF16String defaultText_;
    UTF16String text_;
};

// An integer: value bytes are 4, little-endian. The range is what the host's sheet
// offers; the property stores any value it is given.
class CVLongProperty final : public CVPropertyBase<IVLongProperty> {
public:
    CVLongProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID, std::uint32_t identifier,
                   VDataType type, std::int32_t defaultValue, std::int32_t currentValue, std::int32_t minimum,
                   std::int32_t maximum, IVServicesManager* services, IVPropertyMediator* mediator);
    VResult GetRange(std::int32_t* minimum, std::int32_t* maximum) override;
    VResult GetDefault(std::int32_t* value) override;
    VResult GetValue(std::int32_t* value) override;
    VResult SetValue(std::int32_t value) override;

private:
    ~CVLongProperty() override = default;
    void ValueBytesLocked(std::vector<std::uint8_t>& out, bool defaultValue) const override;
    VResult AssignValueBytesLocked(const std::uint8_t* bytes, std::uint32_t size) override;
    CVPropertyBase* NewCopyLocked() const override;

    std::int32_t default_;
    std::int32_t value_;
    std::int32_t minimum_;
    std::int32_t maximum_;
};

// A boolean: one value byte, kept as given.
class CVBoolProperty final : public CVPropertyBase<IVBoolProperty> {
public:
    CVBoolProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID, std::uint32_t identifier,
                   std::uint8_t defaultValue, std::uint8_t currentValue, IVServicesManager* services,
                   IVPropertyMediator* mediator);
    VResult GetValue(std::uint8_t* value) override;
    VResult GetDefault(std::uint8_t* value) override;
    VResult SetValue(std::uint8_t value) override;

private:
    ~CVBoolProperty() override = default;
    void ValueBytesLocked(std::vector<std::uint8_t>& out, bool defaultValue) const override;
    VResult AssignValueBytesLocked(const std::uint8_t* bytes, std::uint32_t size) override;
    CVPropertyBase* NewCopyLocked() const override;

    std::uint8_t default_;
    std::uint8_t value_;
};

// A button has no value (0 bytes); a set of its empty value still tells the mediator.
// Press runs the action with every lock left, since an action may take long (the
// module's runs a connection test).
class CVCmdButtonProperty final : public CVPropertyBase<IVCmdButtonProperty> {
public:
    CVCmdButtonProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID, std::uint32_t identifier,
                        VDataType type, IVServicesManager* services, IVPropertyMediator* mediator);
    VResult Reserved17() override;
    VResult Reserved18() override;
    VResult Reserved19() override;
    VResult Reserved20() override;
    VResult Reserved21() override;
    VResult Reserved22() override;
    VResult SetAction(VCmdButtonAction action, void* context) override;
    VResult Press(std::uint32_t* result) override;
    VResult SetFurtherText(const VUnit* text) override;
    VResult GetFurtherText(VUnit* buffer, std::uint32_t* length) override;

private:
    ~CVCmdButtonProperty() override = default;
    void ValueBytesLocked(std::vector<std::uint8_t>& out, bool defaultValue) const override;
    VResult AssignValueBytesLocked(const std::uint8_t* bytes, std::uint32_t size) override;
    CVPropertyBase* NewCopyLocked() const override;

    VCmdButtonAction action_ = nullptr;
    void* actionContext_ = nullptr;
    UTF16String furtherText_;
};

struct VVaultState;

// An ordered list of properties, each held with a reference of the vault's own. An
// identifier is held at most once: adding a second property with it is refused with
// V_E_INVALIDARG. Lookups hand out a reference of their own, or null and V_E_INVALIDARG
// when there is no such property. SetPropertyValue calls the property's SetValueBytes
// with the vault's lock left, so the handlers it sets off may use the vault.
class CVPropertyVault final : public IVPropertyVault {
public:
    explicit CVPropertyVault(IVServicesManager* services);

    VResult QueryInterface(const GUID& identifier, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    VResult GetPropertyCount(std::uint32_t* count) override;
    VResult GetPropertyAt(std::uint32_t index, IVProperty** property) override;
    VResult GetPropertyByID(std::uint32_t identifier, IVProperty** property) override;
    VResult SetPropertyValue(std::uint32_t identifier, const void* bytes, std::uint32_t size) override;
    VResult RemoveProperty(std::uint32_t identifier) override;
    VResult Reserved8() override;
    VResult AddProperty(IVProperty* property) override;
    VResult Reserved10() override;
    VResult Reserved11() override;
    VResult Reserved12() override;
    VResult RemoveAllProperties() override;

private:
    ~CVPropertyVault();
    VVaultState* state_;
};

struct VMediatorState;

// Calls change handlers. The rule:
//
// - RegisterHandler appends a registration (identifier, handler, context) and yields its
//   value: non-zero, unique in this mediator and increasing in the order made.
//   GetRegistration(index) shows them in that order; UnregisterHandler removes one.
// - A property attached to the mediator calls PropertyValueChanged(previous, current) on
//   every set of its value, by the host or by a handler (see CVPropertyBase). The
//   mediator then calls, in registration order, every handler registered for current's
//   identifier with (previous, current, notifier, context, reason 0).
// - Each handler call gets a notifier of its own, valid only during that call. Its slot 2
//   PropertyChanged(property, contextObject, value) records a report and keeps references
//   on the property and the context object. When the handler has returned, each report is
//   delivered, in the order made, to the reported property's handlers in this mediator
//   with reason 1, a Clone of the property as it is now as previous and the property as
//   current (again with a notifier of their own, delivered in the same way); then the next
//   handler is called.
// - The result is the first failure (a code with bit 31 set) returned by any handler or
//   delivery, else V_OK: one handler's failure does not stop the others.
// - Re-entrancy: a handler that sets a value re-enters PropertyValueChanged on the same
//   thread, and each delivery nests one level as well. Up to kVMaxChangeDepth levels are
//   allowed on a thread (counted over all mediators); a call beyond that calls no handler
//   and yields V_E_CHANGE_DEPTH, which travels back up as the failing handler's result.
//   A chain that stops setting values (the module's handler stops at equal bytes) never
//   gets near the limit.
// - No lock of the mediator is held while handlers run: the registrations of the
//   identifier are copied under the lock and then called, so handlers may register,
//   unregister and set values.
// - AddProperty/RemoveProperty keep a list of properties, each with a reference (a
//   property is listed once; adding it again changes nothing). The list does not decide
//   who is notified: attaching does. The mediator releases the list when it is destroyed.
class CVPropertyMediator final : public IVPropertyMediator {
public:
    explicit CVPropertyMediator(IVServicesManager* services);

    VResult QueryInterface(const GUID& identifier, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    VResult GetRegistrationCount(std::uint32_t* count) override;
    VResult RegisterHandler(std::uint32_t identifier, VPropertyChangeHandler handler, void* context,
                            std::uint32_t* registration) override;
    VResult UnregisterHandler(std::uint32_t registration) override;
    VResult AddProperty(IVProperty* property) override;
    VResult RemoveProperty(IVProperty* property) override;
    VResult SetHostPointers(void* first, void* second) override;
    VResult PropertyValueChanged(IVProperty* previous, IVProperty* current) override;
    VResult GetRegistration(std::uint32_t index, std::uint32_t* identifier, std::uint32_t* registration) override;

    // For the host's tools and tests, outside the interface: the two pointers last given
    // to SetHostPointers (null before), and the property list.
    void GetHostPointers(void** first, void** second) const;
    std::uint32_t GetListedPropertyCount() const;
    bool IsPropertyListed(const IVProperty* property) const;

private:
    ~CVPropertyMediator();
    VMediatorState* state_;
};

}  // namespace Marigold
