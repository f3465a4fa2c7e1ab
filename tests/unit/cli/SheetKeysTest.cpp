// The command-line host's table of keys held against the sheet the module builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FTP/command/VSheetBuilder.h"
#include "FTP/host/TUQPropertyClasses.h"
#include "Preset.h"
#include "SheetKeys.h"
#include "support/TestHost.h"

using namespace Marigold;
using namespace Marigold::Cli;

namespace {

// Holds the command-line host's key table against a property sheet made by the real builder, so
// that the two cannot drift apart unnoticed. BuiltSheet fills a vault through VSheetBuilder and
// boils each property down to a VSheetFact. VSheetKeyDrift compares such facts with the keys and
// answers with lines of text, none meaning agreement. One test wants no lines, the next adds a
// wrong key and looks for its line, and the last fixes the order of the preset identifiers. This
// function only fills the builder's slot for a button action.
std::uint32_t NoAction(void*) { return 0; }

// What the host reads of each property of a sheet the module's builder made.
std::vector<VSheetFact> BuiltSheet() {
    VRef<Host::VServicesManager> services = Testing::NewServices();
    IVLocStringService* locString = nullptr;
    services->AcquireService(kLocStringServiceName, kDefaultServiceSelector, reinterpret_cast<void**>(&locString));
    VRef<IVPropertyVault> vault = VRef<IVPropertyVault>::Adopt(new CVPropertyVault(services.Get()));
    VSheetTargets targets;
    targets.vault = vault.Get();
    targets.services = services.Get();
    targets.locString = locString;
    targets.buttonAction = &NoAction;
    VSheetBuilder builder(targets);
    EXPECT_EQ(builder.Build(nullptr), V_OK);

    std::vector<VSheetFact> facts;
    std::uint32_t count = 0;
    vault->GetPropertyCount(&count);
    for (std::uint32_t i = 0; i < count; ++i) {
        VRef<IVProperty> property;
        vault->GetPropertyAt(i, property.Put());
        VSheetFact fact;
        property->GetID(&fact.id);
        property->GetKind(&fact.kind);
        property->GetMark(&fact.mark);
        VRef<IVLongProperty> number;
        if (property->QueryInterface(IID_IVLongProperty, reinterpret_cast<void**>(number.Put())) == V_OK && number) {
            std::int32_t minimum = 0, maximum = 0;
            number->GetRange(&minimum, &maximum);
            fact.minimum = minimum;
            fact.maximum = maximum;
        }
        facts.push_back(fact);
    }
    vault->RemoveAllProperties();
    services->ReleaseService(kLocStringServiceName, kDefaultServiceSelector, reinterpret_cast<void**>(&locString));
    return facts;
}

TEST(SheetKeysTest, TheHostsKeysAgreeWithTheModulesSheet) {
    EXPECT_EQ(VSheetKeyDrift(BuiltSheet()), std::vector<std::string>{});
}

TEST(SheetKeysTest, EveryWayTheKeysCanPartFromTheSheetIsSaid) {
    const std::vector<VSheetFact> sheet = BuiltSheet();
    struct Case {
        const char* what;
        VSheetKey key;
        const char* said;  // a piece of the one line expected
    };
    const Case cases[] = {
        {"an identifier the sheet lacks",
         {5523, VKeyType::Text, 0, 0, "copy", "", true},
         "property 5523: the module's sheet has no such"},
        {"a flag taken for an integer", {kRecycleID, VKeyType::Integer, 0, 1, nullptr, nullptr, true}, "another kind"},
        {"another range", {kPortID, VKeyType::Integer, 1, 65535, "port", "", true}, "another range than 1..65535"},
        {"a visible text kept by a preset", {kServerID, VKeyType::Text, 0, 0, nullptr, nullptr, true}, "hidden copy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<VSheetKey> keys(std::begin(kSheetKeys), std::end(kSheetKeys));
        keys.push_back(c.key);
        const std::vector<std::string> drift = VSheetKeyDrift(sheet, keys);
        ASSERT_FALSE(drift.empty());
        EXPECT_TRUE(std::any_of(drift.begin(), drift.end(), [&](const std::string& line) {
            return line.find(c.said) != std::string::npos;
        })) << drift[0];
    }
}

TEST(SheetKeysTest, PresetsKeepTheCopiesAndNumbersInVaultOrder) {
    const std::vector<std::uint32_t> ids(kPresetIDs.begin(), kPresetIDs.end());
    // The visible texts and the button are absent; each text is represented by its copy, such as
    // 5522 for the server name.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{5522, 5501, 5524, 5525, 5526, 5505, 5507}));
}

}  // namespace
