// The command's property sheet: a group "Basic Parameters", inside it a group "FTP", and
// inside that the settings, a hidden enciphered copy beside each text setting, and the
// "Test" button.
#include "../cipher/VStoredText.h"
#include "../host/StringUtils.h"
#include "../host/TUQPropertyClasses.h"
#include "CVFTP.h"
#include "VPropertyChange.h"
#include "VPropertyIDs.h"

namespace Marigold {

namespace {

#define FTP_KEY(name, text) "$$$/TUQ/Codec/Common/" name "=" text

constexpr char kBasicName[] = FTP_KEY("Gr_Basic_Name", "Basic Parameters");
constexpr char kBasicDesc[] = FTP_KEY("Gr_Basic_Desc", "Settings for basic users.");
constexpr char kFTPName[] = FTP_KEY("PostEncodeCmd_FTP_Name", "FTP");
constexpr char kFTPDesc[] = FTP_KEY("PostEncodeCmd_FTP_Desc", "Uploads a file/folder to a remote server using FTP.");
constexpr char kServerName[] = FTP_KEY("PostEncodeCmd_FTP_Server_Name", "Server Name");
constexpr char kServerDesc[] = FTP_KEY("PostEncodeCmd_FTP_Server_Desc", "Name of the remote server.");
constexpr char kPortName[] = FTP_KEY("PostEncodeCmd_FTP_Port_Name", "Port");
constexpr char kPortDesc[] = FTP_KEY("PostEncodeCmd_FTP_Port_Desc", "FTP Port of the remote server.");
constexpr char kDirectoryName[] = FTP_KEY("PostEncodeCmd_FTP_RemoteDirectory_Name", "Remote Directory");
constexpr char kDirectoryDesc[] = FTP_KEY("PostEncodeCmd_FTP_RemoteDirectory_Desc",
                                          "Directory on the remote ftp server where the file(s) should be uploaded.");
constexpr char kUserName[] = FTP_KEY("PostEncodeCmd_FTP_UserName_Name", "User Login");
constexpr char kUserDesc[] = FTP_KEY("PostEncodeCmd_FTP_UserName_Desc", "Username to use for the remote server.");
constexpr char kPasswordName[] = FTP_KEY("PostEncodeCmd_FTP_Password_Name", "Password");
constexpr char kPasswordDesc[] = FTP_KEY("PostEncodeCmd_FTP_Password_Desc", "Password to use for the remote server.");
constexpr char kRetriesName[] = FTP_KEY("PostEncodeCmd_FTP_Retries_Name", "Retries");
constexpr char kRetriesDesc[] = FTP_KEY("PostEncodeCmd_FTP_Retries_Desc", "Number of retries to make to upload the file(s).");
constexpr char kRecycleName[] = FTP_KEY("PostEncodeCmd_FTP_Delete_Name_Win", "Send local file to Recycle Bin");
constexpr char kRecycleDesc[] = FTP_KEY("PostEncodeCmd_FTP_Delete_Desc_Win",
                                        "After successful FTP, files will be moved to Recycle Bin.");
constexpr char kTestName[] = FTP_KEY("PostEncodeCmd_FTP_Check_Name", "Test");
constexpr char kTestToolTip[] = FTP_KEY("PostEncodeCmd_FTP_Check_ToolTip",
                                        "You can verify the connection by clicking the 'Test' button.");
constexpr char kTestDesc[] = FTP_KEY("PostEncodeCmd_FTP_Check_Desc",
                                     "You can verify the connection by clicking the 'Test' button below.");

#undef FTP_KEY

constexpr std::int32_t kPortMinimum = 0;
constexpr std::int32_t kPortMaximum = 65535;
constexpr std::int32_t kRetriesMinimum = 0;
constexpr std::int32_t kRetriesMaximum = 20;
constexpr std::uint32_t kNoAttribute = 0;

}  // namespace

VResult CVFTP::BuildPropertySheet() {
    IVServicesManager* services = services_.Get();
    const UTF16String empty = StringUtils::VAsciiToUTF16("");
    UTF16String stored;  // the stored text of the copy being built
    VResult buttonResult = V_OK;

    // Steps 6 to 9 of every row: into the vault, registered with the mediator (all but the
    // groups), the attribute where the row has one, and the builder's reference dropped.
    auto place = [&](VRef<IVProperty> property, std::uint32_t identifier, bool registered,
                     std::uint32_t attribute) {
        VResult result = vault_->AddProperty(property.Get());
        if (registered && mediator_) {
            std::uint32_t registration = 0;
            result = mediator_->RegisterHandler(identifier, &OnPropertyChanged, &propertyContext_, &registration);
            registrations_.push_back(registration);
            mediator_->AddProperty(property.Get());
            property->AttachMediator(mediator_.Get());
        }
        if (attribute != kNoAttribute) {
            VRef<IVPropertyAttribute> attributes;
            if (property->QueryInterface(IID_IVPropertyAttribute, reinterpret_cast<void**>(attributes.Put())) == V_OK &&
                attributes)
                attributes->SetAttribute(attribute);
        }
        return result;
    };

    auto group = [&](std::uint32_t identifier, std::uint32_t parent, const char* nameKey, const char* descKey,
                     std::uint32_t first) {
        const UTF16String description = LookUp(descKey);
        const UTF16String name = LookUp(nameKey);
        place(VRef<IVProperty>::Adopt(new CVGroupProperty(name.c_str(), description.c_str(), parent, identifier,
                                                          first, 0, services, nullptr)),
              identifier, false, kNoAttribute);
    };

    auto text = [&](std::uint32_t identifier, const char* nameKey, const char* descKey, const UTF16String& current,
                    std::uint32_t attribute) {
        const UTF16String description = LookUp(descKey);
        const UTF16String name = LookUp(nameKey);
        place(VRef<IVProperty>::Adopt(new CVWStringProperty(name.c_str(), description.c_str(), kPropFTPGroup,
                                                            identifier, empty.c_str(), current.c_str(), services,
                                                            nullptr)),
              identifier, true, attribute);
    };

    // A hidden copy holds the stored text of its setting and carries the mark.
    auto hiddenCopy = [&](std::uint32_t identifier, const char* nameKey, const char* descKey,
                          const UTF16String& current) {
        stored = ToStoredText(current.c_str());
        const UTF16String description = LookUp(descKey);
        const UTF16String name = LookUp(nameKey);
        auto* copy = new CVWStringProperty(name.c_str(), description.c_str(), kPropFTPGroup, identifier,
                                           empty.c_str(), stored.c_str(), services, nullptr);
        VRef<IVProperty> property = VRef<IVProperty>::Adopt(copy);
        copy->SetMark(kMarkHiddenCopy);
        place(std::move(property), identifier, true, kNoAttribute);
    };

    auto integer = [&](std::uint32_t identifier, const char* nameKey, const char* descKey, std::int32_t byDefault,
                       std::int32_t current, std::int32_t minimum, std::int32_t maximum, std::uint32_t attribute) {
        const UTF16String description = LookUp(descKey);
        const UTF16String name = LookUp(nameKey);
        place(VRef<IVProperty>::Adopt(new CVLongProperty(name.c_str(), description.c_str(), kPropFTPGroup, identifier,
                                                         kVDataTypeInt32, byDefault, current, minimum, maximum,
                                                         services, nullptr)),
              identifier, true, attribute);
    };

    // A command whose settings record could not be had (no memory for it) shows the
    // defaults; its edits then have nowhere to go and are refused by the handler.
    std::int32_t port = kDefaultFTPPort;
    std::int32_t retries = kDefaultFTPRetries;
    std::uint8_t moveToRecycleBin = 0;
    UTF16String server, directory, user, password;
    if (CVFTPSettings* settings = settings_.Get()) {
        settings->GetPort(&port);
        settings->GetRetries(&retries);
        settings->GetMoveToRecycleBin(&moveToRecycleBin);
        server = settings->Server();
        directory = settings->RemoteDirectory();
        user = settings->User();
        password = settings->Password();
    }

    group(kPropBasicGroup, 0, kBasicName, kBasicDesc, 0);
    group(kPropFTPGroup, kPropBasicGroup, kFTPName, kFTPDesc, 2);
    text(kPropServer, kServerName, kServerDesc, server, kAttributeVisible);
    hiddenCopy(kPropServerCopy, kServerName, kServerDesc, server);
    integer(kPropPort, kPortName, kPortDesc, kDefaultFTPPort, port, kPortMinimum, kPortMaximum, kNoAttribute);
    text(kPropRemoteDirectory, kDirectoryName, kDirectoryDesc, directory, kAttributeVisible);
    hiddenCopy(kPropRemoteDirectoryCopy, kDirectoryName, kDirectoryDesc, directory);
    text(kPropUser, kUserName, kUserDesc, user, kAttributeVisible);
    hiddenCopy(kPropUserCopy, kUserName, kUserDesc, user);
    text(kPropPassword, kPasswordName, kPasswordDesc, password, kAttributePassword);
    hiddenCopy(kPropPasswordCopy, kPasswordName, kPasswordDesc, password);
    integer(kPropRetries, kRetriesName, kRetriesDesc, kDefaultFTPRetries, retries, kRetriesMinimum, kRetriesMaximum,
            kAttributeVisible);
    {
        const UTF16String description = LookUp(kRecycleDesc);
        const UTF16String name = LookUp(kRecycleName);
        place(VRef<IVProperty>::Adopt(new CVBoolProperty(name.c_str(), description.c_str(), kPropFTPGroup,
                                                         kPropMoveToRecycleBin, 0, moveToRecycleBin, services,
                                                         nullptr)),
              kPropMoveToRecycleBin, true, kNoAttribute);
    }
    {
        // The button comes last although its identifier lies between retries and the flag.
        const UTF16String description = LookUp(kTestToolTip);
        const UTF16String name = LookUp(kTestName);
        auto* button = new CVCmdButtonProperty(name.c_str(), description.c_str(), kPropFTPGroup, kPropTestButton,
                                               kVDataTypeCommand, services, nullptr);
        VRef<IVProperty> property = VRef<IVProperty>::Adopt(button);
        button->SetAction(&TestButtonAction, buttonToken_.Get());
        button->SetFurtherText(LookUp(kTestDesc).c_str());
        // The sheet stands or falls with the button's registration (its addition to the
        // vault when there is no mediator).
        buttonResult = place(std::move(property), kPropTestButton, true, kNoAttribute);
    }
    return buttonResult;
}

}  // namespace Marigold
