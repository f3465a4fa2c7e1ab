#include "CVFTP.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "../host/StringUtils.h"
#include "../host/VHostTypes.h"
#include "VPropertyObjects.h"
#include "VSheetRows.h"

namespace Marigold {

namespace {

// The commands behind the Test buttons' tokens. A token is withdrawn under the lock
// before the command's members go, so a command found here under the lock is still there.
// The lock is never taken while a command's lock is held.
std::mutex gButtonLock;
std::unordered_map<std::uintptr_t, CVFTP*> gButtonCommands;
std::uintptr_t gNextButtonToken = 1;
}  // namespace

CVFTP::CVFTP(IVServicesManager* services, VResult& status) {
    // The lock is held until the count has been raised. A failure raised on the way leaves
    // through the creator's guard: the members already made give back what they hold, and
    // a sheet built part of the way is taken apart first.
    VLockGuard guard(Lock());
    settings_ = VRef<CVFTPSettings>::Adopt(CVFTPSettings::Acquire(services));
    deliveryRecord_ = settings_.Get();
    mediator_ = VRef<IVPropertyMediator>::Adopt(VNewPropertyMediator(services));

    if (services != nullptr) services_ = VRef<IVServicesManager>::Share(services);
    locString_.Acquire(services);
    if (!locString_) status = V_E_NOSERVICE;

    if (status == V_OK) {
        VSheetUnderConstruction building(*this);
        vault_ = VRef<IVPropertyVault>::Adopt(VNewPropertyVault(services));
        propertyContext_.settings = VRef<CVFTPSettings>::Share(settings_.Get());
        propertyContext_.vault = VRef<IVPropertyVault>::Share(vault_.Get());
        status = BuildPropertySheet();
        building.Done();
    }
    state_ = kCommandStateReady;
    AddRef();
}

CVFTP::ButtonToken::ButtonToken(CVFTP* command) {
    std::lock_guard<std::mutex> guard(gButtonLock);
    value_ = gNextButtonToken++;
    gButtonCommands.emplace(value_, command);
}

void CVFTP::ButtonToken::Withdraw() {
    std::lock_guard<std::mutex> guard(gButtonLock);
    gButtonCommands.erase(value_);
}

VRef<CVFTP> CVFTP::FromButtonToken(void* token) {
    std::lock_guard<std::mutex> guard(gButtonLock);
    const auto found = gButtonCommands.find(reinterpret_cast<std::uintptr_t>(token));
    if (found == gButtonCommands.end() || !found->second->AddRefUnlessDying()) return {};
    return VRef<CVFTP>::Adopt(found->second);
}

CVFTP::~CVFTP() {
    // A press from now on finds no command.
    buttonToken_.Withdraw();
    VLockGuard guard(Lock());
    files_.clear();

    deliveryRecord_ = nullptr;
    settings_.Reset();  // the last reference saves and destroys the record
    propertyContext_.Reset();

    locString_.Release();
    ClearSheet();
    vault_.Reset();
    services_.Reset();
    mediator_.Reset();  // the handler registrations end with the mediator
}

void CVFTP::ClearSheet() {
    if (vault_) {
        std::uint32_t count = 0;
        vault_->GetPropertyCount(&count);
        for (std::uint32_t index = 0; index < count; ++index) {
            VRef<IVProperty> property;
            vault_->GetPropertyAt(index, property.Put());
            if (!property) continue;
            if (mediator_) mediator_->RemoveProperty(property.Get());
            property->AttachMediator(nullptr);
            // A host that keeps the button presses nothing from now on.
            std::uint32_t identifier = 0;
            if (property->GetID(&identifier) == V_OK && identifier == kPropTestButton)
                static_cast<IVCmdButtonProperty*>(property.Get())->SetAction(nullptr, nullptr);
        }
        vault_->RemoveAllProperties();
    }
}

VResult CVFTP::Reserved3() {
    VLockGuard guard(Lock());
    return V_OK;
}

VResult CVFTP::Reserved4() {
    VLockGuard guard(Lock());
    return V_OK;
}

VResult CVFTP::GetState(std::uint32_t* state) {
    if (state == nullptr) return V_E_POINTER;
    *state = state_.load();
    return V_OK;
}

VResult CVFTP::GetCommandID(std::uint32_t* identifier) {
    if (identifier == nullptr) return V_E_POINTER;
    *identifier = kFTPCommandID;
    return V_OK;
}

UTF16String CVFTP::LookUp(const char* key) { return locString_ ? locString_->GetLocalizedString(key) : UTF16String(); }

VResult CVFTP::GetLocalizedText(const char* key, VUnit* buffer, std::uint32_t* length) {
    if (length == nullptr) return V_E_POINTER;
    return VGuarded([&] {
        const UTF16String text = LookUp(key);
        *length = static_cast<std::uint32_t>(text.length() + 1);
        if (buffer != nullptr) StringUtils::VWCopy(buffer, text.c_str(), 0);
        return V_OK;
    });
}

VResult CVFTP::GetDisplayName(VUnit* buffer, std::uint32_t* length) {
    return GetLocalizedText(kCommandNameKey, buffer, length);
}

VResult CVFTP::GetDescription(VUnit* buffer, std::uint32_t* length) {
    return GetLocalizedText(kCommandDescriptionKey, buffer, length);
}

VResult CVFTP::Reserved10() { return V_S_NOTIMPL; }

VResult CVFTP::GetPropertyVault(IVPropertyVault** vault) {
    if (vault == nullptr) return V_E_POINTER;
    *vault = vault_.Get();
    if (*vault == nullptr) return V_OK;
    return VGuarded([&] {
        (*vault)->AddRef();
        return V_OK;
    });
}

VResult CVFTP::SetHostContext(void* first, void* second) {
    VLockGuard guard(Lock());
    if (mediator_) mediator_->SetHostPointers(first, second);
    return V_OK;
}

// A kind the command does not know is answered with the plain value 2, not a failure code:
// the host's interface defines it so.
VResult CVFTP::QueryKind(std::int32_t kind, void*, std::uint8_t* flag, std::uint32_t* known) {
    if (known == nullptr) return V_E_POINTER;
    if (kind < 0 || kind > 2) return 2;
    *known = 1;
    if (flag != nullptr) *flag = kind == 0 ? 1 : 0;
    return V_OK;
}

VResult CVFTP::AddFile(std::int32_t kind, const VUnit* path) {
    VLockGuard guard(Lock());
    if (path == nullptr) return V_E_POINTER;
    if (kind != kPostEncodeFileKindOutput) return V_E_UNSUPPORTED;
    return VGuarded([&] {
        const std::size_t length = StringUtils::VWLen(path);
        std::unique_ptr<VUnit[]> copy(new VUnit[length + 2]);
        StringUtils::VWCopy(copy.get(), path, 0);
        copy[length + 1] = 0;
        files_.push_back(std::move(copy));
        return V_OK;
    });
}

VResult CVFTP::Reserved15() {
    VLockGuard guard(Lock());
    return V_OK;
}

std::size_t CVFTP::FileCount() {
    VLockGuard guard(Lock());
    return files_.size();
}

const VUnit* CVFTP::FileAt(std::size_t index) {
    VLockGuard guard(Lock());
    return index < files_.size() ? files_[index].get() : nullptr;
}

VResult CVFTP::ReportToUser(IVServicesManager* services, VResult code, const VUnit* text) {
    if (services == nullptr || text == nullptr) return code;
    // Given back only when the host had it, as the host has always seen it.
    VHeldService<IVErrorManagerService> errors(kErrorManagerServiceName, kDefaultServiceSelector, VGiveBack::WhenHeld);
    errors.Acquire(services);
    if (errors) errors->ReportError(code, 2, 0, text);
    return code;
}

}  // namespace Marigold
