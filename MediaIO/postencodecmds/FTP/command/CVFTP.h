// The post-encode command the host drives: it names and describes itself, hands out its
// property sheet, takes the paths of the files to upload, reports its state, and runs.
// The network operations belong to the derived CVFTP_Win.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "../boundary/IVPostEncodeCmd.h"
#include "../boundary/VHeldService.h"
#include "../boundary/VObject.h"
#include "../boundary/VRef.h"
#include "../host/IVServicesManager.h"
#include "../host/TUQProperties.h"
#include "../settings/CVFTPSettings.h"
#include "CVFTPCancel.h"
#include "CVFTPDelivery.h"
#include "CVFTPPresetSecret.h"
#include "CVFTPStoredTextKey.h"
#include "VPropertyContext.h"

namespace Marigold {

// The command's identifier: the same four characters 'F', 't', 'p', ' ' (from the most
// significant byte down) that tag its settings block.
inline constexpr std::uint32_t kFTPCommandID = kFTPSettingsBlockTag;

// The command's own table is IVPostEncodeCmd's; IVStoredTextKey, IVPresetSecret,
// IVDeliverySettings and IVTransferCancel, additions of ours that other hosts never ask
// for, have tables of their own.
class CVFTP
    : public VObjectOf<VAnswers<IVPostEncodeCmd, IID_IVPostEncodeCmd, IID_IVUnknown>,
                       VAnswers<CVFTPStoredTextKey, IID_IVStoredTextKey>,
                       VAnswers<CVFTPPresetSecret, IID_IVPresetSecret>, VAnswers<CVFTPDelivery, IID_IVDeliverySettings>,
                       VAnswers<CVFTPCancel, IID_IVTransferCancel>> {
public:
    // status: set to V_OK by the caller; a command whose status comes back otherwise is
    // released by its creator at once.
    CVFTP(IVServicesManager* services, VResult& status);

    VResult Reserved3() override;
    VResult Reserved4() override;
    VResult GetState(std::uint32_t* state) override;
    VResult GetCommandID(std::uint32_t* identifier) override;
    VResult GetDisplayName(VUnit* buffer, std::uint32_t* length) override;
    VResult GetDescription(VUnit* buffer, std::uint32_t* length) override;
    VResult Reserved10() override;
    VResult GetPropertyVault(IVPropertyVault** vault) override;
    VResult SetHostContext(void* first, void* second) override;
    VResult QueryKind(std::int32_t kind, void* reserved, std::uint8_t* flag, std::uint32_t* known) override;
    VResult AddFile(std::int32_t kind, const VUnit* path) override;
    VResult Reserved15() override;

    // Slot 16 is Destroy (VObject), which the final class answers.

    // True when the connection to the configured server was verified.
    virtual bool TestConnection() = 0;  // slot 17

    // The Test button's action context names the command by a token that is never
    // reused, not by its address: a host may keep the button (or a copy of it) after the
    // command has gone, or press it while the last reference goes. The command behind a
    // token, with a reference for the caller; none once its destruction has begun.
    static VRef<CVFTP> FromButtonToken(void* token);

    // Tells the user text with its code through the host's error manager, a failure's or a
    // success's (V_OK) alike; returns code in every case.
    static VResult ReportToUser(IVServicesManager* services, VResult code, const VUnit* text);

    // The paths added so far, for the host's tools and tests.
    std::size_t FileCount();
    const VUnit* FileAt(std::size_t index);
    const std::vector<std::uint32_t>& Registrations() const { return registrations_; }

protected:
    ~CVFTP();  // through Destroy only

    VResult BuildPropertySheet();
    // Takes every property out of the vault and off the mediator, so that neither keeps the
    // other alive, and leaves the button pressing nothing. Calls only what returns a code.
    void ClearSheet();
    // Clears the sheet when construction leaves before the sheet is whole.
    class VSheetUnderConstruction {
    public:
        explicit VSheetUnderConstruction(CVFTP& command) : command_(command) {}
        ~VSheetUnderConstruction() {
            if (!done_) command_.ClearSheet();
        }
        VSheetUnderConstruction(const VSheetUnderConstruction&) = delete;
        VSheetUnderConstruction& operator=(const VSheetUnderConstruction&) = delete;
        void Done() { done_ = true; }

    private:
        CVFTP& command_;
        bool done_ = false;
    };
    VResult GetLocalizedText(const char* key, VUnit* buffer, std::uint32_t* length);
    UTF16String LookUp(const char* key);

    VRef<IVServicesManager> services_;
    // Given back whenever the services manager was asked, as the host has always seen it.
    VHeldService<IVLocStringService> locString_{kLocStringServiceName, kDefaultServiceSelector, VGiveBack::Always};
    VRef<IVPropertyMediator> mediator_;
    VPropertyContext propertyContext_;
    VRef<IVPropertyVault> vault_;
    std::vector<std::unique_ptr<VUnit[]>> files_;  // each path followed by two NUL units
    std::vector<std::uint32_t> registrations_;
    VRef<CVFTPSettings> settings_;
    std::atomic<std::uint32_t> state_{kCommandStateReady};

    // Registered before the constructor takes the command's lock, withdrawn first in
    // destruction (or with the member, when construction fails).
    class ButtonToken {
    public:
        explicit ButtonToken(CVFTP* command);
        ~ButtonToken() { Withdraw(); }
        ButtonToken(const ButtonToken&) = delete;
        ButtonToken& operator=(const ButtonToken&) = delete;
        void Withdraw();
        void* Get() const { return reinterpret_cast<void*>(value_); }

    private:
        std::uintptr_t value_ = 0;
    };
    ButtonToken buttonToken_{this};
};

}  // namespace Marigold
