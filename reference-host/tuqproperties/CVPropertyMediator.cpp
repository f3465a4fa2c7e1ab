// The mediator: calls the change handlers registered for a property's identifier, and
// delivers what they report to their notifier. The rule is written out with the class.
#include <algorithm>
#include <mutex>
#include <vector>

#include "FTP/host/TUQPropertyClasses.h"
#include "VPropertySupport.h"

namespace Marigold {

using PropertyLibrary::Held;

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;

struct VRegistration {
    std::uint32_t identifier;
    VPropertyChangeHandler handler;
    void* context;
    std::uint32_t value;
};

// How many change calls are nested on this thread, over every mediator: it is the
// thread's stack that the limit protects.
thread_local std::uint32_t changeDepth = 0;

class VChangeDepth {
public:
    VChangeDepth() : entered_(changeDepth < kVMaxChangeDepth) {
        if (entered_) ++changeDepth;
    }
    ~VChangeDepth() {
        if (entered_) --changeDepth;
    }
    VChangeDepth(const VChangeDepth&) = delete;
    VChangeDepth& operator=(const VChangeDepth&) = delete;
    bool Entered() const { return entered_; }

private:
    const bool entered_;
};

struct VReport {
    Held<IVProperty> property;
    Held<IVUnknown> context;
    std::uint32_t value;
};

// The notifier of one handler call. It lives on the mediator's stack for that call only;
// the reports keep their property until they are delivered or dropped.
class VChangeNotifier final : public IVPropertyNotifier {
public:
    VChangeNotifier() { PropertyLibrary::NoteCreated(); }
    ~VChangeNotifier() { PropertyLibrary::NoteDestroyed(); }
    VChangeNotifier(const VChangeNotifier&) = delete;
    VChangeNotifier& operator=(const VChangeNotifier&) = delete;

    VResult Reserved0() override { return V_S_NOTIMPL; }
    VResult Reserved1() override { return V_S_NOTIMPL; }

    VResult PropertyChanged(IVProperty* property, IVUnknown* context, std::uint32_t value) override {
        if (property == nullptr) return V_E_POINTER;
        return VGuarded([&] {
            std::lock_guard<std::mutex> guard(lock_);
            reports_.push_back({PropertyLibrary::Share(property), PropertyLibrary::Share(context), value});
            return V_OK;
        });
    }

    std::vector<VReport> TakeReports() {
        std::vector<VReport> taken;
        std::lock_guard<std::mutex> guard(lock_);
        taken.swap(reports_);
        return taken;
    }

private:
    std::mutex lock_;  // a handler may hand the notifier to a helper thread while it runs
    std::vector<VReport> reports_;
};

void KeepFirstFailure(VResult& result, VResult outcome) {
    if (VFailed(outcome) && !VFailed(result)) result = outcome;
}

}  // namespace

struct VMediatorState {
    std::recursive_mutex lock;
    std::uint32_t count = 1;      // the creator's reference
    IVServicesManager* services;  // without a reference: nothing here calls it
    std::vector<VRegistration> registrations;
    std::uint32_t lastRegistration = 0;
    std::vector<IVProperty*> properties;  // each with the mediator's own reference
    void* hostFirst = nullptr;
    void* hostSecond = nullptr;

    // Calls current's handlers with reason, then delivers what each reports. Nested one
    // level deeper than its caller.
    VResult Dispatch(IVProperty* previous, IVProperty* current, std::uint32_t reason) {
        VChangeDepth depth;
        if (!depth.Entered()) return V_E_CHANGE_DEPTH;

        std::uint32_t identifier = 0;
        const VResult read = current->GetID(&identifier);
        if (read != V_OK) return read;

        std::vector<VRegistration> handlers;
        {
            Lock guard(lock);
            for (const VRegistration& registration : registrations)
                if (registration.identifier == identifier) handlers.push_back(registration);
        }

        VResult result = V_OK;
        for (const VRegistration& registration : handlers) {
            VChangeNotifier notifier;
            KeepFirstFailure(result, registration.handler(previous, current, &notifier, registration.context, reason));
            for (VReport& report : notifier.TakeReports()) KeepFirstFailure(result, Deliver(report.property.get()));
        }
        return result;
    }

    // A reported change goes to the reported property's handlers with reason 1 and the
    // property as it is now as "previous".
    VResult Deliver(IVProperty* property) {
        IVProperty* copy = nullptr;
        const VResult cloned = property->Clone(&copy);
        if (cloned != V_OK) return cloned;
        const Held<IVProperty> previous(copy);
        return Dispatch(previous.get(), property, 1);
    }
};

CVPropertyMediator::CVPropertyMediator(IVServicesManager* services) : state_(new VMediatorState) {
    state_->services = services;
    PropertyLibrary::NoteCreated();
}

CVPropertyMediator::~CVPropertyMediator() {
    std::vector<IVProperty*> properties;
    {
        Lock guard(state_->lock);
        properties.swap(state_->properties);
        state_->registrations.clear();
    }
    for (IVProperty* property : properties) property->Release();
    delete state_;
    PropertyLibrary::NoteDestroyed();
}

VResult CVPropertyMediator::QueryInterface(const GUID& identifier, void** out) {
    return PropertyLibrary::AnswerUnknownOnly(*this, identifier, out);
}

std::uint32_t CVPropertyMediator::AddRef() { return PropertyLibrary::TakeReference(*state_); }

std::uint32_t CVPropertyMediator::Release() {
    const std::uint32_t remaining = PropertyLibrary::DropReference(*state_);
    if (remaining == 0) delete this;
    return remaining;
}

VResult CVPropertyMediator::GetRegistrationCount(std::uint32_t* count) {
    if (count == nullptr) return V_E_POINTER;
    Lock guard(state_->lock);
    *count = static_cast<std::uint32_t>(state_->registrations.size());
    return V_OK;
}

VResult CVPropertyMediator::RegisterHandler(std::uint32_t identifier, VPropertyChangeHandler handler, void* context,
                                            std::uint32_t* registration) {
    if (handler == nullptr || registration == nullptr) return V_E_POINTER;
    return VGuarded([&] {
        Lock guard(state_->lock);
        // After 2^32 - 1 registrations a value would repeat; refuse rather than alias.
        if (state_->lastRegistration == UINT32_MAX) return V_E_UNSUPPORTED;
        state_->registrations.push_back({identifier, handler, context, state_->lastRegistration + 1});
        *registration = ++state_->lastRegistration;
        return V_OK;
    });
}

VResult CVPropertyMediator::UnregisterHandler(std::uint32_t registration) {
    Lock guard(state_->lock);
    auto& registrations = state_->registrations;
    const auto found = std::find_if(registrations.begin(), registrations.end(),
                                    [&](const VRegistration& r) { return r.value == registration; });
    if (found == registrations.end()) return V_E_INVALIDARG;
    registrations.erase(found);
    return V_OK;
}

VResult CVPropertyMediator::AddProperty(IVProperty* property) {
    if (property == nullptr) return V_E_POINTER;
    // The reference is taken before the mediator's lock: a property's lock is never taken
    // under it (a property that is being set takes the mediator's under its own).
    Held<IVProperty> held = PropertyLibrary::Share(property);
    return VGuarded([&] {
        Lock guard(state_->lock);
        auto& properties = state_->properties;
        if (std::find(properties.begin(), properties.end(), property) != properties.end()) return V_OK;
        properties.push_back(property);
        held.release();  // now the list's
        return V_OK;
    });
}

VResult CVPropertyMediator::RemoveProperty(IVProperty* property) {
    if (property == nullptr) return V_E_POINTER;
    Held<IVProperty> removed;
    {
        Lock guard(state_->lock);
        auto& properties = state_->properties;
        const auto found = std::find(properties.begin(), properties.end(), property);
        if (found == properties.end()) return V_E_INVALIDARG;
        removed.reset(*found);
        properties.erase(found);
    }
    return V_OK;
}

VResult CVPropertyMediator::SetHostPointers(void* first, void* second) {
    Lock guard(state_->lock);
    state_->hostFirst = first;
    state_->hostSecond = second;
    return V_OK;
}

VResult CVPropertyMediator::PropertyValueChanged(IVProperty* previous, IVProperty* current) {
    if (current == nullptr) return V_E_POINTER;
    // The object stays alive while its handlers run, whatever they release.
    const Held<IVPropertyMediator> self = PropertyLibrary::Share<IVPropertyMediator>(this);
    return VGuarded([&] { return state_->Dispatch(previous, current, 0); });
}

VResult CVPropertyMediator::GetRegistration(std::uint32_t index, std::uint32_t* identifier,
                                            std::uint32_t* registration) {
    if (identifier == nullptr || registration == nullptr) return V_E_POINTER;
    Lock guard(state_->lock);
    if (index >= state_->registrations.size()) return V_E_INVALIDARG;
    *identifier = state_->registrations[index].identifier;
    *registration = state_->registrations[index].value;
    return V_OK;
}

void CVPropertyMediator::GetHostPointers(void** first, void** second) const {
    Lock guard(state_->lock);
    if (first != nullptr) *first = state_->hostFirst;
    if (second != nullptr) *second = state_->hostSecond;
}

std::uint32_t CVPropertyMediator::GetListedPropertyCount() const {
    Lock guard(state_->lock);
    return static_cast<std::uint32_t>(state_->properties.size());
}

bool CVPropertyMediator::IsPropertyListed(const IVProperty* property) const {
    Lock guard(state_->lock);
    const auto& properties = state_->properties;
    return std::find(properties.begin(), properties.end(), property) != properties.end();
}

}  // namespace Marigold
