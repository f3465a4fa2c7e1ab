// The vault: a command's properties in the order they were added.
#include <mutex>
#include <vector>

#include "FTP/host/TUQPropertyClasses.h"
#include "VPropertySupport.h"

namespace Marigold {

using PropertyLibrary::Held;

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;

struct VVaultEntry {
    std::uint32_t identifier;  // a property's identifier never changes, so it is read once
    IVProperty* property;      // the vault's own reference
};
}  // namespace

struct VVaultState {
    std::recursive_mutex lock;
    std::uint32_t count = 1;      // the creator's reference
    IVServicesManager* services;  // without a reference: nothing here calls it
    std::vector<VVaultEntry> entries;
};

namespace {
// The entry with the identifier, or null.
VVaultEntry* Find(VVaultState& state, std::uint32_t identifier) {
    for (VVaultEntry& entry : state.entries)
        if (entry.identifier == identifier) return &entry;
    return nullptr;
}
}  // namespace

CVPropertyVault::CVPropertyVault(IVServicesManager* services) : state_(new VVaultState) {
    state_->services = services;
    PropertyLibrary::NoteCreated();
}

CVPropertyVault::~CVPropertyVault() {
    RemoveAllProperties();
    delete state_;
    PropertyLibrary::NoteDestroyed();
}

VResult CVPropertyVault::QueryInterface(const GUID& identifier, void** out) {
    return PropertyLibrary::AnswerUnknownOnly(*this, identifier, out);
}

std::uint32_t CVPropertyVault::AddRef() { return PropertyLibrary::TakeReference(*state_); }

std::uint32_t CVPropertyVault::Release() {
    const std::uint32_t remaining = PropertyLibrary::DropReference(*state_);
    if (remaining == 0) delete this;
    return remaining;
}

VResult CVPropertyVault::GetPropertyCount(std::uint32_t* count) {
    if (count == nullptr) return V_E_POINTER;
    Lock guard(state_->lock);
    *count = static_cast<std::uint32_t>(state_->entries.size());
    return V_OK;
}

VResult CVPropertyVault::GetPropertyAt(std::uint32_t index, IVProperty** property) {
    if (property == nullptr) return V_E_POINTER;
    Lock guard(state_->lock);
    if (index >= state_->entries.size()) {
        *property = nullptr;
        return V_E_INVALIDARG;
    }
    *property = state_->entries[index].property;
    (*property)->AddRef();
    return V_OK;
}

VResult CVPropertyVault::GetPropertyByID(std::uint32_t identifier, IVProperty** property) {
    if (property == nullptr) return V_E_POINTER;
    Lock guard(state_->lock);
    const VVaultEntry* entry = Find(*state_, identifier);
    if (entry == nullptr) {
        *property = nullptr;
        return V_E_INVALIDARG;
    }
    *property = entry->property;
    (*property)->AddRef();
    return V_OK;
}

VResult CVPropertyVault::SetPropertyValue(std::uint32_t identifier, const void* bytes, std::uint32_t size) {
    Held<IVProperty> property;
    {
        Lock guard(state_->lock);
        const VVaultEntry* entry = Find(*state_, identifier);
        if (entry == nullptr) return V_E_INVALIDARG;
        property = PropertyLibrary::Share(entry->property);
    }
    // With the vault's lock left: the handlers this sets off look properties up here.
    return property->SetValueBytes(bytes, size);
}

VResult CVPropertyVault::RemoveProperty(std::uint32_t identifier) {
    Held<IVProperty> removed;
    {
        Lock guard(state_->lock);
        for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
            if (it->identifier != identifier) continue;
            removed.reset(it->property);
            state_->entries.erase(it);
            break;
        }
    }
    return removed ? V_OK : V_E_INVALIDARG;
}

VResult CVPropertyVault::Reserved8() { return V_S_NOTIMPL; }

VResult CVPropertyVault::AddProperty(IVProperty* property) {
    if (property == nullptr) return V_E_POINTER;
    std::uint32_t identifier = 0;
    const VResult read = property->GetID(&identifier);
    if (read != V_OK) return read;
    return VGuarded([&] {
        Lock guard(state_->lock);
        if (Find(*state_, identifier) != nullptr) return V_E_INVALIDARG;
        state_->entries.push_back({identifier, property});
        property->AddRef();  // only once the entry is in: a failed append keeps no reference
        return V_OK;
    });
}

VResult CVPropertyVault::Reserved10() { return V_S_NOTIMPL; }
VResult CVPropertyVault::Reserved11() { return V_S_NOTIMPL; }
VResult CVPropertyVault::Reserved12() { return V_S_NOTIMPL; }

VResult CVPropertyVault::RemoveAllProperties() {
    std::vector<VVaultEntry> removed;
    {
        Lock guard(state_->lock);
        removed.swap(state_->entries);
    }
    // Released in the order they were added, with the lock left, so that no property's
    // destruction runs under the vault's lock.
    for (const VVaultEntry& entry : removed) entry.property->Release();
    return V_OK;
}

}  // namespace Marigold
