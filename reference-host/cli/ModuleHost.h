// The module as this host runs it: the services manager with its block store, the loaded
// library, its iterator and the one command, released in the reverse order.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "FTP/boundary/IVPostEncodeCmd.h"
#include "FTP/boundary/VRef.h"
#include "FTP/host/VOwnedHandle.h"
#include "services/HostServices.h"

namespace Marigold::Cli {

// The module the program loads by default: the installed one,
// <dir of the executable>/../lib/postencodecmds/libftp_postencode.so, or, when that is not
// there, the one built beside the executable in the build tree, ../lib/libftp_postencode.so.
// Found through /proc/self/exe, so the working directory does not matter. Empty when the
// executable's path cannot be read.
std::string VDefaultModulePath();

// Where the message catalogues are (<dir>/<language>/LC_MESSAGES/<domain>.mo): installed,
// <prefix>/share/locale seen from the program's folder, and the same place in the build
// tree; on Windows the folder "locale" beside the program. Empty when the program's
// path cannot be read.
std::string VCatalogueDirectory();

// Why a settings block is damaged: shorter than its fixed part, a first value other than
// 64, or lengths that claim more text than the block holds. Empty when it is whole.
std::string VSettingsBlockDamage(const std::vector<std::uint8_t>& block);

// Why a delivery block is damaged (not the block's header, a line that is not KEY=VALUE,
// a key given twice); empty when it is whole.
std::string VDeliveryBlockDamage(const std::vector<std::uint8_t>& block);

// The block store on disk, remembering whether a save did not reach the disk (the store
// itself says why on standard error), so that the command can fail. It knows the settings
// block's layout, so a damaged one is kept aside before it is replaced.
class VCheckedBlockStore final : public Host::VBlockStore {
public:
    explicit VCheckedBlockStore(std::string directory);
    bool Store(std::uint32_t tag, const std::uint8_t* data, std::uint32_t size) override;
    std::optional<std::vector<std::uint8_t>> Fetch(std::uint32_t tag) override;
    bool Failed() const { return failed_; }
    // Why the store directory or a settings block (the 'Ftp ' block, the delivery block) may
    // not be used; empty when they may.
    std::string TrustProblem() const;
    // Whether a settings block (either) was there but could not be taken as it stands (it
    // was said on standard error): what the command holds then is not what the user saved.
    bool SettingsUnread();

private:
    Host::VDiskBlockStore disk_;
    bool failed_ = false;
};

class VModuleHost {
public:
    // Loads the module at modulePath with a store in storeDirectory and creates its
    // command. On failure yields null and error says why (the path, the loader's text,
    // the module's result code). Reports that the module sends to the error manager
    // are printed on standard error as they arrive. runOnly: the host service offers the
    // module no entry to store a block with (a null entry is one the module does without),
    // so that settings given for one run are never saved. keysOwnWords: the localized-string
    // service answers every key with the text the key carries, never with this platform's
    // wording or a catalogue's, for output that scripts read (JSON), which stays the same
    // everywhere and in every locale.
    static std::unique_ptr<VModuleHost> Open(const std::string& modulePath, const std::string& storeDirectory,
                                             std::string& error, bool runOnly = false, bool keysOwnWords = false);
    ~VModuleHost();
    VModuleHost(const VModuleHost&) = delete;
    VModuleHost& operator=(const VModuleHost&) = delete;

    IVPostEncodeCmd& Command() const { return *command_.Get(); }
    IVPropertyVault& Vault() const { return *vault_.Get(); }
    Host::VServicesManager& Services() const { return *services_.Get(); }

    // Drops the host's references on the vault and the command; the command's end makes
    // the module save its settings record. False when the store could not keep a block.
    bool ReleaseCommand();
    // From now on the module's reports are not printed: after an interrupt, the cancelled
    // run's own failure report is no news to the user who pressed Ctrl-C.
    void MuteReports() { muted_->store(true); }
    // Whether the settings the command started from are not those in the store (see
    // VCheckedBlockStore::SettingsUnread).
    bool SettingsUnread() const { return store_->SettingsUnread(); }
    // The store directory as given.
    const std::string& StoreDirectory() const { return storeDirectory_; }

private:
    VModuleHost() = default;

    struct VLibraryTraits {
        using Value = void*;
        static void Release(void* library);
    };
    // Declared first, so the code is unloaded only after every object of it is gone.
    VOwnedHandle<VLibraryTraits> library_;
    std::shared_ptr<VCheckedBlockStore> store_;
    std::string storeDirectory_;
    std::shared_ptr<std::atomic<bool>> muted_ = std::make_shared<std::atomic<bool>>(false);
    VRef<Host::VServicesManager> services_;
    VRef<IVPostEncodeCmdIterator> iterator_;
    VRef<IVPostEncodeCmd> command_;
    VRef<IVPropertyVault> vault_;
};

// One report as the host prints it: "error 0xC0160001: TEXT", or "info: TEXT" for code 0.
std::string VFormatReport(VResult code, const UTF16String& text);

// "0xC0160001".
std::string VHexCode(std::uint32_t code);

}  // namespace Marigold::Cli
