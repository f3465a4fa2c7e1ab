// Every text the module gives the host, one key each: the localized-string service's key,
// "$$$/TUQ/Codec/Common/" NAME "=" and the English text that a host without a translation
// shows. The sheet's rows (VSheetRows.h) and the transfer's messages take their keys from
// here, and the host's catalogue of the module's texts is listed from this table alone
// (xgettext reads each FTP_KEY: the name is the entry's context, the English its msgid).
#pragma once

#define FTP_KEY(name, text) "$$$/TUQ/Codec/Common/" name "=" text

namespace Marigold {

inline constexpr char kCommandNameKey[] = FTP_KEY("PostEncodeCmd_FTP_Name", "FTP");
inline constexpr char kCommandDescriptionKey[] =
    FTP_KEY("PostEncodeCmd_FTP_Desc", "Uploads a file/folder to a remote server using FTP.");
// The button's further text, set through its own operation.
inline constexpr char kTestButtonTextKey[] =
    FTP_KEY("PostEncodeCmd_FTP_Check_Desc", "You can verify the connection by clicking the 'Test' button below.");

namespace sheet_keys {
inline constexpr char kBasicName[] = FTP_KEY("Gr_Basic_Name", "Basic Parameters");
inline constexpr char kBasicDesc[] = FTP_KEY("Gr_Basic_Desc", "Settings for basic users.");
inline constexpr char kServerName[] = FTP_KEY("PostEncodeCmd_FTP_Server_Name", "Server Name");
inline constexpr char kServerDesc[] = FTP_KEY("PostEncodeCmd_FTP_Server_Desc", "Name of the remote server.");
inline constexpr char kPortName[] = FTP_KEY("PostEncodeCmd_FTP_Port_Name", "Port");
inline constexpr char kPortDesc[] = FTP_KEY("PostEncodeCmd_FTP_Port_Desc", "FTP Port of the remote server.");
inline constexpr char kDirectoryName[] = FTP_KEY("PostEncodeCmd_FTP_RemoteDirectory_Name", "Remote Directory");
inline constexpr char kDirectoryDesc[] =
    FTP_KEY("PostEncodeCmd_FTP_RemoteDirectory_Desc",
            "Directory on the remote ftp server where the file(s) should be uploaded.");
inline constexpr char kUserName[] = FTP_KEY("PostEncodeCmd_FTP_UserName_Name", "User Login");
inline constexpr char kUserDesc[] =
    FTP_KEY("PostEncodeCmd_FTP_UserName_Desc", "Username to use for the remote server.");
inline constexpr char kPasswordName[] = FTP_KEY("PostEncodeCmd_FTP_Password_Name", "Password");
inline constexpr char kPasswordDesc[] =
    FTP_KEY("PostEncodeCmd_FTP_Password_Desc", "Password to use for the remote server.");
inline constexpr char kRetriesName[] = FTP_KEY("PostEncodeCmd_FTP_Retries_Name", "Retries");
inline constexpr char kRetriesDesc[] =
    FTP_KEY("PostEncodeCmd_FTP_Retries_Desc", "Number of retries to make to upload the file(s).");
inline constexpr char kRecycleName[] = FTP_KEY("PostEncodeCmd_FTP_Delete_Name_Win", "Send local file to Recycle Bin");
inline constexpr char kRecycleDesc[] =
    FTP_KEY("PostEncodeCmd_FTP_Delete_Desc_Win", "After successful FTP, files will be moved to Recycle Bin.");
inline constexpr char kTestName[] = FTP_KEY("PostEncodeCmd_FTP_Check_Name", "Test");
inline constexpr char kTestToolTip[] =
    FTP_KEY("PostEncodeCmd_FTP_Check_ToolTip", "You can verify the connection by clicking the 'Test' button.");
}  // namespace sheet_keys

// The transfer's messages to the error manager.
namespace message_keys {
inline constexpr char kConnectionFailure[] =
    FTP_KEY("PostEncodeCmd_FTP_Err_Remote_Server", "Cannot connect to the remote server. Please check the settings.");
inline constexpr char kUploadFailure[] = FTP_KEY(
    "PostEncodeCmd_FTP_Err_Upload_Failure", "Unable to upload the file. Please check the settings/network bandwidth");
// The word before the code in the upload-failure message.
inline constexpr char kErrorcode[] = FTP_KEY("PostEncodeCmd_FTP_Err_Errorcode", "errorcode");
inline constexpr char kVerifySuccess[] =
    FTP_KEY("PostEncodeCmd_FTP_Str_Connection_Verify_Success", "The connection has been successfully verified.");
inline constexpr char kVerifyFailure[] = FTP_KEY("PostEncodeCmd_FTP_Str_Connection_Verify_Failure",
                                                 "Unable to establish connection. Please check the settings.");
}  // namespace message_keys

// Every key above, for a test that holds the table against the sheet and the messages.
inline constexpr const char* kTextKeys[] = {
    kCommandNameKey,
    kCommandDescriptionKey,
    kTestButtonTextKey,
    sheet_keys::kBasicName,
    sheet_keys::kBasicDesc,
    sheet_keys::kServerName,
    sheet_keys::kServerDesc,
    sheet_keys::kPortName,
    sheet_keys::kPortDesc,
    sheet_keys::kDirectoryName,
    sheet_keys::kDirectoryDesc,
    sheet_keys::kUserName,
    sheet_keys::kUserDesc,
    sheet_keys::kPasswordName,
    sheet_keys::kPasswordDesc,
    sheet_keys::kRetriesName,
    sheet_keys::kRetriesDesc,
    sheet_keys::kRecycleName,
    sheet_keys::kRecycleDesc,
    sheet_keys::kTestName,
    sheet_keys::kTestToolTip,
    message_keys::kConnectionFailure,
    message_keys::kUploadFailure,
    message_keys::kErrorcode,
    message_keys::kVerifySuccess,
    message_keys::kVerifyFailure,
};

}  // namespace Marigold

#undef FTP_KEY
