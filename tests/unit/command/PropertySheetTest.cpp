// The command's property sheet and its change handler, through the reference host's
// vault and mediator.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FTP/cipher/VStoredText.h"
#include "FTP/command/CVFTP.h"
#include "FTP/command/VPropertyChange.h"
#include "FTP/command/VPropertyIDs.h"
#include "FTP/host/StringUtils.h"
#include "FTP/host/TUQPropertyClasses.h"
#include "support/TestHost.h"
#include "support/CipherTestSupport.h"

using namespace Marigold;

namespace {

// A command whose test outcome the test decides, with its mediator in reach.
class ProbeCommand final : public CVFTP {
public:
    using CVFTP::CVFTP;
    // The object must come from new, as it does in MakeCommand, since it deletes itself here.
    void Destroy() override { delete this; }
    VResult Execute() override { return V_OK; }
    // Counts the runs and answers with the outcome set by the test, so a press of the button can
    // be followed without a network.
    bool TestConnection() override {
        ++tests;
        return verified;
    }
    IVPropertyMediator* Mediator() { return mediator_.Get(); }
    VPropertyContext& Context() { return propertyContext_; }
    bool verified = false;
    int tests = 0;
};

std::u16string TextOf(IVProperty* property) {
    VRef<IVWStringProperty> text;
    EXPECT_EQ(property->QueryInterface(IID_IVWStringProperty, reinterpret_cast<void**>(text.Put())), V_OK);
    std::uint32_t length = 0;
    // The first call, without a buffer, only asks for the length; the second fills a buffer with
    // one unit more for the closing zero. The result is built from the length, so that zero is not
    // part of it.
    text->GetText(nullptr, &length);
    std::vector<VUnit> buffer(length + 1, 0);
    text->GetText(buffer.data(), &length);
    return std::u16string(buffer.data(), length);
}

std::u16string NameOf(IVProperty* property, bool description = false) {
    std::uint32_t length = 0;
    // The same two steps as in TextOf, and both calls must ask for the same text, or the buffer
    // would have the wrong size.
    description ? property->GetDescription(nullptr, &length) : property->GetName(nullptr, &length);
    std::vector<VUnit> buffer(length + 1, 0);
    description ? property->GetDescription(buffer.data(), &length) : property->GetName(buffer.data(), &length);
    return std::u16string(buffer.data(), length);
}

// Copied into a standard string so that it compares directly with what TextOf returns.
std::u16string Stored(const char16_t* clear) { return ToStoredText(clear).c_str(); }

class PropertySheetTest : public ::testing::Test {
protected:
    void SetUp() override { services->SetBlockStore(store); }
    // Ends the test's hold on the command while the services, the store and the test's vault
    // reference are still there.
    void TearDown() override { command.Reset(); }

    // The sheet takes its values from the settings as they are now, so settings meant to show in
    // it must be in place before this call. A failed ASSERT in here leaves only this helper, not
    // the test that called it.
    void MakeCommand() {
        VResult status = V_OK;
        command = VRef<ProbeCommand>::Adopt(new ProbeCommand(services.Get(), status));
        ASSERT_EQ(status, V_OK);
        ASSERT_EQ(command->GetPropertyVault(vault.Put()), V_OK);
    }
    VRef<IVProperty> Property(std::uint32_t identifier) {
        VRef<IVProperty> property;
        EXPECT_EQ(vault->GetPropertyByID(identifier, property.Put()), V_OK) << identifier;
        return property;
    }
    // Sets the text on the property in the vault, as a host would, so the mediator and the change
    // handler run as well. The identifier must be that of a text property, since the queried
    // interface is used unchecked.
    void SetText(std::uint32_t identifier, const char16_t* text) {
        VRef<IVProperty> property = Property(identifier);
        VRef<IVWStringProperty> asText;
        property->QueryInterface(IID_IVWStringProperty, reinterpret_cast<void**>(asText.Put()));
        asText->SetText(text);
    }
    // The record the command itself works with, so a test sees what the handler stored and can
    // also change it without going through the sheet.
    CVFTPSettings& Settings() { return *command->Context().settings.Get(); }

    VRef<Host::VServicesManager> services = Testing::NewServices();
    std::shared_ptr<Host::VMemoryBlockStore> store = std::make_shared<Host::VMemoryBlockStore>();
    VRef<ProbeCommand> command;
    VRef<IVPropertyVault> vault;
};

TEST_F(PropertySheetTest, SheetHoldsFourteenPropertiesInOrder) {
    {
        CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
        settings->SetPort(990);
        settings->SetRetries(5);
        settings->SetServer(u"ftp.example.com");
        settings->SetPassword(u"pw");
        MakeCommand();
        settings->Release();
    }
    struct Row {
        std::uint32_t id, parent;
        VPropertyKind kind;
        VDataType type;
        const char16_t* name;
        const char16_t* description;
        std::uint32_t attribute, mark;
    };
    const char16_t* serverDesc = u"Name of the remote server.";
    const char16_t* dirDesc = u"Directory on the remote ftp server where the file(s) should be uploaded.";
    const char16_t* userDesc = u"Username to use for the remote server.";
    const char16_t* passDesc = u"Password to use for the remote server.";
    const std::vector<Row> rows = {
        {34, 0, VPropertyKind::Group, 0, u"Basic Parameters", u"Settings for basic users.", 0, 0},
        {5518, 34, VPropertyKind::Group, 0, u"FTP", u"Uploads a file/folder to a remote server using FTP.", 0, 0},
        {5500, 5518, VPropertyKind::Text, 0, u"Server Name", serverDesc, 16, 0},
        {5522, 5518, VPropertyKind::Text, 0, u"Server Name", serverDesc, 0, 4},
        {5501, 5518, VPropertyKind::Integer, 3, u"Port", u"FTP Port of the remote server.", 0, 0},
        {5502, 5518, VPropertyKind::Text, 0, u"Remote Directory", dirDesc, 16, 0},
        {5524, 5518, VPropertyKind::Text, 0, u"Remote Directory", dirDesc, 0, 4},
        {5503, 5518, VPropertyKind::Text, 0, u"User Login", userDesc, 16, 0},
        {5525, 5518, VPropertyKind::Text, 0, u"User Login", userDesc, 0, 4},
        {5504, 5518, VPropertyKind::Text, 0, u"Password", passDesc, 24, 0},
        {5526, 5518, VPropertyKind::Text, 0, u"Password", passDesc, 0, 4},
        {5505, 5518, VPropertyKind::Integer, 3, u"Retries", u"Number of retries to make to upload the file(s).", 16, 0},
        {5507, 5518, VPropertyKind::Boolean, 0, u"Send local file to Recycle Bin",
         u"After successful FTP, files will be moved to Recycle Bin.", 0, 0},
        {5506, 5518, VPropertyKind::Button, 24, u"Test",
         u"You can verify the connection by clicking the 'Test' button.", 0, 0},
    };
    std::uint32_t count = 0;
    vault->GetPropertyCount(&count);
    ASSERT_EQ(count, rows.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        VRef<IVProperty> property;
        ASSERT_EQ(vault->GetPropertyAt(i, property.Put()), V_OK);
        const Row& row = rows[i];
        std::uint32_t id = 0, parent = 99, attribute = 99, mark = 99;
        VPropertyKind kind{};
        VDataType type = 0;
        property->GetID(&id);
        property->GetParentID(&parent);
        property->GetKind(&kind);
        property->GetDataType(&type);
        property->GetAttribute(&attribute);
        property->GetMark(&mark);
        EXPECT_EQ(id, row.id) << i;
        EXPECT_EQ(parent, row.parent) << row.id;
        EXPECT_EQ(kind, row.kind) << row.id;
        if (row.type != 0) {
            EXPECT_EQ(type, row.type) << row.id;
        }
        EXPECT_EQ(NameOf(property.Get()), row.name) << row.id;
        EXPECT_EQ(NameOf(property.Get(), true), row.description) << row.id;
        EXPECT_EQ(attribute, row.attribute) << row.id;
        EXPECT_EQ(mark, row.mark) << row.id;
    }

    // Values, defaults and ranges.
    auto integer = [&](std::uint32_t id, std::int32_t value, std::int32_t byDefault, std::int32_t min,
                       std::int32_t max) {
        VRef<IVLongProperty> property;
        ASSERT_EQ(Property(id)->QueryInterface(IID_IVLongProperty, reinterpret_cast<void**>(property.Put())), V_OK);
        std::int32_t got = 0, gotDefault = 0, gotMin = 0, gotMax = 0;
        property->GetValue(&got);
        property->GetDefault(&gotDefault);
        property->GetRange(&gotMin, &gotMax);
        EXPECT_EQ(got, value);
        EXPECT_EQ(gotDefault, byDefault);
        EXPECT_EQ(gotMin, min);
        EXPECT_EQ(gotMax, max);
    };
    integer(kPropPort, 990, 21, 0, 65535);
    integer(kPropRetries, 5, 1, 0, 20);
    EXPECT_EQ(TextOf(Property(kPropServer).Get()), u"ftp.example.com");
    EXPECT_EQ(TextOf(Property(kPropServerCopy).Get()), Stored(u"ftp.example.com"));
    EXPECT_EQ(TextOf(Property(kPropPassword).Get()), u"pw");
    EXPECT_EQ(TextOf(Property(kPropPasswordCopy).Get()), Stored(u"pw"));

    VRef<IVProperty> button = Property(kPropTestButton);
    auto* asButton = static_cast<IVCmdButtonProperty*>(button.Get());
    std::uint32_t length = 0;
    asButton->GetFurtherText(nullptr, &length);
    std::vector<VUnit> further(length + 1, 0);
    asButton->GetFurtherText(further.data(), &length);
    EXPECT_EQ(std::u16string(further.data(), length),
              u"You can verify the connection by clicking the 'Test' button below.");

    // Twelve registrations, in sheet order without the groups, with the values the
    // command keeps.
    const std::vector<std::uint32_t> registered = {5500, 5522, 5501, 5502, 5524, 5503,
                                                   5525, 5504, 5526, 5505, 5507, 5506};
    std::uint32_t registrations = 0;
    command->Mediator()->GetRegistrationCount(&registrations);
    ASSERT_EQ(registrations, registered.size());
    ASSERT_EQ(command->Registrations().size(), registered.size());
    for (std::uint32_t i = 0; i < registrations; ++i) {
        std::uint32_t id = 0, value = 0;
        command->Mediator()->GetRegistration(i, &id, &value);
        EXPECT_EQ(id, registered[i]);
        EXPECT_EQ(value, command->Registrations()[i]);
    }
}

TEST_F(PropertySheetTest, DefaultSettingsGiveEmptyFieldsAndStoredEmptyCopies) {
    MakeCommand();
    const std::u16string storedEmpty = Encode({0}).c_str();
    EXPECT_EQ(Stored(nullptr), storedEmpty);
    // An empty field still has a copy that is not empty: it holds the stored form of the empty
    // text, so a restored copy can say that the field was empty.
    for (std::uint32_t visible : {kPropServer, kPropRemoteDirectory, kPropUser, kPropPassword}) {
        EXPECT_EQ(TextOf(Property(visible).Get()), u"") << visible;
        EXPECT_EQ(TextOf(Property(visible + kHiddenCopyOffset).Get()), storedEmpty) << visible;
    }
    // Starts at 7, so the check for 0 passes only if GetValue writes the flag.
    std::uint8_t flag = 7;
    VRef<IVBoolProperty> recycle;
    Property(kPropMoveToRecycleBin)->QueryInterface(IID_IVBoolProperty, reinterpret_cast<void**>(recycle.Put()));
    recycle->GetValue(&flag);
    EXPECT_EQ(flag, 0);
}

// Values the host sets through the vault reach the settings through the mediator and the
// change handler.
TEST_F(PropertySheetTest, EditsReachTheSettingsAndTheCopies) {
    MakeCommand();
    SetText(kPropServer, u"ftp.example.com");
    EXPECT_EQ(std::u16string(Settings().Server().c_str()), u"ftp.example.com");
    EXPECT_EQ(TextOf(Property(kPropServerCopy).Get()), Stored(u"ftp.example.com"));

    // The same name again is an unchanged value: nothing is stored.
    Settings().SetServer(u"changed behind the sheet's back");
    SetText(kPropServer, u"ftp.example.com");
    EXPECT_EQ(std::u16string(Settings().Server().c_str()), u"changed behind the sheet's back");

    SetText(kPropPassword, u"pw");
    EXPECT_EQ(std::u16string(Settings().Password().c_str()), u"pw");
    // Clearing a field is a real change and must reach both sides: the setting becomes empty and
    // the copy becomes the stored empty text, not an empty string.
    SetText(kPropPassword, u"");
    EXPECT_EQ(std::u16string(Settings().Password().c_str()), u"");
    EXPECT_EQ(TextOf(Property(kPropPasswordCopy).Get()), Stored(u""));

    const std::int32_t port = 990;
    // The size goes with the value and must match the property's type: four bytes for an integer,
    // one for the boolean below.
    ASSERT_EQ(vault->SetPropertyValue(kPropPort, &port, sizeof port), V_OK);
    std::int32_t stored = 0;
    Settings().GetPort(&stored);
    EXPECT_EQ(stored, 990);
    const std::int32_t retries = 3;
    vault->SetPropertyValue(kPropRetries, &retries, sizeof retries);
    Settings().GetRetries(&stored);
    EXPECT_EQ(stored, 3);
    const std::uint8_t on = 1;
    vault->SetPropertyValue(kPropMoveToRecycleBin, &on, 1);
    std::uint8_t flag = 0;
    Settings().GetMoveToRecycleBin(&flag);
    EXPECT_EQ(flag, 1);
}

TEST_F(PropertySheetTest, RestoredCopiesComeBackDeciphered) {
    MakeCommand();
    struct Case {
        const char* what;
        std::u16string copyText;
        std::u16string expected;
    };
    // Only the first text can be deciphered. The others must empty the field rather than leave the
    // old value or show the raw text.
    const std::vector<Case> cases = {
        {"stored text of a name", Stored(u"incoming/video"), u"incoming/video"},
        {"empty text", u"", u""},
        {"not a stored text", u"bm90IGEgY2lwaGVy", u""},
        {"not even base64", u"%%%", u""},
    };
    for (const Case& c : cases) {
        // Fills the field anew for each case, so the rows that expect an empty text prove that it
        // was cleared and not merely never set.
        SetText(kPropRemoteDirectory, u"before");
        // Only the copy is written; the handler has to carry the deciphered text to the visible
        // property and to the settings.
        SetText(kPropRemoteDirectoryCopy, c.copyText.c_str());
        EXPECT_EQ(TextOf(Property(kPropRemoteDirectory).Get()), c.expected) << c.what;
        EXPECT_EQ(std::u16string(Settings().RemoteDirectory().c_str()), c.expected) << c.what;
    }
}

TEST_F(PropertySheetTest, HandlerRefusesMismatchesAndIgnoresWhatItShould) {
    MakeCommand();
    VRef<IVProperty> server = Property(kPropServer);
    VRef<IVProperty> port = Property(kPropPort);
    void* context = &command->Context();
    SetText(kPropServer, u"kept");

    // The earlier and the later state must belong to one property; here the identifiers are 5500
    // and 5501.
    EXPECT_EQ(OnPropertyChanged(server.Get(), port.Get(), nullptr, context, 0), V_E_UNSUPPORTED);
    // Reason 1 is ignored whatever the properties hold.
    EXPECT_EQ(OnPropertyChanged(server.Get(), port.Get(), nullptr, context, 1), V_OK);
    // Without an earlier state there is nothing to compare, and the call succeeds without storing
    // anything.
    EXPECT_EQ(OnPropertyChanged(nullptr, port.Get(), nullptr, context, 0), V_OK);

    // A property with the port's identifier but no integer value.
    auto* fakeBefore = new CVWStringProperty(u"n", u"d", kPropFTPGroup, kPropPort, u"", u"1", nullptr, nullptr);
    // The texts "1" and "2" differ, so the pair cannot be passed over as unchanged; the missing
    // integer interface is what makes the call fail.
    auto* fakeNow = new CVWStringProperty(u"n", u"d", kPropFTPGroup, kPropPort, u"", u"2", nullptr, nullptr);
    EXPECT_EQ(OnPropertyChanged(fakeBefore, fakeNow, nullptr, context, 0), V_E_NOINTERFACE);
    VPropertyContext empty;
    // The same pair gave V_E_NOINTERFACE a moment ago, so the empty context is noticed before the
    // value is asked for.
    EXPECT_EQ(OnPropertyChanged(fakeBefore, fakeNow, nullptr, &empty, 0), V_E_POINTER);
    // The two were made with new and never put into a vault, so the test has to release them
    // itself.
    fakeBefore->Release();
    fakeNow->Release();

    // The button stores nothing.
    VRef<IVProperty> button = Property(kPropTestButton);
    EXPECT_EQ(OnPropertyChanged(button.Get(), button.Get(), nullptr, context, 0), V_OK);
    EXPECT_EQ(std::u16string(Settings().Server().c_str()), u"kept");
    std::int32_t stored = 0;
    Settings().GetPort(&stored);
    // Still the default: none of the calls above, refused or ignored, changed the port.
    EXPECT_EQ(stored, 21);
}

// The handler tells the notifier about the pair member it set, with that property's
// change object and the value 1.
TEST_F(PropertySheetTest, HandlerReportsThePairedPropertyToTheNotifier) {
    MakeCommand();
    // Keeps the identifier and value of each report in order. It lives on the stack, so it must
    // outlast the handler call that is given its address.
    struct Recorder final : IVPropertyNotifier {
        VResult Reserved0() override { return V_OK; }
        VResult Reserved1() override { return V_OK; }
        VResult PropertyChanged(IVProperty* property, IVUnknown* context, std::uint32_t value) override {
            std::uint32_t id = 0;
            property->GetID(&id);
            calls.push_back({id, value});
            EXPECT_NE(context, nullptr);
            return V_OK;
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
    } recorder;
    // Neither object is in the vault: the handler is called directly, as if the user field had
    // gone from empty to "me". It uses the identifier to find the partner in the command's own
    // sheet.
    auto* before = new CVWStringProperty(u"n", u"d", kPropFTPGroup, kPropUser, u"", u"", nullptr, nullptr);
    auto* now = new CVWStringProperty(u"n", u"d", kPropFTPGroup, kPropUser, u"", u"me", nullptr, nullptr);
    EXPECT_EQ(OnPropertyChanged(before, now, &recorder, &command->Context(), 0), V_OK);
    // One report only, for the partner; the property that was passed in is not reported back. The
    // check is fatal because the next line reads calls[0].
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0], std::make_pair(kPropUserCopy, 1u));
    // The copy in the vault has really been changed, not only announced.
    EXPECT_EQ(TextOf(Property(kPropUserCopy).Get()), Stored(u"me"));
    before->Release();
    now->Release();
}

// What a host keeps with a preset is the copies: a second command with fresh settings that
// receives only those has the first one's fields and settings, the password included.
TEST_F(PropertySheetTest, PresetRoundTripThroughTheCopies) {
    MakeCommand();
    SetText(kPropServer, u"ftp.example.com");
    SetText(kPropRemoteDirectory, u"up/2024");
    SetText(kPropUser, u"uploader");
    SetText(kPropPassword, u"P@ss w0rd!");
    std::map<std::uint32_t, std::u16string> preset;
    for (std::uint32_t copy : {kPropServerCopy, kPropRemoteDirectoryCopy, kPropUserCopy, kPropPasswordCopy})
        preset[copy] = TextOf(Property(copy).Get());
    vault.Reset();
    command.Reset();

    services = Testing::NewServices();  // an empty store: the next record has the defaults
    MakeCommand();
    EXPECT_EQ(std::u16string(Settings().Server().c_str()), u"");
    for (const auto& [copy, text] : preset) SetText(copy, text.c_str());
    EXPECT_EQ(TextOf(Property(kPropServer).Get()), u"ftp.example.com");
    EXPECT_EQ(TextOf(Property(kPropRemoteDirectory).Get()), u"up/2024");
    EXPECT_EQ(TextOf(Property(kPropUser).Get()), u"uploader");
    EXPECT_EQ(TextOf(Property(kPropPassword).Get()), u"P@ss w0rd!");
    EXPECT_EQ(std::u16string(Settings().Password().c_str()), u"P@ss w0rd!");
    EXPECT_EQ(std::u16string(Settings().User().c_str()), u"uploader");
}

// A text the crypto provider cannot encipher has no copy: the empty text, never the stored
// empty text, which would stand for an empty field in a preset. A field that is empty
// needs no provider and keeps its stored copy.
TEST_F(PropertySheetTest, CopiesOfTextsThatCannotBeEncipheredAreEmpty) {
    {
        CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
        settings->SetPassword(u"secret");
        Testing::StdoutOf([&] { settings->Release(); });
    }
    Testing::FailingProvider provider;
    Testing::FailingProvider::Fail(Testing::FailingProvider::kCrypt, 5);
    Testing::StdoutOf([&] { MakeCommand(); });
    EXPECT_EQ(TextOf(Property(kPropPasswordCopy).Get()), u"") << "built from the settings";
    EXPECT_EQ(TextOf(Property(kPropUserCopy).Get()), Stored(u""));

    Testing::StdoutOf([&] { SetText(kPropUser, u"uploader"); });
    EXPECT_EQ(TextOf(Property(kPropUserCopy).Get()), u"") << "an edit";
    EXPECT_EQ(std::u16string(Settings().User().c_str()), u"uploader");

    Testing::FailingProvider::Reset();
    SetText(kPropUser, u"other");
    EXPECT_EQ(TextOf(Property(kPropUserCopy).Get()), Stored(u"other"));
}

TEST_F(PropertySheetTest, ButtonRunsTheConnectionTest) {
    MakeCommand();
    VRef<IVProperty> button = Property(kPropTestButton);
    auto* asButton = static_cast<IVCmdButtonProperty*>(button.Get());
    std::uint32_t result = 0;
    command->verified = true;
    // The press itself succeeds whatever the test's outcome; the outcome comes back in result,
    // 0x118 when verified and 0x128 when not.
    ASSERT_EQ(asButton->Press(&result), V_OK);
    EXPECT_EQ(result, 0x118u);
    command->verified = false;
    asButton->Press(&result);
    EXPECT_EQ(result, 0x128u);
    // One run for each press, so neither answer was remembered from an earlier one.
    EXPECT_EQ(command->tests, 2);
    // Called directly without a command, the action answers with a code of its own instead of
    // using the null pointer.
    EXPECT_EQ(TestButtonAction(nullptr), 0x20u);
}

// A host may keep the Test button, or a copy of it, after the command has gone: pressing
// it then runs nothing (under the address sanitizer a use of the gone command would end
// the run).
TEST_F(PropertySheetTest, ButtonKeptAfterTheCommandHasGoneRunsNothing) {
    MakeCommand();
    VRef<IVProperty> kept = Property(kPropTestButton);
    VRef<IVProperty> copy;
    // The copy is not in the vault, so emptying the vault later does not reach it. That is why the
    // two buttons answer differently at the end.
    ASSERT_EQ(kept->Clone(copy.Put()), V_OK);
    std::uint32_t result = 0;
    command->verified = true;
    ASSERT_EQ(static_cast<IVCmdButtonProperty*>(copy.Get())->Press(&result), V_OK);
    EXPECT_EQ(result, kButtonVerified) << "a copy runs the test while the command lives";
    EXPECT_EQ(command->tests, 1);

    vault.Reset();
    command.Reset();
    // Neither 0 nor one of the button codes, so the 0 expected below must have been written by
    // Press.
    result = 7;
    ASSERT_EQ(static_cast<IVCmdButtonProperty*>(kept.Get())->Press(&result), V_OK);
    EXPECT_EQ(result, 0u) << "the button's action was set to none";
    // The copy still has its action, which therefore has to find out for itself that the command
    // is gone.
    ASSERT_EQ(static_cast<IVCmdButtonProperty*>(copy.Get())->Press(&result), V_OK);
    EXPECT_EQ(result, kButtonNoCommand) << "the copy's action finds no command";
}

// The release that ends a command empties its vault: a property the host still holds is
// detached and held by the host alone.
TEST_F(PropertySheetTest, ReleasingTheCommandReleasesItsProperties) {
    MakeCommand();
    // From here on this is the reference whose count is examined; the vault and the command have
    // to give up theirs.
    VRef<IVProperty> kept = Property(kPropServer);
    vault.Reset();
    command.Reset();
    // AddRef returns the new count: the test's own reference and this one make 2. A vault or
    // mediator that still held the property would make it 3.
    EXPECT_EQ(kept->AddRef(), 2u);
    EXPECT_EQ(kept->Release(), 1u);
    // Detached: a change reaches no handler and no settings.
    VRef<IVWStringProperty> text;
    // Queried only after the counting, because this interface pointer holds a reference of its
    // own.
    kept->QueryInterface(IID_IVWStringProperty, reinterpret_cast<void**>(text.Put()));
    // Setting a text on a detached property still succeeds; only the way to the handler is gone.
    EXPECT_EQ(text->SetText(u"after"), V_OK);
    text.Reset();
    EXPECT_EQ(services->Outstanding(kHostServiceName), 0) << "the settings record was destroyed";
    EXPECT_EQ(store->StoreCount(), 0u) << "a detached property's change reaches no settings, so none are saved";
}

}  // namespace
