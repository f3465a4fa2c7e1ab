/*
 * Hands out services by name and selector, and counts how often each is acquired and given back.
 * The service objects share one state with the manager, which its recursive mutex guards. Block
 * calls arrive through plain functions instead: these find the manager constructed last through a
 * global pointer, take its current store and work on that. Where both locks are needed, the global
 * one is taken before the state's, and new code must keep that order.
 */
#include "HostServices.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "FTP/host/StringUtils.h"

namespace Marigold::Host {

namespace {

constexpr char kKeyPrefix[] = "$$$/TUQ/Codec/Common/";

// The host service is a table of plain functions without a context, so they reach the
// block store of the process's host through this one value.
std::mutex gHostLock;
// Not owned: the constructor sets it and the destructor clears it.
VServicesManager* gHost = nullptr;

// The global lock is held while the manager is asked, so its destructor cannot finish in between.
// The shared pointer then keeps the store alive after both locks are released, and slow file work
// blocks neither. The result is null without a manager or when no store is set.
std::shared_ptr<VBlockStore> CurrentStore() {
    std::lock_guard<std::mutex> guard(gHostLock);
    return gHost != nullptr ? gHost->BlockStore() : nullptr;
}

// The entry returns nothing, so the store's result is dropped and the caller does not learn of a
// failed save.
void StoreBlockEntry(std::uint32_t tag, const void* data, std::uint32_t size) {
    if (auto store = CurrentStore()) store->Store(tag, static_cast<const std::uint8_t*>(data), size);
}

// On entry size is the buffer's capacity, on return the block's full size, or 0 when there is no
// block. With a capacity of 100 and a block of 300 bytes, 100 bytes are copied and size becomes
// 300, which tells the caller that the block was cut. A null buffer asks for the size alone.
void FetchBlockEntry(std::uint32_t tag, void* buffer, std::uint32_t* size) {
    if (size == nullptr) return;
    auto store = CurrentStore();
    std::optional<std::vector<std::uint8_t>> block = store ? store->Fetch(tag) : std::nullopt;
    if (!block) {
        *size = 0;
        return;
    }
    if (buffer != nullptr) std::memcpy(buffer, block->data(), std::min<std::size_t>(*size, block->size()));
    *size = static_cast<std::uint32_t>(block->size());
}

}  // namespace

// Replaces the tag's earlier bytes. The counter rises with each call, also when the tag is stored
// again.
bool VMemoryBlockStore::Store(std::uint32_t tag, const std::uint8_t* data, std::uint32_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    blocks_[tag].assign(data, data + size);
    ++stores_;
    return true;
}

// Gives out a copy, so a later Store does not change what the caller holds.
std::optional<std::vector<std::uint8_t>> VMemoryBlockStore::Fetch(std::uint32_t tag) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = blocks_.find(tag);
    if (found == blocks_.end()) return std::nullopt;
    return found->second;
}

std::size_t VMemoryBlockStore::StoreCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stores_;
}

class ErrorManagerService;
class LocStringService;

// The error and string services keep a reference to this state. They are declared after the data
// they use, and members are destroyed in reverse order, so they go first.
struct VServicesManager::State {
    mutable std::recursive_mutex lock;
    // Starts with the creator's own reference; the manager deletes itself when the last one is
    // released.
    std::uint32_t count = 1;
    std::set<std::string> unavailable;
    std::shared_ptr<VBlockStore> store = std::make_shared<VMemoryBlockStore>();
    std::map<std::string, UTF16String> translations;
    std::shared_ptr<const VTextDomain> catalogue;
    std::vector<VErrorReport> reports;
    std::function<void(const VErrorReport&)> sink;
    // This count falls again with each release, while the acquisitions below only grow.
    std::map<std::string, int> outstanding;
    std::map<std::string, int> acquisitions;
    VHostService hostService{};
    // Not owned; while it is null, the service counts as missing.
    IVTransferEvents* transferEvents = nullptr;
    std::unique_ptr<ErrorManagerService> errors;
    std::unique_ptr<LocStringService> locString;
    int memoryService = 0;  // an address to hand out; nothing is called on it
};

class ErrorManagerService final : public IVErrorManagerService {
public:
    explicit ErrorManagerService(VServicesManager::State& state) : state_(state) {}
    VResult Reserved0() override { return V_S_NOTIMPL; }
    VResult Reserved1() override { return V_S_NOTIMPL; }
    VResult Reserved2() override { return V_S_NOTIMPL; }
    VResult Reserved3() override { return V_S_NOTIMPL; }
    // The report is recorded first, then the sink is called on a copy outside the lock, so that a
    // slow sink does not hold up other threads that need the state.
    VResult ReportError(VResult code, std::int32_t severity, std::int32_t flags, const VUnit* text) override {
        VErrorReport report{code, severity, flags, UTF16String(text)};
        std::function<void(const VErrorReport&)> sink;
        {
            std::lock_guard<std::recursive_mutex> guard(state_.lock);
            state_.reports.push_back(report);
            sink = state_.sink;
        }
        if (sink) sink(report);
        return V_OK;
    }

private:
    VServicesManager::State& state_;
};

class LocStringService final : public IVLocStringService {
public:
    explicit LocStringService(VServicesManager::State& state) : state_(state) {}
    VResult Reserved0() override { return V_S_NOTIMPL; }
    VResult Reserved1() override { return V_S_NOTIMPL; }

    // A key is the prefix, a name, "=" and the English text: the catalogue's translation of
    // the text in the name's context, else the translation of the name when there is one,
    // otherwise the text after the first "=".
    UTF16String GetLocalizedString(const char* key) override {
        if (key == nullptr) return UTF16String();
        const std::string text(key);
        const std::size_t equals = text.find('=');
        // Only the first "=" divides: a name "Title" followed by "=A=B" gives the text "A=B".
        // Without any "=", the whole key is the name and the English text is empty.
        const std::string english = equals == std::string::npos ? std::string() : text.substr(equals + 1);
        std::string name = text.substr(0, equals);
        // sizeof counts the closing NUL of the prefix, hence the 1 taken off. A key without the
        // prefix keeps its whole name.
        if (name.rfind(kKeyPrefix, 0) == 0) name.erase(0, sizeof kKeyPrefix - 1);
        std::shared_ptr<const VTextDomain> catalogue;
        {
            std::lock_guard<std::recursive_mutex> guard(state_.lock);
            // The copied pointer keeps the catalogue alive during the lookup, even if SetCatalogue
            // replaces it meanwhile.
            catalogue = state_.catalogue;
        }
        UTF16String result;
        // A translation that cannot be converted to UTF-16 is passed over like a missing one, and
        // the search goes on below.
        if (const std::string* translated = catalogue ? catalogue->Find(name, english) : nullptr;
            translated != nullptr && StringUtils::VUTF8ToUTF16(*translated, result))
            return result;
        {
            std::lock_guard<std::recursive_mutex> guard(state_.lock);
            auto found = state_.translations.find(name);
            if (found != state_.translations.end()) return found->second;
        }
        StringUtils::VUTF8ToUTF16(english, result);
        return result;
    }
    // The count is only kept for Count to report: reaching 0 destroys nothing, as the state owns
    // this object.
    std::uint32_t AddRef() override { return ++count_; }
    std::uint32_t Release() override { return --count_; }
    std::uint32_t Count() const { return count_; }

private:
    VServicesManager::State& state_;
    std::atomic<std::uint32_t> count_{1};
};

// The state is filled in before the manager is published through gHost, so a block call from
// another thread does not meet a half-built one. A second manager takes the place of the first.
VServicesManager::VServicesManager() : state_(std::make_unique<State>()) {
    state_->hostService.StoreBlock = &StoreBlockEntry;
    state_->hostService.FetchBlock = &FetchBlockEntry;
    state_->errors = std::make_unique<ErrorManagerService>(*state_);
    state_->locString = std::make_unique<LocStringService>(*state_);
    std::lock_guard<std::mutex> guard(gHostLock);
    gHost = this;
}

VServicesManager::~VServicesManager() {
    std::lock_guard<std::mutex> guard(gHostLock);
    // A manager constructed later may have taken the pointer over; it must stay reachable when an
    // older one goes.
    if (gHost == this) gHost = nullptr;
}

// A successful query adds a reference that the caller has to release. For an unknown identifier
// the out pointer is set to null.
VResult VServicesManager::QueryInterface(const GUID& identifier, void** out) {
    if (out == nullptr) return V_E_POINTER;
    if (identifier == IID_IVUnknown) {
        *out = static_cast<IVUnknown*>(this);
        AddRef();
        return V_OK;
    }
    *out = nullptr;
    return V_S_NOINTERFACE;
}

std::uint32_t VServicesManager::AddRef() {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return ++state_->count;
}

// The lock must be given back before the deletion, because the mutex lives in the state that is
// destroyed with the manager. The count is returned from a local for the same reason. Since it
// deletes itself, the manager has to be created with new.
std::uint32_t VServicesManager::Release() {
    std::uint32_t remaining;
    {
        std::lock_guard<std::recursive_mutex> guard(state_->lock);
        remaining = --state_->count;
    }
    if (remaining == 0) delete this;
    return remaining;
}

// Name and selector must both match, and a name marked unavailable is refused before either is
// compared. The pointer handed out is not owned by the caller and lasts no longer than the
// manager.
VResult VServicesManager::AcquireService(const char* name, std::int32_t selector, void** service) {
    if (name == nullptr || service == nullptr) return V_E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    const std::string wanted(name);
    void* found = nullptr;
    if (state_->unavailable.count(wanted) == 0) {
        if (wanted == kMemoryServiceName && selector == kDefaultServiceSelector)
            found = &state_->memoryService;
        else if (wanted == kErrorManagerServiceName && selector == kDefaultServiceSelector)
            found = static_cast<IVErrorManagerService*>(state_->errors.get());
        else if (wanted == kLocStringServiceName && selector == kDefaultServiceSelector)
            found = static_cast<IVLocStringService*>(state_->locString.get());
        else if (wanted == kHostServiceName && selector == kHostServiceSelector)
            found = &state_->hostService;
        else if (wanted == kTransferEventsServiceName && selector == kTransferEventsServiceSelector)
            found = state_->transferEvents;
    }
    *service = nullptr;
    // Also reached for transfer events when no receiver is set, since the null pointer found there
    // looks like no match.
    if (found == nullptr) return V_E_NOSERVICE;
    // The counts' entries are made first: an acquisition that fails leaves the pointer null
    // and the counts as they were.
    int& outstanding = state_->outstanding[wanted];
    int& acquisitions = state_->acquisitions[wanted];
    ++outstanding;
    ++acquisitions;
    *service = found;
    return V_OK;
}

// Counts by name alone: the selector is ignored and the pointer is only tested for null. A name
// that was never acquired changes nothing and still gives V_OK. After two acquisitions and one
// release, Outstanding gives 1 and Acquisitions 2.
VResult VServicesManager::ReleaseService(const char* name, std::int32_t, void** service) {
    if (name == nullptr || service == nullptr) return V_E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    auto held = state_->outstanding.find(name);
    if (*service != nullptr && held != state_->outstanding.end()) --held->second;
    return V_OK;
}

// Affects later acquisitions only; pointers already handed out keep working.
void VServicesManager::SetServiceAvailable(const std::string& name, bool available) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    if (available)
        state_->unavailable.erase(name);
    else
        state_->unavailable.insert(name);
}

// The caller keeps ownership, so the object must live for as long as an acquired pointer to it may
// be used.
void VServicesManager::SetTransferEvents(IVTransferEvents* events) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->transferEvents = events;
}

// Changes the one table that acquisitions hand out, so a holder who got it earlier sees the change
// too. A null entry stands for a function the host does not offer.
void VServicesManager::SetHostEntriesAvailable(bool store, bool fetch) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->hostService.StoreBlock = store ? &StoreBlockEntry : nullptr;
    state_->hostService.FetchBlock = fetch ? &FetchBlockEntry : nullptr;
}

// A block call already under way keeps the old store alive until it ends. With a null store, saves
// do nothing and fetches report size 0.
void VServicesManager::SetBlockStore(std::shared_ptr<VBlockStore> store) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->store = std::move(store);
}

std::shared_ptr<VBlockStore> VServicesManager::BlockStore() const {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->store;
}

// Used only when the catalogue yields no usable translation for the name.
void VServicesManager::SetTranslation(const std::string& name, const UTF16String& text) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->translations[name] = text;
}

void VServicesManager::SetCatalogue(std::shared_ptr<const VTextDomain> texts) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->catalogue = std::move(texts);
}

std::vector<VErrorReport> VServicesManager::Reports() const {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->reports;
}

void VServicesManager::ClearReports() {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->reports.clear();
}

// A report that has already copied the old sink may still call it after this returns, so what that
// sink uses must not be destroyed at once.
void VServicesManager::SetReportSink(std::function<void(const VErrorReport&)> sink) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->sink = std::move(sink);
}

// Looks the name up without adding an entry; one that was never acquired gives 0.
int VServicesManager::Outstanding(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    auto found = state_->outstanding.find(name);
    return found == state_->outstanding.end() ? 0 : found->second;
}

int VServicesManager::Acquisitions(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    auto found = state_->acquisitions.find(name);
    return found == state_->acquisitions.end() ? 0 : found->second;
}

std::uint32_t VServicesManager::ReferenceCount() const {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->count;
}

}  // namespace Marigold::Host
