// The sheet's "Test" button, pressed as the host presses it, against a real server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/integration/TransferFixture.h"
#include "FTP/command/VPropertyIDs.h"

namespace Marigold::Testing {
namespace {

class TestButtonTest : public ConnectionTestFolderTest {
protected:
    // The outcome comes back through result: the call itself is expected to return V_OK for a
    // refused connection too. These checks are EXPECT rather than ASSERT because a fatal assertion
    // can't be used in a function that returns a value.
    std::uint32_t Press() {
        VRef<IVPropertyVault> vault;
        EXPECT_EQ(command.Command().GetPropertyVault(vault.Put()), V_OK);
        VRef<IVProperty> button;
        EXPECT_EQ(vault->GetPropertyByID(kPropTestButton, button.Put()), V_OK);
        std::uint32_t result = 0;
        EXPECT_EQ(static_cast<IVCmdButtonProperty*>(button.Get())->Press(&result), V_OK);
        return result;
    }
};

TEST_F(TestButtonTest, VerifiedAndRefusedConnections) {
    EXPECT_EQ(Press(), kButtonVerified);
    const auto reports = command.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Utf8(reports[0].text), kVerifySuccessText);

    settings.password = u"not the password";
    command.Apply(settings);
    // Drops the report of the first press, so that the count of one below belongs to the refused
    // connection alone.
    command.Services().ClearReports();
    EXPECT_EQ(Press(), kButtonNotVerified);
    ASSERT_EQ(command.Reports().size(), 1u);
    EXPECT_EQ(Utf8(command.Reports()[0].text), kConnectionFailureText);
}

}  // namespace
}  // namespace Marigold::Testing
