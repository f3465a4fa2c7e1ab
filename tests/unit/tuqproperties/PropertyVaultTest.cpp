// The vault: order, references, lookups and setting a value by identifier.
#include "support/PropertyTestSupport.h"

namespace Marigold::Testing {
namespace {

using PropertyVaultTest = PropertyLibraryTest;

TEST_F(PropertyVaultTest, KeepsTheOrderOfAdditionAndAReferenceOfItsOwn) {
    auto port = MakeLong(5501, 21);
    auto server = MakeText(5500, u"host");
    auto flag = MakeBool(5507, 0);
    // Held by a raw pointer and not a Ref, because the test ends by checking the count that the
    // vault's own last Release returns.
    CVPropertyVault* vault = new CVPropertyVault(nullptr);
    for (IVProperty* p : {static_cast<IVProperty*>(port.get()), static_cast<IVProperty*>(server.get()),
                          static_cast<IVProperty*>(flag.get())})
        ASSERT_EQ(vault->AddProperty(p), V_OK);
    // One reference is the creator's, the other the vault's.
    EXPECT_EQ(CountOf(port.get()), 2u);

    // Same identifier as port but another value. The refusal has to leave its count at 1, so a
    // vault that takes its reference before it looks for duplicates must give it back.
    auto other = MakeLong(5501, 5);
    EXPECT_EQ(vault->AddProperty(other.get()), V_E_INVALIDARG) << "one property per identifier";
    EXPECT_EQ(CountOf(other.get()), 1u);
    EXPECT_EQ(vault->AddProperty(nullptr), V_E_POINTER);

    std::uint32_t count = 0;
    ASSERT_EQ(vault->GetPropertyCount(&count), V_OK);
    ASSERT_EQ(count, 3u);
    // The order of the AddProperty calls, not a sorted one: 5500 is the lowest identifier and yet
    // stands second.
    const std::uint32_t order[] = {5501, 5500, 5507};
    for (std::uint32_t i = 0; i < 3; ++i) {
        IVProperty* at = nullptr;
        ASSERT_EQ(vault->GetPropertyAt(i, &at), V_OK);
        std::uint32_t identifier = 0;
        at->GetID(&identifier);
        EXPECT_EQ(identifier, order[i]);
        EXPECT_EQ(CountOf(at), 3u) << "creator, vault and this lookup";
        // A lookup hands its caller a reference. Without this Release each property would keep a
        // count too many, and the checks for 1 further down would fail.
        at->Release();
    }

    // Starts as a pointer that is not null, so the null seen afterwards must have been written by
    // the failing lookup. Index 3 is the first one past three properties.
    IVProperty* none = reinterpret_cast<IVProperty*>(1);
    EXPECT_EQ(vault->GetPropertyAt(3, &none), V_E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
    none = reinterpret_cast<IVProperty*>(1);
    EXPECT_EQ(vault->GetPropertyByID(5599, &none), V_E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(vault->GetPropertyByID(5500, nullptr), V_E_POINTER);

    ASSERT_EQ(vault->RemoveProperty(5500), V_OK);
    EXPECT_EQ(CountOf(server.get()), 1u);
    EXPECT_EQ(vault->RemoveProperty(5500), V_E_INVALIDARG);
    // Removal closes the gap: 5507 was at index 2 and is found at index 1 once 5500 is gone.
    IVProperty* second = nullptr;
    ASSERT_EQ(vault->GetPropertyAt(1, &second), V_OK);
    EXPECT_EQ(second, static_cast<IVProperty*>(flag.get()));
    second->Release();

    // The vault's last release gives back every reference it still holds.
    EXPECT_EQ(vault->Release(), 0u);
    EXPECT_EQ(CountOf(port.get()), 1u);
    EXPECT_EQ(CountOf(flag.get()), 1u);
}

// Runs as the mediator's handler, with the vault as its context. It returns the result of looking
// up 5522 only when the changed property is 5500; for another property it answers V_E_UNSUPPORTED.
VResult LookUpPairInVault(IVProperty*, IVProperty* current, IVPropertyNotifier*, void* context, std::uint32_t) {
    // A handler may use the vault while the vault's SetPropertyValue is in progress.
    auto* vault = static_cast<IVPropertyVault*>(context);
    IVProperty* pair = nullptr;
    const VResult found = vault->GetPropertyByID(5522, &pair);
    if (found == V_OK) pair->Release();
    std::uint32_t identifier = 0;
    current->GetID(&identifier);
    return identifier == 5500 ? found : V_E_UNSUPPORTED;
}

TEST_F(PropertyVaultTest, SetPropertyValueGoesThroughThePropertyAndItsMediator) {
    Ref<CVPropertyVault> vault(new CVPropertyVault(nullptr));
    Ref<CVPropertyMediator> mediator(new CVPropertyMediator(nullptr));
    auto visible = MakeText(5500, u"old");
    auto copy = MakeText(5522, u"");
    ASSERT_EQ(vault->AddProperty(visible.get()), V_OK);
    ASSERT_EQ(vault->AddProperty(copy.get()), V_OK);
    std::uint32_t registration = 0;
    ASSERT_EQ(mediator->RegisterHandler(5500, &LookUpPairInVault, vault.get(), &registration), V_OK);
    visible->AttachMediator(mediator.get());

    // Three UTF-16 units, low byte first, without a terminator: the size of 6 bytes alone says
    // where the text ends.
    const std::uint8_t bytes[] = {'n', 0, 'e', 0, 'w', 0};
    EXPECT_EQ(vault->SetPropertyValue(5500, bytes, sizeof bytes), V_OK);
    EXPECT_EQ(TextOf(visible.get()), u"new");
    // Three bytes are one and a half units, which cannot be a text.
    EXPECT_EQ(vault->SetPropertyValue(5500, bytes, 3), V_E_INVALIDARG) << "the property's refusal comes back";
    EXPECT_EQ(vault->SetPropertyValue(5599, bytes, sizeof bytes), V_E_INVALIDARG);

    // The handler's context is the vault's bare pointer, so the property is detached before the
    // vault is emptied.
    visible->AttachMediator(nullptr);
    ASSERT_EQ(vault->RemoveAllProperties(), V_OK);
    EXPECT_EQ(CountOf(visible.get()), 1u);
    EXPECT_EQ(CountOf(copy.get()), 1u);
}

}  // namespace
}  // namespace Marigold::Testing
