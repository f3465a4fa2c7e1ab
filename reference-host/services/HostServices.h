// The reference host's services manager and its four named services, given to the module
// by whoever loads it (the tests, the command-line host).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FTP/host/IVServicesManager.h"
#include "FTP/host/IVTransferEvents.h"
#include "FTP/host/UTF16String.h"
#include "VMessageCatalogue.h"

namespace Marigold::Host {

// One report that the module made to the error manager.
struct VErrorReport {
    VResult code;
    std::int32_t severity;
    std::int32_t flags;
    UTF16String text;
};

// Where the "Mari Host Service" keeps its blocks.
class VBlockStore {
public:
    virtual ~VBlockStore() = default;
    // True when the block was kept.
    virtual bool Store(std::uint32_t tag, const std::uint8_t* data, std::uint32_t size) = 0;
    virtual std::optional<std::vector<std::uint8_t>> Fetch(std::uint32_t tag) = 0;
};

// Blocks kept in memory for the life of the store.
class VMemoryBlockStore final : public VBlockStore {
public:
    bool Store(std::uint32_t tag, const std::uint8_t* data, std::uint32_t size) override;
    std::optional<std::vector<std::uint8_t>> Fetch(std::uint32_t tag) override;
    std::size_t StoreCount() const;  // how many times a block was stored

private:
    mutable std::mutex lock_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> blocks_;
    std::size_t stores_ = 0;
};

// Blocks kept on disk, one file per tag named by the tag as eight lowercase hex digits
// and ".block", holding the block's bytes and nothing else. A write replaces the old file
// whole (VWriteFileAtomically), so a crash never leaves a torn block. The directory is
// made with mode 0700 and the files with 0600: the settings block carries an enciphered
// password. A store that cannot be written leaves the old block and writes one line to
// standard error.
//
// A block that is there but cannot be read (no permission, not a regular file, a
// symbolic link, larger than kBlockLimit) or that its check finds damaged is never
// replaced silently: Fetch says so in one line and hands back nothing (or, when damaged,
// the bytes as they are), and the Store that follows first moves the old file aside to
// "<block>.damaged-<UTC time>" and names it in one line. A block or directory that
// someone else could have written (TrustProblem) is neither read nor written.
class VDiskBlockStore final : public VBlockStore {
public:
    static constexpr std::size_t kBlockLimit = 1 << 20;
    // The reason a block is damaged, empty when it is whole.
    using VBlockCheck = std::function<std::string(const std::vector<std::uint8_t>&)>;

    explicit VDiskBlockStore(std::string directory);
    bool Store(std::uint32_t tag, const std::uint8_t* data, std::uint32_t size) override;
    std::optional<std::vector<std::uint8_t>> Fetch(std::uint32_t tag) override;

    void SetBlockCheck(std::uint32_t tag, VBlockCheck check);
    // Why the directory, or the block of tag in it, may not be used: owned by another user
    // or writable by group or others (or the directory is not one). Empty when both may.
    std::string TrustProblem(std::uint32_t tag) const;
    // Whether a Fetch of tag found a block there that it could not hand back as it stands:
    // unreadable, damaged, or one someone else could have written.
    bool FoundUnusable(std::uint32_t tag);

    const std::string& Directory() const { return directory_; }
    // The directory's name without the slashes and "/." at its end: "store/" and "store/."
    // (a shell completes a directory with its slash) name the directory "store", so every
    // spelling of one directory is one store, and one lock beside it.
    static std::string PlainDirectory(std::string directory);
    std::string PathOf(std::uint32_t tag) const;
    // <the user's configuration directory>/postencode-host/store; empty, with error
    // saying why, when the user has no configuration directory.
    static std::string DefaultDirectory(std::string* error = nullptr);

private:
    std::string directory_;
    std::mutex lock_;
    std::map<std::uint32_t, VBlockCheck> checks_;
    std::set<std::uint32_t> keepAside_;  // fetched unreadable or damaged: kept before replacing
    bool refused_ = false;               // a block was found that someone else could have written
};

class VServicesManager final : public IVServicesManager {
public:
    // Starts with one reference, the creator's, and every service available. Becomes the
    // process's host: the host service's plain functions reach this manager's block store.
    VServicesManager();

    VResult QueryInterface(const GUID& identifier, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    VResult AcquireService(const char* name, std::int32_t selector, void** service) override;
    VResult ReleaseService(const char* name, std::int32_t selector, void** service) override;

    // Switches a named service off (acquiring it then leaves the pointer null) or on.
    void SetServiceAvailable(const std::string& name, bool available);
    // Offers the transfer-events service (null: withdraws it; the default is none, as for
    // every host that does not know it). The caller keeps events alive while offered.
    void SetTransferEvents(IVTransferEvents* events);
    // Makes the host service's store or fetch entry null.
    void SetHostEntriesAvailable(bool store, bool fetch);
    void SetBlockStore(std::shared_ptr<VBlockStore> store);
    std::shared_ptr<VBlockStore> BlockStore() const;
    // Translations for the localized-string service, by the key's name part (between
    // "$$$/TUQ/Codec/Common/" and "="). Keys without one answer their English text.
    void SetTranslation(const std::string& name, const UTF16String& text);
    // The module's texts from message catalogues (the host's addition): a key whose name
    // (the entry's context) and English text a catalogue of texts translates answers that
    // translation, before any translation above. Null: none.
    void SetCatalogue(std::shared_ptr<const VTextDomain> texts);

    std::vector<VErrorReport> Reports() const;
    void ClearReports();
    // Called for every report as it arrives (the command-line host prints them).
    void SetReportSink(std::function<void(const VErrorReport&)> sink);

    // Acquisitions of a service not yet given back, and acquisitions in all.
    int Outstanding(const std::string& name) const;
    int Acquisitions(const std::string& name) const;
    std::uint32_t ReferenceCount() const;

    struct State;  // the services' own; shared with the service objects

private:
    ~VServicesManager();
    std::unique_ptr<State> state_;
};

// Gives the localized-string service this platform's wording where the module's English
// names another platform's thing: on Linux the trash flag (5507) is named for the desktop
// trash; on Windows it keeps its Recycle Bin. A host that wants its platform's words calls
// it once; the services answer the module's own texts otherwise.
void VApplyPlatformWording(VServicesManager& services);

}  // namespace Marigold::Host
