// The property classes: what they share lives in CVPropertyBase, each class adds its value.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "FTP/host/StringUtils.h"
#include "FTP/host/TUQPropertyClasses.h"
#include "VPropertySupport.h"

namespace Marigold {

using PropertyLibrary::Held;

struct VPropertyState {
    VPropertyState(const VUnit* nameText, const VUnit* descriptionText, std::uint32_t parent, std::uint32_t id,
                   VPropertyKind propertyKind, VDataType dataType, IVServicesManager* servicesManager,
                   IVPropertyMediator* attached)
        : name(nameText),
          description(descriptionText),
          parentID(parent),
          identifier(id),
          kind(propertyKind),
          type(dataType),
          services(servicesManager),
          mediator(attached) {}

    // Recursive because ChangeValue calls Clone while holding it, and Clone locks again on the
    // same thread. A plain mutex would deadlock there.
    mutable std::recursive_mutex lock;
    std::uint32_t count = 1;  // the creator's reference
    const UTF16String name;
    const UTF16String description;
    const std::uint32_t parentID;
    const std::uint32_t identifier;
    const VPropertyKind kind;
    const VDataType type;
    IVServicesManager* const services;  // without a reference: nothing here calls it
    IVPropertyMediator* mediator;       // without a reference: see the class's comment
    // Attribute and mark are no constructor arguments: they start at 0, and Clone copies them over
    // separately.
    std::uint32_t attribute = 0;
    std::uint32_t mark = 0;
};

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The value interface that each property class answers besides IVUnknown and the
// attribute interface; groups and buttons answer none.
template <class Interface>
constexpr const GUID* ValueInterfaceOf() {
    if constexpr (std::is_same_v<Interface, IVLongProperty>)
        return &IID_IVLongProperty;
    else if constexpr (std::is_same_v<Interface, IVBoolProperty>)
        return &IID_IVBoolProperty;
    else if constexpr (std::is_same_v<Interface, IVWStringProperty>)
        return &IID_IVWStringProperty;
    else
        return nullptr;
}

// Replaces the whole content of out with four bytes, lowest first, whatever the byte order of the
// machine: 0x01020304 becomes 04 03 02 01.
void PutLE32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
           static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Two bytes for each unit, low byte first and without a closing NUL: the text "AB" gives 41 00 42
// 00, and an empty text gives no bytes.
void PutUnitsLE(std::vector<std::uint8_t>& out, const UTF16String& text) {
    out.assign(text.length() * 2, 0);
    StringUtils::VUnitsToBytesLE(text.c_str(), text.length(), out.data());
}

}  // namespace

// ---- CVPropertyBase ----

template <class Interface>
CVPropertyBase<Interface>::CVPropertyBase(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                                          std::uint32_t identifier, VPropertyKind kind, VDataType type,
                                          IVServicesManager* services, IVPropertyMediator* mediator)
    : state_(new VPropertyState(name, description, parentID, identifier, kind, type, services, mediator)) {
    PropertyLibrary::NoteCreated();
}

template <class Interface>
CVPropertyBase<Interface>::~CVPropertyBase() {
    // The lock lives inside the state, so no guard on it may still be open when the object is
    // destroyed.
    delete state_;
    PropertyLibrary::NoteDestroyed();
}

// Answers three identifiers at most: IVUnknown, the attribute interface and the value interface of
// the class. Every success adds a reference that the caller has to release. The IVUnknown answer
// is always cast by way of Interface, so repeated queries give the same pointer and callers can
// compare it for identity.
template <class Interface>
VResult CVPropertyBase<Interface>::QueryInterface(const GUID& identifier, void** out) {
    if (out == nullptr) return V_E_POINTER;
    constexpr const GUID* valueInterface = ValueInterfaceOf<Interface>();
    if (identifier == IID_IVUnknown) {
        *out = static_cast<IVUnknown*>(static_cast<Interface*>(this));
    } else if (identifier == IID_IVPropertyAttribute) {
        *out = static_cast<IVPropertyAttribute*>(this);
    } else if (valueInterface != nullptr && identifier == *valueInterface) {
        *out = static_cast<Interface*>(this);
    } else {
        *out = nullptr;
        // An unknown identifier leaves null in *out and takes no reference.
        return V_S_NOINTERFACE;
    }
    AddRef();
    return V_OK;
}

template <class Interface>
std::uint32_t CVPropertyBase<Interface>::AddRef() {
    return PropertyLibrary::TakeReference(*state_);
}

// The remaining count is kept in a local variable because the state that holds the count is gone
// after the delete. Nothing after that line may touch a member.
template <class Interface>
std::uint32_t CVPropertyBase<Interface>::Release() {
    const std::uint32_t remaining = PropertyLibrary::DropReference(*state_);
    if (remaining == 0) delete this;
    return remaining;
}

template <class Interface>
VResult CVPropertyBase<Interface>::GetName(VUnit* buffer, std::uint32_t* length) {
    return PropertyLibrary::CopyTextOut(state_->name, buffer, length);  // never changes
}

template <class Interface>
VResult CVPropertyBase<Interface>::GetDescription(VUnit* buffer, std::uint32_t* length) {
    return PropertyLibrary::CopyTextOut(state_->description, buffer, length);
}

// Identifier, parent, data type and kind are const in the state, so their getters check the
// pointer and read without the lock.
template <class Interface>
VResult CVPropertyBase<Interface>::GetID(std::uint32_t* identifier) {
    if (identifier == nullptr) return V_E_POINTER;
    *identifier = state_->identifier;
    return V_OK;
}

template <class Interface>
VResult CVPropertyBase<Interface>::GetParentID(std::uint32_t* identifier) {
    if (identifier == nullptr) return V_E_POINTER;
    *identifier = state_->parentID;
    return V_OK;
}

template <class Interface>
VResult CVPropertyBase<Interface>::GetDataType(VDataType* type) {
    if (type == nullptr) return V_E_POINTER;
    *type = state_->type;
    return V_OK;
}

// The common path of every value change. With a mediator attached, it clones the property, runs
// assign under the lock and then reports the clone as the previous state. For a SetValue(7) on a
// property holding 5, the handlers see 5 in previous and 7 in current. Old and new value are not
// compared, so setting the same value again is reported as well. A failed clone or a refused
// assign returns early, without a report.
template <class Interface>
template <class Assign>
VResult CVPropertyBase<Interface>::ChangeValue(Assign&& assign) {
    return VGuarded([&]() -> VResult {
        // Both are declared outside the locked block so that their references are dropped after
        // the lock is released. Dropping the last one destroys an object, which should not happen
        // under this property's lock.
        Held<IVProperty> previous;
        Held<IVPropertyMediator> mediator;
        {
            Lock guard(state_->lock);
            // The copy has to be made before assign runs, or it would already hold the new value.
            // Without a mediator nobody would receive it, so the cost is saved.
            if (state_->mediator != nullptr) {
                IVProperty* copy = nullptr;
                const VResult cloned = Clone(&copy);
                if (cloned != V_OK) return cloned;
                // Takes over the reference that the new copy was created with; no further one is
                // added.
                previous.reset(copy);
            }
            const VResult assigned = assign();
            if (assigned != V_OK) return assigned;
            // The state's pointer carries no reference, so one is taken for the length of the
            // call. Doing it under the lock keeps AttachMediator from swapping the pointer between
            // reading and sharing it.
            mediator = PropertyLibrary::Share(state_->mediator);
        }
        if (!mediator) return V_OK;
        // Called without the lock, since handlers are free to use this property, also from other
        // threads. Another thread may therefore have set a newer value by the time a handler reads
        // current. A failure returned from here does not undo the change: the new value stays.
        return mediator->PropertyValueChanged(previous.get(), static_cast<Interface*>(this));
    });
}

// Sets the value from its byte form. Null bytes are accepted with size 0, which is the empty
// value. Each class then decides which sizes it takes: four bytes for an integer, one for a
// boolean, an even number for text and none for groups and buttons.
template <class Interface>
VResult CVPropertyBase<Interface>::SetValueBytes(const void* bytes, std::uint32_t size) {
    if (bytes == nullptr && size != 0) return V_E_POINTER;
    return ChangeValue([&] { return AssignValueBytesLocked(static_cast<const std::uint8_t*>(bytes), size); });
}

namespace {
// *size is the buffer's capacity on entry and the full length of the value on return. A null
// buffer only asks for the length. A buffer of 2 for a four-byte value receives the first 2 bytes
// while *size becomes 4; the result is still V_OK, so the caller has to compare the sizes to
// notice a shortened copy.
VResult CopyBytesOut(const std::vector<std::uint8_t>& bytes, void* buffer, std::uint32_t* size) {
    if (buffer != nullptr && !bytes.empty())
        std::memcpy(buffer, bytes.data(), std::min<std::size_t>(*size, bytes.size()));
    *size = static_cast<std::uint32_t>(bytes.size());
    return V_OK;
}
}  // namespace

template <class Interface>
VResult CVPropertyBase<Interface>::GetValueBytes(void* buffer, std::uint32_t* size) {
    if (size == nullptr) return V_E_POINTER;
    return VGuarded([&] {
        std::vector<std::uint8_t> bytes;
        Lock guard(state_->lock);
        // False asks for the current value; GetDefaultBytes passes true for the default. Classes
        // without a value ignore the flag.
        ValueBytesLocked(bytes, false);
        return CopyBytesOut(bytes, buffer, size);
    });
}

template <class Interface>
VResult CVPropertyBase<Interface>::GetDefaultBytes(void* buffer, std::uint32_t* size) {
    if (size == nullptr) return V_E_POINTER;
    return VGuarded([&] {
        std::vector<std::uint8_t> bytes;
        Lock guard(state_->lock);
        ValueBytesLocked(bytes, true);
        return CopyBytesOut(bytes, buffer, size);
    });
}

// Makes an independent property with the same texts, identifiers, values, attribute and mark.
// NewCopyLocked builds the class's own part with no mediator, so changing the copy is reported to
// nobody. The caller owns the one reference the copy starts with. *copy is cleared first and stays
// null if the copy cannot be made.
template <class Interface>
VResult CVPropertyBase<Interface>::Clone(IVProperty** copy) {
    if (copy == nullptr) return V_E_POINTER;
    *copy = nullptr;
    return VGuarded([&] {
        Lock guard(state_->lock);
        CVPropertyBase* made = NewCopyLocked();
        // The copy's own lock is not needed: no other thread knows the object yet.
        made->state_->attribute = state_->attribute;
        made->state_->mark = state_->mark;
        *copy = static_cast<Interface*>(made);
        return V_OK;
    });
}

template <class Interface>
VResult CVPropertyBase<Interface>::GetKind(VPropertyKind* kind) {
    if (kind == nullptr) return V_E_POINTER;
    *kind = state_->kind;
    return V_OK;
}

// The property stands for itself towards a notifier.
template <class Interface>
VResult CVPropertyBase<Interface>::GetChangeContext(IVUnknown** context) {
    if (context == nullptr) return V_E_POINTER;
    // This reference belongs to the caller, who releases the context when done.
    AddRef();
    *context = static_cast<Interface*>(this);
    return V_OK;
}

// Null detaches, after which changes are neither copied nor reported. Since no reference is held,
// a mediator has to be replaced or detached before it goes away. A change that has already shared
// the old mediator still reports to that one.
template <class Interface>
VResult CVPropertyBase<Interface>::AttachMediator(IVPropertyMediator* mediator) {
    Lock guard(state_->lock);
    state_->mediator = mediator;
    return V_OK;
}

template <class Interface>
VResult CVPropertyBase<Interface>::GetAttribute(std::uint32_t* attribute) {
    if (attribute == nullptr) return V_E_POINTER;
    Lock guard(state_->lock);
    *attribute = state_->attribute;
    return V_OK;
}

template <class Interface>
VResult CVPropertyBase<Interface>::GetMark(std::uint32_t* mark) {
    if (mark == nullptr) return V_E_POINTER;
    Lock guard(state_->lock);
    *mark = state_->mark;
    return V_OK;
}

// Stored directly and not through ChangeValue, so the mediator hears nothing of it. SetMark works
// the same way.
template <class Interface>
VResult CVPropertyBase<Interface>::SetAttribute(std::uint32_t attribute) {
    Lock guard(state_->lock);
    state_->attribute = attribute;
    return V_OK;
}

// The template's members are defined in this source file, so other sources can link only against
// the instantiations listed here. A class built on another interface needs its own line.
template class CVPropertyBase<IVGroupProperty>;
template class CVPropertyBase<IVWStringProperty>;
template class CVPropertyBase<IVLongProperty>;
template class CVPropertyBase<IVBoolProperty>;
template class CVPropertyBase<IVCmdButtonProperty>;

// ---- CVGroupProperty ----

CVGroupProperty::CVGroupProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                                 std::uint32_t identifier, std::uint32_t first, std::uint32_t second,
                                 IVServicesManager* services, IVPropertyMediator* mediator)
    : CVPropertyBase(name, description, parentID, identifier, VPropertyKind::Group, kVDataTypeGroup, services,
                     mediator),
      first_(first),
      second_(second) {}

// Both pointers are required; if either is null, neither value is written.
VResult CVGroupProperty::GetGroupValues(std::uint32_t* first, std::uint32_t* second) {
    if (first == nullptr || second == nullptr) return V_E_POINTER;
    *first = first_;  // fixed at construction
    *second = second_;
    return V_OK;
}

// A group has no value, so GetValueBytes and GetDefaultBytes report a size of 0.
void CVGroupProperty::ValueBytesLocked(std::vector<std::uint8_t>& out, bool) const { out.clear(); }

// Only the empty value is accepted. It changes nothing, yet it counts as a successful assignment,
// so ChangeValue still informs an attached mediator.
VResult CVGroupProperty::AssignValueBytesLocked(const std::uint8_t*, std::uint32_t size) {
    return size == 0 ? V_OK : V_E_INVALIDARG;
}

CVGroupProperty::CVPropertyBase* CVGroupProperty::NewCopyLocked() const {
    return new CVGroupProperty(state_->name.c_str(), state_->description.c_str(), state_->parentID, state_->identifier,
                               first_, second_, state_->services, nullptr);
}

// ---- CVWStringProperty ----

CVWStringProperty::CVWStringProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                                     std::uint32_t identifier, const VUnit* defaultText, const VUnit* currentText,
                                     IVServicesManager* services, IVPropertyMediator* mediator)
    : CVPropertyBase(name, description, parentID, identifier, VPropertyKind::Text, kVDataTypeText, services, mediator),
      defaultText_(defaultText),
      text_(currentText) {}

// The mark interface's three IVUnknown slots land on the same count and identity.
VResult CVWStringProperty::QueryInterface(const GUID& identifier, void** out) {
    return CVPropertyBase::QueryInterface(identifier, out);
}
std::uint32_t CVWStringProperty::AddRef() { return CVPropertyBase::AddRef(); }
std::uint32_t CVWStringProperty::Release() { return CVPropertyBase::Release(); }

// The lock is held during the whole copy because SetText may replace text_ from another thread.
VResult CVWStringProperty::GetText(VUnit* buffer, std::uint32_t* length) {
    Lock guard(state_->lock);
    return PropertyLibrary::CopyTextOut(text_, buffer, length);
}

VResult CVWStringProperty::GetDefaultText(VUnit* buffer, std::uint32_t* length) {
    Lock guard(state_->lock);
    return PropertyLibrary::CopyTextOut(defaultText_, buffer, length);
}

VResult CVWStringProperty::Reserved19() { return V_S_NOTIMPL; }
VResult CVWStringProperty::Reserved20() { return V_S_NOTIMPL; }

// The new string is built before it replaces text_, so a failure while building it leaves the old
// text in place.
VResult CVWStringProperty::SetText(const VUnit* text) {
    return ChangeValue([&] {
        text_ = UTF16String(text);
        return V_OK;
    });
}

VResult CVWStringProperty::Reserved3() { return V_S_NOTIMPL; }
VResult CVWStringProperty::Reserved4() { return V_S_NOTIMPL; }
VResult CVWStringProperty::Reserved5() { return V_S_NOTIMPL; }
VResult CVWStringProperty::Reserved6() { return V_S_NOTIMPL; }
VResult CVWStringProperty::Reserved7() { return V_S_NOTIMPL; }
VResult CVWStringProperty::Reserved8() { return V_S_NOTIMPL; }
VResult CVWStringProperty::Reserved9() { return V_S_NOTIMPL; }
VResult CVWStringProperty::Reserved10() { return V_S_NOTIMPL; }
VResult CVWStringProperty::Reserved11() { return V_S_NOTIMPL; }
VResult CVWStringProperty::Reserved12() { return V_S_NOTIMPL; }
VResult CVWStringProperty::Reserved13() { return V_S_NOTIMPL; }

// Besides Clone this is the only place that writes the mark, so the other property classes keep it
// at 0.
VResult CVWStringProperty::SetMark(std::uint32_t mark) {
    Lock guard(state_->lock);
    state_->mark = mark;
    return V_OK;
}

void CVWStringProperty::ValueBytesLocked(std::vector<std::uint8_t>& out, bool defaultValue) const {
    PutUnitsLE(out, defaultValue ? defaultText_ : text_);
}

// Takes the byte form that PutUnitsLE writes: 41 00 42 00 gives the two units of "AB". The units
// are decoded into a separate vector and checked first, so refused input leaves the current text
// unchanged.
VResult CVWStringProperty::AssignValueBytesLocked(const std::uint8_t* bytes, std::uint32_t size) {
    // An odd size would end in half a unit.
    if (size % 2 != 0) return V_E_INVALIDARG;
    std::vector<VUnit> units(size / 2);
    StringUtils::VBytesToUnitsLE(bytes, units.size(), units.data());
    // A NUL would end the text early for every reader of GetText.
    if (std::find(units.begin(), units.end(), VUnit{0}) != units.end()) return V_E_INVALIDARG;
    // The empty case is handled apart because data() of an empty vector may be null.
    text_ = units.empty() ? UTF16String() : UTF16String(units.data(), units.size());
    return V_OK;
}

CVWStringProperty::CVPropertyBase* CVWStringProperty::NewCopyLocked() const {
    return new CVWStringProperty(state_->name.c_str(), state_->description.c_str(), state_->parentID,
                                 state_->identifier, defaultText_.c_str(), text_.c_str(), state_->services, nullptr);
}

// ---- CVLongProperty ----

CVLongProperty::CVLongProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                               std::uint32_t identifier, VDataType type, std::int32_t defaultValue,
                               std::int32_t currentValue, std::int32_t minimum, std::int32_t maximum,
                               IVServicesManager* services, IVPropertyMediator* mediator)
    : CVPropertyBase(name, description, parentID, identifier, VPropertyKind::Integer, type, services, mediator),
      default_(defaultValue),
      value_(currentValue),
      minimum_(minimum),
      maximum_(maximum) {}

// The limits are set at construction and read without the lock. Both pointers have to be given,
// otherwise nothing is written.
VResult CVLongProperty::GetRange(std::int32_t* minimum, std::int32_t* maximum) {
    if (minimum == nullptr || maximum == nullptr) return V_E_POINTER;
    *minimum = minimum_;
    *maximum = maximum_;
    return V_OK;
}

VResult CVLongProperty::GetDefault(std::int32_t* value) {
    if (value == nullptr) return V_E_POINTER;
    *value = default_;
    return V_OK;
}

// Locked, unlike GetDefault: value_ can change at any time, while default_ keeps what the
// constructor was given.
VResult CVLongProperty::GetValue(std::int32_t* value) {
    if (value == nullptr) return V_E_POINTER;
    Lock guard(state_->lock);
    *value = value_;
    return V_OK;
}

VResult CVLongProperty::SetValue(std::int32_t value) {
    return ChangeValue([&] {
        value_ = value;
        return V_OK;
    });
}

// The cast to unsigned keeps the bit pattern of negative numbers: -2 is written as FE FF FF FF.
void CVLongProperty::ValueBytesLocked(std::vector<std::uint8_t>& out, bool defaultValue) const {
    PutLE32(out, static_cast<std::uint32_t>(defaultValue ? default_ : value_));
}

VResult CVLongProperty::AssignValueBytesLocked(const std::uint8_t* bytes, std::uint32_t size) {
    if (size != 4) return V_E_INVALIDARG;
    value_ = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
        (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24));
    return V_OK;
}

CVLongProperty::CVPropertyBase* CVLongProperty::NewCopyLocked() const {
    return new CVLongProperty(state_->name.c_str(), state_->description.c_str(), state_->parentID, state_->identifier,
                              state_->type, default_, value_, minimum_, maximum_, state_->services, nullptr);
}

// ---- CVBoolProperty ----

CVBoolProperty::CVBoolProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                               std::uint32_t identifier, std::uint8_t defaultValue, std::uint8_t currentValue,
                               IVServicesManager* services, IVPropertyMediator* mediator)
    : CVPropertyBase(name, description, parentID, identifier, VPropertyKind::Boolean, kVDataTypeBool, services,
                     mediator),
      default_(defaultValue),
      value_(currentValue) {}

VResult CVBoolProperty::GetValue(std::uint8_t* value) {
    if (value == nullptr) return V_E_POINTER;
    Lock guard(state_->lock);
    *value = value_;
    return V_OK;
}

VResult CVBoolProperty::GetDefault(std::uint8_t* value) {
    if (value == nullptr) return V_E_POINTER;
    *value = default_;
    return V_OK;
}

// The byte is stored as given and not reduced to 0 or 1, so a 2 reads back as 2.
// AssignValueBytesLocked does the same.
VResult CVBoolProperty::SetValue(std::uint8_t value) {
    return ChangeValue([&] {
        value_ = value;
        return V_OK;
    });
}

void CVBoolProperty::ValueBytesLocked(std::vector<std::uint8_t>& out, bool defaultValue) const {
    out.assign(1, defaultValue ? default_ : value_);
}

VResult CVBoolProperty::AssignValueBytesLocked(const std::uint8_t* bytes, std::uint32_t size) {
    if (size != 1) return V_E_INVALIDARG;
    value_ = bytes[0];
    return V_OK;
}

CVBoolProperty::CVPropertyBase* CVBoolProperty::NewCopyLocked() const {
    return new CVBoolProperty(state_->name.c_str(), state_->description.c_str(), state_->parentID, state_->identifier,
                              default_, value_, state_->services, nullptr);
}

// ---- CVCmdButtonProperty ----

CVCmdButtonProperty::CVCmdButtonProperty(const VUnit* name, const VUnit* description, std::uint32_t parentID,
                                         std::uint32_t identifier, VDataType type, IVServicesManager* services,
                                         IVPropertyMediator* mediator)
    : CVPropertyBase(name, description, parentID, identifier, VPropertyKind::Button, type, services, mediator) {}

// The reserved methods answer V_S_NOTIMPL and leave the state alone.
VResult CVCmdButtonProperty::Reserved17() { return V_S_NOTIMPL; }
VResult CVCmdButtonProperty::Reserved18() { return V_S_NOTIMPL; }
VResult CVCmdButtonProperty::Reserved19() { return V_S_NOTIMPL; }
VResult CVCmdButtonProperty::Reserved20() { return V_S_NOTIMPL; }
VResult CVCmdButtonProperty::Reserved21() { return V_S_NOTIMPL; }
VResult CVCmdButtonProperty::Reserved22() { return V_S_NOTIMPL; }

// Action and context are replaced under one lock, so Press cannot pair an old action with a new
// context. Null removes the action. The context is only stored and handed back to the action;
// nothing here frees it.
VResult CVCmdButtonProperty::SetAction(VCmdButtonAction action, void* context) {
    Lock guard(state_->lock);
    action_ = action;
    actionContext_ = context;
    return V_OK;
}

// Runs the action on the calling thread. Without one, *result is 0 and the call still succeeds,
// which looks the same as an action that returned 0.
VResult CVCmdButtonProperty::Press(std::uint32_t* result) {
    if (result == nullptr) return V_E_POINTER;
    VCmdButtonAction action;
    void* context;
    {
        // The pair is copied out so that the action runs without the lock and may use the button
        // freely, even by way of another thread. An action replaced meanwhile still finishes with
        // its old context, which has to stay valid until then.
        Lock guard(state_->lock);
        action = action_;
        context = actionContext_;
    }
    return VGuarded([&] {
        *result = action != nullptr ? action(context) : 0;
        return V_OK;
    });
}

VResult CVCmdButtonProperty::SetFurtherText(const VUnit* text) {
    return VGuarded([&] {
        // Copied before locking: a failed copy leaves the old text in place, and the lock covers
        // only the move.
        UTF16String copy(text);
        Lock guard(state_->lock);
        furtherText_ = std::move(copy);
        return V_OK;
    });
}

VResult CVCmdButtonProperty::GetFurtherText(VUnit* buffer, std::uint32_t* length) {
    Lock guard(state_->lock);
    return PropertyLibrary::CopyTextOut(furtherText_, buffer, length);
}

// Like a group, a button has no value: its byte form is empty, and only size 0 can be assigned.
void CVCmdButtonProperty::ValueBytesLocked(std::vector<std::uint8_t>& out, bool) const { out.clear(); }

VResult CVCmdButtonProperty::AssignValueBytesLocked(const std::uint8_t*, std::uint32_t size) {
    return size == 0 ? V_OK : V_E_INVALIDARG;
}

CVCmdButtonProperty::CVPropertyBase* CVCmdButtonProperty::NewCopyLocked() const {
    UTF16String furtherText(furtherText_);  // copied first, so a failed copy leaves nothing made
    auto* copy = new CVCmdButtonProperty(state_->name.c_str(), state_->description.c_str(), state_->parentID,
                                         state_->identifier, state_->type, state_->services, nullptr);
    copy->action_ = action_;
    copy->actionContext_ = actionContext_;
    copy->furtherText_ = std::move(furtherText);
    return copy;
}

}  // namespace Marigold
