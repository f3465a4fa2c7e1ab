// The mediator's call protocol: registrations, reason 0 on a set, delivery of notifier
// reports with reason 1, re-entrant chains, the depth limit, and no lock held while
// handlers run.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/PropertyTestSupport.h"

namespace Marigold::Testing {
namespace {

// Reads four bytes through the general interface, with size going in as the room available. A null
// property gives -999, which keeps it apart in the log from the values the tests use.
std::int32_t IntegerOf(IVProperty* property) {
    if (property == nullptr) return -999;
    std::int32_t value = 0;
    std::uint32_t size = sizeof value;
    property->GetValueBytes(&value, &size);
    return value;
}

struct Call {
    std::string handler;
    std::uint32_t reason;
    std::int32_t previous;
    std::int32_t current;
    // Lets a whole log be compared with an expected vector in one step, order and number of calls
    // included.
    bool operator==(const Call&) const = default;
};

// GoogleTest finds this function by its name and the argument's namespace, and uses it to print
// the logs when a comparison fails.
void PrintTo(const Call& c, std::ostream* os) {
    *os << "{" << c.handler << " reason " << c.reason << ": " << c.previous << " -> " << c.current << "}";
}

// One registration's context: it logs every call, checks what the mediator must always
// give, and then does what the test wants of it.
struct Probe {
    std::string name;
    // The probes of a test share one log, so the order between different handlers can be checked
    // too.
    std::vector<Call>* log;
    // May be empty; the handler then only logs and answers V_OK.
    std::function<VResult(IVProperty* previous, IVProperty* current, IVPropertyNotifier*, std::uint32_t reason)> act;
};

// The one function registered for all probes; the context tells them apart.
VResult ProbeHandler(IVProperty* previous, IVProperty* current, IVPropertyNotifier* notifier, void* context,
                     std::uint32_t reason) {
    auto* probe = static_cast<Probe*>(context);
    // Logged before act runs, so calls that act causes stand after this one, and the values are
    // those at entry even if act then sets a property.
    probe->log->push_back({probe->name, reason, IntegerOf(previous), IntegerOf(current)});
    EXPECT_NE(notifier, nullptr);
    EXPECT_NE(previous, current) << "previous is a copy, not the property";
    return probe->act ? probe->act(previous, current, notifier, reason) : V_OK;
}

class PropertyMediatorTest : public PropertyLibraryTest {
protected:
    void SetUp() override {
        PropertyLibraryTest::SetUp();
        mediator_.reset(new CVPropertyMediator(nullptr));
    }
    // As the command does: every property is detached before the mediator goes.
    void TearDown() override {
        // The vector's own references guarantee that these properties still exist, although the
        // test's local variables are already gone.
        for (const Ref<IVProperty>& p : attached_) p->AttachMediator(nullptr);
        attached_.clear();
        mediator_.reset();
        PropertyLibraryTest::TearDown();
    }

    // The probe is registered by address, so it must live as long as a set or a report can still
    // reach its registration.
    std::uint32_t Register(std::uint32_t identifier, Probe& probe) {
        std::uint32_t registration = 0;
        EXPECT_EQ(mediator_->RegisterHandler(identifier, &ProbeHandler, &probe, &registration), V_OK);
        return registration;
    }
    template <class P>
    P* Attach(P* property) {
        property->AttachMediator(mediator_.get());
        // Ref takes over a reference without counting it, so one has to be added for the vector;
        // otherwise the test's Ref and this one would both release the same reference.
        property->AddRef();
        attached_.emplace_back(property);
        return property;
    }

    Ref<CVPropertyMediator> mediator_;
    std::vector<Call> log_;

private:
    std::vector<Ref<IVProperty>> attached_;
};

TEST_F(PropertyMediatorTest, RegistrationsAreNonZeroIncreasingAndRemovable) {
    // No property is set in this test, so the probe never runs and serves only as a context.
    Probe probe{"p", &log_, {}};
    const std::uint32_t a = Register(5500, probe);
    const std::uint32_t b = Register(5501, probe);
    const std::uint32_t c = Register(5500, probe);
    EXPECT_NE(a, 0u);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);

    // The middle registration is removed, so the listing below also shows whether the gap closes.
    ASSERT_EQ(mediator_->UnregisterHandler(b), V_OK);
    EXPECT_EQ(mediator_->UnregisterHandler(b), V_E_INVALIDARG);
    const std::uint32_t d = Register(5505, probe);
    EXPECT_GT(d, c) << "a removed value is not handed out again";

    std::uint32_t count = 0;
    ASSERT_EQ(mediator_->GetRegistrationCount(&count), V_OK);
    ASSERT_EQ(count, 3u);
    // What remains keeps the order of registration: a, c, d. With b gone, c moves from index 2 to
    // index 1, and two registrations of one identifier stay separate entries.
    const std::pair<std::uint32_t, std::uint32_t> expected[] = {{5500, a}, {5500, c}, {5505, d}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        std::uint32_t identifier = 0, registration = 0;
        ASSERT_EQ(mediator_->GetRegistration(i, &identifier, &registration), V_OK);
        EXPECT_EQ(std::make_pair(identifier, registration), expected[i]) << "index " << i;
    }
    std::uint32_t identifier = 0, registration = 0;
    // With three entries the valid indexes are 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(mediator_->GetRegistration(3, &identifier, &registration), V_E_INVALIDARG);
    EXPECT_EQ(mediator_->RegisterHandler(5500, nullptr, nullptr, &registration), V_E_POINTER);
}

TEST_F(PropertyMediatorTest, EverySetCallsTheIdentifiersHandlersInOrderAndKeepsTheFirstFailure) {
    Probe first{"first", &log_, {}};
    Probe second{"second", &log_, {}};
    Probe elsewhere{"elsewhere", &log_, {}};
    Register(5501, first);
    // Registered between the two others on purpose: it must not be called for 5501, nor disturb
    // the order of first and second.
    Register(5505, elsewhere);
    Register(5501, second);
    auto port = MakeLong(5501, 21);
    Attach(port.get());

    ASSERT_EQ(port->SetValue(990), V_OK);
    ASSERT_EQ(port->SetValue(990), V_OK);  // the same value is a set as well
    const std::int32_t bytes = 7;
    // A set through raw bytes must reach the handlers just as SetValue does.
    ASSERT_EQ(port->SetValueBytes(&bytes, 4), V_OK);
    EXPECT_EQ(log_, (std::vector<Call>{{"first", 0, 21, 990},
                                       {"second", 0, 21, 990},
                                       {"first", 0, 990, 990},
                                       {"second", 0, 990, 990},
                                       {"first", 0, 990, 7},
                                       {"second", 0, 990, 7}}));

    // A refused value is no set: nobody hears of it.
    log_.clear();
    // Two bytes are too few for a four-byte integer, so the value is refused before any handler is
    // called.
    EXPECT_EQ(port->SetValueBytes(&bytes, 2), V_E_INVALIDARG);
    EXPECT_TRUE(log_.empty());

    // The first failure wins, and a failing handler does not stop the next one.
    first.act = [](IVProperty*, IVProperty*, IVPropertyNotifier*, std::uint32_t) { return V_E_UNSUPPORTED; };
    second.act = [](IVProperty* previous, IVProperty*, IVPropertyNotifier*, std::uint32_t) {
        // previous is detached: setting it tells nobody.
        static_cast<IVLongProperty*>(previous)->SetValue(-1);
        return V_E_POINTER;
    };
    log_.clear();
    // first answers V_E_UNSUPPORTED and second V_E_POINTER; the caller gets the earlier one. The
    // log still shows both calls, and no third one from the -1 that second writes into previous.
    EXPECT_EQ(port->SetValue(8), V_E_UNSUPPORTED);
    EXPECT_EQ(log_, (std::vector<Call>{{"first", 0, 7, 8}, {"second", 0, 7, 8}}));
    EXPECT_EQ(ValueOf(port.get()), 8) << "the value stays set whatever the handlers answer";
}

TEST_F(PropertyMediatorTest, NotifierReportsReachTheReportedPropertysHandlersWithReason1) {
    Probe reported{"reported", &log_, {}};
    Probe reporter{"reporter", &log_, {}};
    Probe after{"after", &log_, {}};
    Register(5505, reported);
    Register(5501, reporter);
    Register(5501, after);
    auto port = MakeLong(5501, 1);
    Attach(port.get());

    // The reported property's only reference, besides the report's, is dropped right
    // after reporting: the report keeps it alive until it is delivered.
    reporter.act = [&](IVProperty*, IVProperty*, IVPropertyNotifier* notifier, std::uint32_t) {
        Ref<CVLongProperty> retries = MakeLong(5505, 5);
        IVUnknown* context = nullptr;
        // The context comes with a reference that the caller must give back, which the Release
        // below does once the report has been made.
        retries->GetChangeContext(&context);
        const VResult reportedResult = notifier->PropertyChanged(retries.get(), context, 1);
        context->Release();
        // A report without a property is refused at once and leaves no trace in the log.
        EXPECT_EQ(notifier->PropertyChanged(nullptr, nullptr, 1), V_E_POINTER);
        // This mark shows when the report is delivered. It stands before "reported", so
        // PropertyChanged only takes the report in, and delivery follows once the handler has
        // returned, yet before the set's next handler, "after", is called.
        log_.push_back({"reporter returns", 0, 0, 0});
        return reportedResult;
    };
    ASSERT_EQ(port->SetValue(2), V_OK);
    EXPECT_EQ(log_,
              (std::vector<Call>{
                  {"reporter", 0, 1, 2}, {"reporter returns", 0, 0, 0}, {"reported", 1, 5, 5}, {"after", 0, 1, 2}}));
}

// The module's pair of a visible field and its hidden copy: each handler sets the other
// property when its own value changed, and stops at equal values.
TEST_F(PropertyMediatorTest, AReentrantChainEndsWhenAHandlerStopsSettingValues) {
    auto visible = MakeLong(5500, 0);
    auto copy = MakeLong(5522, 1000);
    Attach(visible.get());
    Attach(copy.get());
    // Builds the action for either side. The offsets are opposite, so a round trip ends where it
    // began: 7 becomes 1007 in the copy and 7 again in the visible field.
    auto mirror = [&](CVLongProperty* other, std::int32_t offset) {
        return [other, offset](IVProperty* previous, IVProperty* current, IVPropertyNotifier* notifier,
                               std::uint32_t reason) -> VResult {
            // There are two ways to stop. A report (reason 1) is never answered with another set,
            // and a set that changed nothing ends the chain.
            if (reason == 1 || IntegerOf(previous) == IntegerOf(current)) return V_OK;
            // The other property's handlers run inside this call, so the chain is nested and this
            // handler goes on only after they have finished.
            const VResult set = other->SetValue(IntegerOf(current) + offset);
            IVUnknown* context = nullptr;
            other->GetChangeContext(&context);
            notifier->PropertyChanged(other, context, 1);
            context->Release();
            return set;
        };
    };
    Probe onVisible{"visible", &log_, mirror(copy.get(), 1000)};
    Probe onCopy{"copy", &log_, mirror(visible.get(), -1000)};
    Register(5500, onVisible);
    Register(5522, onCopy);

    ASSERT_EQ(visible->SetValue(7), V_OK);
    // The last two lines come out in this order because of the nesting. The copy's handler returns
    // first, so its report is delivered while the visible field's handler is still inside
    // SetValue. That handler makes its own report only afterwards.
    EXPECT_EQ(log_, (std::vector<Call>{{"visible", 0, 0, 7},        // the edit
                                       {"copy", 0, 1000, 1007},     // the copy follows
                                       {"visible", 0, 7, 7},        // and sets the field again: equal, stop
                                       {"visible", 1, 7, 7},        // the copy handler's report
                                       {"copy", 1, 1007, 1007}}));  // the field handler's report
    EXPECT_EQ(ValueOf(visible.get()), 7);
    EXPECT_EQ(ValueOf(copy.get()), 1007);
}

TEST_F(PropertyMediatorTest, ADepthLimitStopsAHandlerThatNeverStopsSetting) {
    auto port = MakeLong(5501, 0);
    Attach(port.get());
    int calls = 0;
    // Every call sets the property again from inside the handler, one higher, so each set nests in
    // the one before.
    Probe runaway{"runaway", &log_, [&](IVProperty*, IVProperty* current, IVPropertyNotifier*, std::uint32_t) {
                      ++calls;
                      return port->SetValue(IntegerOf(current) + 1);
                  }};
    const std::uint32_t registration = Register(5501, runaway);

    // With a limit of 3, for example, 1 is stored and call 1 sets 2, call 2 sets 3 and call 3 sets
    // 4. That last set is stored but finds the depth used up, and its error travels back through
    // every handler's return value. The result is 3 calls and the value 4, that is 1 plus the
    // limit.
    EXPECT_EQ(port->SetValue(1), V_E_CHANGE_DEPTH);
    EXPECT_EQ(calls, static_cast<int>(kVMaxChangeDepth));
    EXPECT_EQ(ValueOf(port.get()), 1 + static_cast<std::int32_t>(kVMaxChangeDepth))
        << "the last set is stored; only its handlers are refused";

    // Reports that keep reporting themselves nest the same way.
    ASSERT_EQ(mediator_->UnregisterHandler(registration), V_OK);
    calls = 0;
    Probe echo{"echo", &log_, [&](IVProperty*, IVProperty* current, IVPropertyNotifier* notifier, std::uint32_t) {
                   ++calls;
                   // The report is delivered after the handler returns, so the calls do not sit
                   // inside each other in the handler's own code, yet each delivery counts as one
                   // level deeper.
                   return notifier->PropertyChanged(current, nullptr, 1);
               }};
    Register(5501, echo);
    EXPECT_EQ(port->SetValue(0), V_E_CHANGE_DEPTH);
    EXPECT_EQ(calls, static_cast<int>(kVMaxChangeDepth));

    // The thread's depth is back to nothing: an ordinary set goes through.
    echo.act = {};
    log_.clear();
    EXPECT_EQ(port->SetValue(3), V_OK);
    EXPECT_EQ(log_.size(), 1u);
}

TEST_F(PropertyMediatorTest, HandlersRunWithNoLockOfTheLibraryHeld) {
    Ref<CVPropertyVault> vault(new CVPropertyVault(nullptr));
    auto port = MakeLong(5501, 0);
    auto retries = MakeLong(5505, 0);
    ASSERT_EQ(vault->AddProperty(port.get()), V_OK);
    ASSERT_EQ(mediator_->AddProperty(port.get()), V_OK);
    Attach(port.get());
    std::thread helper;
    bool helperFinishedInTime = false;
    Probe probe{"probe", &log_, [&](IVProperty*, IVProperty*, IVPropertyNotifier*, std::uint32_t reason) {
                    // Only the first set starts a helper. Assigning to a thread that is still
                    // joinable would end the program.
                    if (reason != 0 || helper.joinable()) return V_OK;
                    // Another host thread uses everything this call came through.
                    std::promise<void> done;
                    // The future is taken before the promise moves into the thread.
                    std::future<void> finished = done.get_future();
                    // The thread owns the promise, so it remains valid even if the wait below
                    // gives up and the handler returns first. The rest is captured by reference
                    // and outlives the thread, which the test joins before it ends.
                    helper = std::thread([&, done = std::move(done)]() mutable {
                        std::uint32_t count = 0;
                        mediator_->GetRegistrationCount(&count);
                        IVProperty* found = nullptr;
                        vault->GetPropertyByID(5501, &found);
                        if (found != nullptr) found->Release();
                        ValueOf(port.get());
                        retries->SetValue(1);
                        done.set_value();
                    });
                    // If a lock were held here, the helper would wait for it while this handler
                    // waits for the helper. The time limit turns that deadlock into a failed
                    // expectation: the handler returns, the lock is freed and the helper can
                    // finish.
                    helperFinishedInTime = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                    return V_OK;
                }};
    Register(5501, probe);
    const std::uint8_t bytes[] = {9, 0, 0, 0};
    // The set enters through the vault, so the vault, the property and the mediator all have a
    // call in progress while the handler runs.
    EXPECT_EQ(vault->SetPropertyValue(5501, bytes, 4), V_OK);
    // Must come before the thread object is destroyed, since destroying a joinable thread ends the
    // program.
    helper.join();
    EXPECT_TRUE(helperFinishedInTime) << "a lock was held while the handler ran";
    vault->RemoveAllProperties();
}

TEST_F(PropertyMediatorTest, ListedPropertiesAreHeldOnceUntilRemovedOrTheMediatorGoes) {
    auto port = MakeLong(5501, 0);
    EXPECT_EQ(mediator_->AddProperty(port.get()), V_OK);
    EXPECT_EQ(mediator_->AddProperty(port.get()), V_OK);
    EXPECT_EQ(mediator_->GetListedPropertyCount(), 1u);
    // One reference is the test's and one the mediator's; adding the property a second time
    // succeeded but took no further reference.
    EXPECT_EQ(CountOf(port.get()), 2u);
    EXPECT_EQ(mediator_->RemoveProperty(port.get()), V_OK);
    EXPECT_EQ(mediator_->RemoveProperty(port.get()), V_E_INVALIDARG);
    EXPECT_EQ(CountOf(port.get()), 1u);

    EXPECT_EQ(mediator_->AddProperty(port.get()), V_OK);
    // This time the property is still listed, so the mediator has to give its reference back as it
    // goes.
    mediator_.reset();
    EXPECT_EQ(CountOf(port.get()), 1u);
    mediator_.reset(new CVPropertyMediator(nullptr));  // for TearDown
    EXPECT_EQ(mediator_->PropertyValueChanged(nullptr, nullptr), V_E_POINTER);
}

}  // namespace
}  // namespace Marigold::Testing
