// The table of the sheet's properties against what is built from it: the sheet in the
// vault, the handler's pairing, the settings block's layout, and each step of the
// builder failing in turn.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "FTP/cipher/VStoredText.h"
#include "FTP/command/VPropertyContext.h"
#include "FTP/command/VSheetBuilder.h"
#include "FTP/command/VSheetRows.h"
#include "FTP/host/TUQPropertyClasses.h"
#include "support/TestHost.h"

using namespace Marigold;

namespace {

// Written out here once, apart from the table, so that a slip in the table shows.
constexpr std::uint32_t kSheetIdentifiersInOrder[] = {34,   5518, 5500, 5522, 5501, 5502, 5524,
                                                      5503, 5525, 5504, 5526, 5505, 5507, 5506};

// The text is read in two calls: the first, with a null buffer, yields only the length, and the
// second fills a buffer one unit longer, of which just length units go into the result. A property
// without the string interface gives "?", so a wrong class shows as a mismatch and not as a crash.
std::u16string TextOf(IVProperty* property) {
    VRef<IVWStringProperty> text;
    if (property->QueryInterface(IID_IVWStringProperty, reinterpret_cast<void**>(text.Put())) != V_OK) return u"?";
    std::uint32_t length = 0;
    text->GetText(nullptr, &length);
    std::vector<VUnit> buffer(length + 1, 0);
    text->GetText(buffer.data(), &length);
    return std::u16string(buffer.data(), length);
}

// Uses the same two calls as TextOf. The flag has to choose the same getter both times, or the
// buffer would be sized for one text and filled with the other.
std::u16string NameOf(IVProperty* property, bool description) {
    std::uint32_t length = 0;
    description ? property->GetDescription(nullptr, &length) : property->GetName(nullptr, &length);
    std::vector<VUnit> buffer(length + 1, 0);
    description ? property->GetDescription(buffer.data(), &length) : property->GetName(buffer.data(), &length);
    return std::u16string(buffer.data(), length);
}

// A vault that refuses its failAt-th addition (from 0) and hands everything else on.
class RefusingVault final : public IVPropertyVault {
public:
    explicit RefusingVault(IVPropertyVault* inner) : inner_(inner) {}
    int failAt = -1;
    VResult QueryInterface(const GUID& identifier, void** out) override {
        return inner_->QueryInterface(identifier, out);
    }
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    VResult GetPropertyCount(std::uint32_t* count) override { return inner_->GetPropertyCount(count); }
    VResult GetPropertyAt(std::uint32_t index, IVProperty** property) override {
        return inner_->GetPropertyAt(index, property);
    }
    VResult GetPropertyByID(std::uint32_t identifier, IVProperty** property) override {
        return inner_->GetPropertyByID(identifier, property);
    }
    VResult SetPropertyValue(std::uint32_t identifier, const void* bytes, std::uint32_t size) override {
        return inner_->SetPropertyValue(identifier, bytes, size);
    }
    VResult RemoveProperty(std::uint32_t identifier) override { return inner_->RemoveProperty(identifier); }
    VResult Reserved8() override { return inner_->Reserved8(); }
    VResult AddProperty(IVProperty* property) override {
        return calls_++ == failAt ? V_E_EXCEPTION : inner_->AddProperty(property);
    }
    VResult Reserved10() override { return inner_->Reserved10(); }
    VResult Reserved11() override { return inner_->Reserved11(); }
    VResult Reserved12() override { return inner_->Reserved12(); }
    VResult RemoveAllProperties() override { return inner_->RemoveAllProperties(); }

private:
    IVPropertyVault* inner_;
    int calls_ = 0;
};

// A mediator that refuses its failAt-th registration (from 0).
class RefusingMediator final : public IVPropertyMediator {
public:
    explicit RefusingMediator(IVPropertyMediator* inner) : inner_(inner) {}
    int failAt = -1;
    VResult QueryInterface(const GUID& identifier, void** out) override {
        return inner_->QueryInterface(identifier, out);
    }
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    VResult GetRegistrationCount(std::uint32_t* count) override { return inner_->GetRegistrationCount(count); }
    VResult RegisterHandler(std::uint32_t identifier, VPropertyChangeHandler handler, void* context,
                            std::uint32_t* registration) override {
        if (calls_++ == failAt) return V_E_UNSUPPORTED;
        return inner_->RegisterHandler(identifier, handler, context, registration);
    }
    VResult UnregisterHandler(std::uint32_t registration) override { return inner_->UnregisterHandler(registration); }
    VResult AddProperty(IVProperty* property) override { return inner_->AddProperty(property); }
    VResult RemoveProperty(IVProperty* property) override { return inner_->RemoveProperty(property); }
    VResult SetHostPointers(void* first, void* second) override { return inner_->SetHostPointers(first, second); }
    VResult PropertyValueChanged(IVProperty* previous, IVProperty* current) override {
        return inner_->PropertyValueChanged(previous, current);
    }
    VResult GetRegistration(std::uint32_t index, std::uint32_t* identifier, std::uint32_t* registration) override {
        return inner_->GetRegistration(index, identifier, registration);
    }

private:
    IVPropertyMediator* inner_;
    int calls_ = 0;
};

// A builder whose attribute step fails for one identifier.
class RefusingAttributeBuilder final : public VSheetBuilder {
public:
    using VSheetBuilder::VSheetBuilder;
    // No row has identifier 0, so the default lets every attribute through and the class behaves
    // like its base.
    std::uint32_t failFor = 0;

protected:
    // The row is recognised by the identifier the property itself reports, so the builder has to
    // have set that before it gives the attribute.
    VResult GiveAttribute(IVProperty& property, std::uint32_t attribute) override {
        std::uint32_t id = 0;
        property.GetID(&id);
        if (id == failFor) return V_E_NOINTERFACE;
        return VSheetBuilder::GiveAttribute(property, attribute);
    }
};

// The button needs some action to point at; none of these tests presses it.
std::uint32_t NoAction(void*) { return 0; }

class SheetRowsTest : public ::testing::Test {
protected:
    // The memory store goes in before the settings are acquired, so that the settings work on it
    // and not on whatever the services held before.
    void SetUp() override {
        services->SetBlockStore(store);
        services->AcquireService(kLocStringServiceName, kDefaultServiceSelector, reinterpret_cast<void**>(&locString));
        ASSERT_NE(locString, nullptr);
        settings = CVFTPSettings::Acquire(services.Get());
        ASSERT_NE(settings, nullptr);
    }
    // The vault and mediator go while the services they were made with still stand. The settings
    // and the string service are raw pointers, so their references are given back by hand.
    // Resetting is also right after the test of failing steps, which leaves both holders empty.
    void TearDown() override {
        vault.Reset();
        mediator.Reset();
        settings->Release();
        services->ReleaseService(kLocStringServiceName, kDefaultServiceSelector, reinterpret_cast<void**>(&locString));
    }
    // The vault and mediator are parameters so that a test can pass a refusing wrapper, or null
    // for no mediator. The rest points into the fixture, which outlives any builder made in a test
    // body.
    VSheetTargets Targets(IVPropertyVault* intoVault, IVPropertyMediator* intoMediator) {
        VSheetTargets targets;
        targets.vault = intoVault;
        targets.mediator = intoMediator;
        targets.handlerContext = &context;
        targets.registrations = &registrations;
        targets.services = services.Get();
        targets.locString = locString;
        targets.buttonAction = &NoAction;
        return targets;
    }
    // Reads the fixture's own vault, not a wrapper around it, and keeps index order, so the result
    // can be compared with the table row by row.
    std::vector<std::uint32_t> VaultIdentifiers() {
        std::vector<std::uint32_t> ids;
        std::uint32_t count = 0;
        vault->GetPropertyCount(&count);
        for (std::uint32_t i = 0; i < count; ++i) {
            VRef<IVProperty> property;
            vault->GetPropertyAt(i, property.Put());
            std::uint32_t id = 0;
            property->GetID(&id);
            ids.push_back(id);
        }
        return ids;
    }
    // This function returns a value, so it can't use ASSERT, which needs a void function. A failed
    // lookup is recorded with its identifier and the holder comes back as the lookup left it.
    VRef<IVProperty> Property(std::uint32_t id) {
        VRef<IVProperty> property;
        EXPECT_EQ(vault->GetPropertyByID(id, property.Put()), V_OK) << id;
        return property;
    }

    VRef<Host::VServicesManager> services = Testing::NewServices();
    std::shared_ptr<Host::VMemoryBlockStore> store = std::make_shared<Host::VMemoryBlockStore>();
    IVLocStringService* locString = nullptr;
    CVFTPSettings* settings = nullptr;
    VRef<IVPropertyVault> vault = VRef<IVPropertyVault>::Adopt(new CVPropertyVault(services.Get()));
    VRef<IVPropertyMediator> mediator = VRef<IVPropertyMediator>::Adopt(new CVPropertyMediator(services.Get()));
    VPropertyContext context;
    std::vector<std::uint32_t> registrations;
};

TEST_F(SheetRowsTest, TheTableHoldsTheFourteenIdentifiersInVaultOrder) {
    std::vector<std::uint32_t> rows;
    for (const VSheetRow& row : kSheetRows) rows.push_back(row.id);
    EXPECT_EQ(rows,
              std::vector<std::uint32_t>(std::begin(kSheetIdentifiersInOrder), std::end(kSheetIdentifiersInOrder)));
}

TEST_F(SheetRowsTest, TheBuiltSheetIsTheTable) {
    settings->SetPort(990);
    settings->SetRetries(5);
    settings->SetMoveToRecycleBin(1);
    settings->SetServer(u"srv");
    settings->SetUser(u"u");
    VSheetBuilder builder(Targets(vault.Get(), mediator.Get()));
    ASSERT_EQ(builder.Build(settings), V_OK);

    std::vector<std::uint32_t> rowIds, registeredIds;
    for (const VSheetRow& row : kSheetRows) {
        rowIds.push_back(row.id);
        if (row.Registered()) registeredIds.push_back(row.id);
    }
    ASSERT_EQ(VaultIdentifiers(), rowIds);

    for (const VSheetRow& row : kSheetRows) {
        SCOPED_TRACE(row.id);
        VRef<IVProperty> property = Property(row.id);
        std::uint32_t parent = 0, attribute = 0, mark = 0;
        VDataType type = 0;
        property->GetParentID(&parent);
        property->GetDataType(&type);
        property->GetAttribute(&attribute);
        property->GetMark(&mark);
        EXPECT_EQ(parent, row.parent);
        EXPECT_EQ(type, row.dataType);
        EXPECT_EQ(attribute, row.attribute);
        EXPECT_EQ(mark, row.mark);
        EXPECT_EQ(NameOf(property.Get(), false), std::u16string(locString->GetLocalizedString(row.nameKey).c_str()));
        EXPECT_EQ(NameOf(property.Get(), true),
                  std::u16string(locString->GetLocalizedString(row.descriptionKey).c_str()));

        switch (row.rowClass) {
        case VRowClass::Text: {
            const std::u16string value = settings->TextValue(row.field).c_str();
            EXPECT_EQ(TextOf(property.Get()),
                      row.IsHiddenCopy() ? std::u16string(ToStoredText(value.c_str()).c_str()) : value);
            break;
        }
        case VRowClass::Integer: {
            VRef<IVLongProperty> number;
            ASSERT_EQ(property->QueryInterface(IID_IVLongProperty, reinterpret_cast<void**>(number.Put())), V_OK);
            std::int32_t value = 0, byDefault = 0, minimum = 0, maximum = 0;
            number->GetValue(&value);
            number->GetDefault(&byDefault);
            number->GetRange(&minimum, &maximum);
            EXPECT_EQ(value, settings->NumberValue(row.field));
            EXPECT_EQ(byDefault, row.byDefault);
            EXPECT_EQ(minimum, row.minimum);
            EXPECT_EQ(maximum, row.maximum);
            break;
        }
        case VRowClass::Flag: {
            VRef<IVBoolProperty> flag;
            ASSERT_EQ(property->QueryInterface(IID_IVBoolProperty, reinterpret_cast<void**>(flag.Put())), V_OK);
            std::uint8_t value = 0, byDefault = 9;
            flag->GetValue(&value);
            flag->GetDefault(&byDefault);
            EXPECT_EQ(value, settings->NumberValue(row.field));
            EXPECT_EQ(byDefault, row.byDefault);
            break;
        }
        case VRowClass::Group: {
            VPropertyKind kind{};
            property->GetKind(&kind);
            ASSERT_EQ(kind, VPropertyKind::Group);
            auto* group = static_cast<IVGroupProperty*>(property.Get());
            std::uint32_t first = 9, second = 9;
            group->GetGroupValues(&first, &second);
            EXPECT_EQ(first, static_cast<std::uint32_t>(row.byDefault));
            EXPECT_EQ(second, static_cast<std::uint32_t>(row.minimum));
            break;
        }
        case VRowClass::Button:
            break;
        }
    }

    // One registration per row but the groups, in row order.
    std::vector<std::uint32_t> mediated;
    std::uint32_t count = 0;
    mediator->GetRegistrationCount(&count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t id = 0, registration = 0;
        mediator->GetRegistration(i, &id, &registration);
        mediated.push_back(id);
        EXPECT_EQ(registration, registrations.at(i));
    }
    EXPECT_EQ(mediated, registeredIds);
}

TEST_F(SheetRowsTest, PairsAndSettingsFieldsAgreeWithTheBlock) {
    std::set<VSettingsField> named;
    for (const VSheetRow& row : kSheetRows) {
        SCOPED_TRACE(row.id);
        // Rows without a setting are left out, so that the set can be compared with the block's
        // fields at the end.
        if (row.field != VSettingsField::None) named.insert(row.field);
        if (row.rowClass != VRowClass::Text) {
            // Zero stands for no partner, which works because no row has that identifier.
            EXPECT_EQ(row.pair, 0u);
            EXPECT_FALSE(row.IsHiddenCopy());
            continue;
        }
        // A text row has a partner of the same field, one visible and one a hidden copy,
        // each naming the other; a preset keeps the copy, never the visible text.
        const VSheetRow* partner = VFindSheetRow(row.pair);
        // The partner is dereferenced in the checks that follow, so a pair that leads to no row
        // has to end the test here.
        ASSERT_NE(partner, nullptr);
        EXPECT_EQ(partner->pair, row.id);
        EXPECT_EQ(partner->field, row.field);
        // Unequal flags mean that exactly one of the two is the hidden copy, whichever of them the
        // loop is on.
        EXPECT_NE(partner->IsHiddenCopy(), row.IsHiddenCopy());
        EXPECT_EQ(row.inPreset, row.IsHiddenCopy());
        EXPECT_TRUE(CVFTPSettings::IsText(row.field));
    }
    // Every field of the block is a row's, and every row's field is in the block once.
    std::multiset<VSettingsField> inBlock;
    for (const VBlockNumber& number : kFTPSettingsBlockNumbers) {
        inBlock.insert(number.field);
        EXPECT_FALSE(CVFTPSettings::IsText(number.field));
    }
    for (VSettingsField text : kFTPSettingsBlockTexts) inBlock.insert(text);
    EXPECT_EQ(std::set<VSettingsField>(inBlock.begin(), inBlock.end()), named);
    // The sets above hide repeats, so the sizes are compared too. A field listed twice in the
    // block would leave the sets equal but make the multiset one larger.
    EXPECT_EQ(inBlock.size(), named.size());
}

TEST_F(SheetRowsTest, TheHandlerKeepsEachTablePairInStep) {
    // The handlers reach the settings and the partner property through this context, so both have
    // to be in place before any text is changed.
    context.settings = VRef<CVFTPSettings>::Share(settings);
    context.vault = VRef<IVPropertyVault>::Share(vault.Get());
    VSheetBuilder builder(Targets(vault.Get(), mediator.Get()));
    ASSERT_EQ(builder.Build(settings), V_OK);

    for (const VSheetRow& row : kSheetRows) {
        if (row.rowClass != VRowClass::Text) continue;
        SCOPED_TRACE(row.id);
        // Each row writes a text of its own, such as "value of 5524", so a change that lands in
        // another pair, or one left over from an earlier turn, can't pass for the right one. The
        // digits are ASCII, so widening them one by one is enough.
        const std::string digits = std::to_string(row.id);
        const std::u16string clear = u"value of " + std::u16string(digits.begin(), digits.end());
        // A hidden copy is written in stored form, as its readers expect; the visible row takes
        // the clear text.
        const std::u16string written = row.IsHiddenCopy() ? std::u16string(ToStoredText(clear.c_str()).c_str()) : clear;
        VRef<IVProperty> property = Property(row.id);
        VRef<IVWStringProperty> text;
        property->QueryInterface(IID_IVWStringProperty, reinterpret_cast<void**>(text.Put()));
        text->SetText(written.c_str());

        // The three checks are the same whichever side was written. For the hidden copy 5524,
        // visible is the row its pair names, and visible.pair leads back to 5524.
        const VSheetRow& visible = row.IsHiddenCopy() ? *VFindSheetRow(row.pair) : row;
        EXPECT_EQ(std::u16string(settings->TextValue(row.field).c_str()), clear);
        EXPECT_EQ(TextOf(Property(visible.id).Get()), clear);
        EXPECT_EQ(std::u16string(FromStoredText(TextOf(Property(visible.pair).Get()).c_str()).c_str()), clear);
    }
    // The context shares the vault and the settings and is itself a fixture member, so it would
    // otherwise hold them until after TearDown has released the string service.
    context.Reset();
}

TEST_F(SheetRowsTest, EachFailedStepEndsTheBuildWithItsResult) {
    // Rows are added in table order, so a row's position is also the number of additions before
    // it: 5524 is at 6. An unknown identifier gives -1, which the wrappers take as no refusal.
    auto indexOf = [](std::uint32_t id) {
        for (std::size_t i = 0; i < kSheetRowCount; ++i)
            if (kSheetRows[i].id == id) return static_cast<int>(i);
        return -1;
    };
    // Counts only registered rows, since groups make no call to the mediator. Group 34 comes
    // before 5500, so the registration number of 5500 is lower than its table position of 2.
    auto registrationIndexOf = [](std::uint32_t id) {
        int index = 0;
        for (const VSheetRow& row : kSheetRows) {
            if (row.id == id) return index;
            if (row.Registered()) ++index;
        }
        return -1;
    };
    enum class Step { Add, Register, Attribute };
    struct Case {
        const char* what;
        Step step;
        std::uint32_t id;
        VResult expected;
        std::size_t inVault;  // properties the vault holds afterwards
    };
    // A refused addition leaves as many properties as there are rows before it: 5524 at position 6
    // gives 6. Registration and attribute come after the addition, so the failing row itself
    // stays: 5500 at position 2 gives 3, and 5504 at position 9 gives 10. Nothing already added is
    // taken back, and no later row is added.
    const Case cases[] = {
        {"the first group's addition", Step::Add, 34, V_E_EXCEPTION, 0},
        {"a hidden copy's addition", Step::Add, 5524, V_E_EXCEPTION, 6},
        {"the button's addition", Step::Add, 5506, V_E_EXCEPTION, 13},
        {"the server's registration", Step::Register, 5500, V_E_UNSUPPORTED, 3},
        {"the flag's registration", Step::Register, 5507, V_E_UNSUPPORTED, 13},
        {"the button's registration", Step::Register, 5506, V_E_UNSUPPORTED, 14},
        {"the password's attribute", Step::Attribute, 5504, V_E_NOINTERFACE, 10},
        {"the retries' attribute", Step::Attribute, 5505, V_E_NOINTERFACE, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an empty vault and mediator, or the count of properties would include
        // those of the case before.
        vault = VRef<IVPropertyVault>::Adopt(new CVPropertyVault(services.Get()));
        mediator = VRef<IVPropertyMediator>::Adopt(new CVPropertyMediator(services.Get()));
        registrations.clear();
        RefusingVault refusingVault(vault.Get());
        RefusingMediator refusingMediator(mediator.Get());
        if (c.step == Step::Add) refusingVault.failAt = indexOf(c.id);
        if (c.step == Step::Register) refusingMediator.failAt = registrationIndexOf(c.id);
        // This builder serves all the cases; unless failFor is set, only the wrappers can make a
        // step fail.
        RefusingAttributeBuilder builder(Targets(&refusingVault, &refusingMediator));
        if (c.step == Step::Attribute) builder.failFor = c.id;
        // Each kind of step fails with a code of its own, so the result also tells which step
        // ended the build.
        EXPECT_EQ(builder.Build(settings), c.expected);
        EXPECT_EQ(VaultIdentifiers().size(), c.inVault);
        // The properties go before the wrappers they were attached to.
        vault->RemoveAllProperties();
        mediator.Reset();
        vault.Reset();
    }
}

TEST_F(SheetRowsTest, WithoutAMediatorNothingIsRegisteredAndTheSheetIsWhole) {
    VSheetBuilder builder(Targets(vault.Get(), nullptr));
    // Both the mediator and the settings are null here, and the build still has to succeed with
    // all fourteen rows.
    EXPECT_EQ(builder.Build(nullptr), V_OK);
    EXPECT_EQ(VaultIdentifiers().size(), kSheetRowCount);
    EXPECT_TRUE(registrations.empty());
}

}  // namespace
