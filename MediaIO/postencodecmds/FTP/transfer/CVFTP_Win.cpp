#include "CVFTP_Win.h"

#include "../boundary/VGuard.h"
#include "../host/StringUtils.h"

namespace Marigold {

namespace {

constexpr char kAgent[] = "FTP Post Encode Task";

constexpr char kConnectionFailureKey[] =
    "$$$/TUQ/Codec/Common/PostEncodeCmd_FTP_Err_Remote_Server=Cannot connect to the remote server. "
    "Please check the settings.";
constexpr char kUploadFailureKey[] =
    "$$$/TUQ/Codec/Common/PostEncodeCmd_FTP_Err_Upload_Failure=Unable to upload the file. Please "
    "check the settings/network bandwidth";
constexpr char kErrorcodeKey[] = "$$$/TUQ/Codec/Common/PostEncodeCmd_FTP_Err_Errorcode=errorcode";
constexpr char kVerifySuccessKey[] =
    "$$$/TUQ/Codec/Common/PostEncodeCmd_FTP_Str_Connection_Verify_Success=The connection has been "
    "successfully verified.";
constexpr char kVerifyFailureKey[] =
    "$$$/TUQ/Codec/Common/PostEncodeCmd_FTP_Str_Connection_Verify_Failure=Unable to establish "
    "connection. Please check the settings.";

constexpr char kTestFileName[] = "TUQFTPTestFile.text";
constexpr char kTestFileText[] = "This file is uploaded to test TUQ FTP functionality.";
constexpr std::size_t kTestFileSize = sizeof(kTestFileText) - 1;  // no terminator, no line end
static_assert(kTestFileSize == 52);

constexpr bool kPassive = true;
constexpr bool kBinary = true;

// The part of a local path after its last separator; the whole path when it has none.
UTF16String FileName(const UTF16String& localPath) {
    for (std::size_t i = localPath.length(); i > 0; --i) {
        if (localPath[i - 1] == kPlatformPathSeparator) return localPath.substr(i);
    }
    return localPath;
}

// The remote directory, a "/" unless it already ends with one, and the file name; the
// bare name when there is no remote directory. Only a slash counts: "up\" gets one too.
UTF16String RemotePath(const UTF16String& remoteDirectory, const UTF16String& fileName) {
    UTF16String path;
    if (!remoteDirectory.empty()) {
        path += remoteDirectory;
        if (remoteDirectory[remoteDirectory.length() - 1] != u'/') path += u'/';
    }
    path += fileName;
    return path;
}

}  // namespace

CVFTP_Win::CVFTP_Win(IVServicesManager* services, VResult& status, IVFtpClient& client,
                     IVTempFiles& files)
    : CVFTP(services, status), client_(client), tempFiles_(files) {}

CVFTP_Win::~CVFTP_Win() = default;

void CVFTP_Win::Destroy() { delete this; }

std::int32_t CVFTP_Win::Retries() {
    std::int32_t retries = 0;
    if (settings_) settings_->GetRetries(&retries);
    return retries;
}

std::unique_ptr<VFTPSession> CVFTP_Win::Connect() {
    VLockGuard transfer(transferLock_);
    if (!settings_) return nullptr;

    auto session = std::make_unique<VFTPSession>();
    session->reporter = std::make_unique<VTransferReporter>(services_.Get());
    VTransferReporter& events = *session->reporter;
    std::int32_t port = 0;
    settings_->GetPort(&port);
    const UTF16String server = settings_->Server();
    const auto port16 = static_cast<std::uint16_t>(port & 0xFFFF);
    events.ConnectionOpening(server, port16);

    session->internet = VFtpHandle(client_, client_.Open(StringUtils::VAsciiToUTF16(kAgent)));
    if (session->internet) {
        if (IVFtpObserver* observer = events.Observer()) client_.SetObserver(session->internet.Get(), observer);
        session->connection = VFtpHandle(
            client_, client_.Connect(session->internet.Get(), server, port16, settings_->User(),
                                     settings_->Password(), kPassive));
    }
    if (session->internet && session->connection) {
        state_ = kCommandStateConnected;
        events.ConnectionOpened();
        return session;
    }

    const std::uint32_t code = client_.LastError();
    const std::uint32_t reply = client_.LastReply();
    session->connection.Reset();
    session->internet.Reset();
    events.ConnectionFailed(code, reply, static_cast<std::uint32_t>(VGetFtpTimeouts().connect.count()));
    session.reset();
    ReportError(services_.Get(), V_E_FTP, LookUp(kConnectionFailureKey).c_str());
    return nullptr;
}

VResult CVFTP_Win::Upload(VFTPSession* session, const VUnit* localPath, bool deleteRemoteAfter) {
    VLockGuard transfer(transferLock_);
    if (session == nullptr) return V_E_POINTER;
    VTransferReporter none(nullptr);
    VTransferReporter& events = session->reporter ? *session->reporter : none;

    const UTF16String local(localPath);
    const UTF16String remote =
        RemotePath(settings_ ? settings_->RemoteDirectory() : UTF16String(), FileName(local));
    events.FileBegins(local, remote);
    if (!session->connection) {
        events.FileFailed(0, client_.LastError(), client_.LastReply());
        return ReportUploadFailure();
    }

    // Retries r give at most r + 1 attempts, one after another with no pause; the
    // retries value is read anew at each comparison. A negative value gives one attempt.
    std::int32_t attempt = 0;
    while (!client_.PutFile(session->connection.Get(), local, remote, kBinary)) {
        ++attempt;
        const bool another = attempt <= Retries();
        const std::uint32_t code = client_.LastError();
        const std::uint32_t reply = client_.LastReply();
        events.AttemptFailed(static_cast<std::uint32_t>(attempt), code, reply, another);
        if (!another) {
            events.FileFailed(static_cast<std::uint32_t>(attempt), code, reply);
            return ReportUploadFailure();
        }
    }
    events.FileDone();

    if (deleteRemoteAfter) client_.RemoveFile(session->connection.Get(), remote);
    return V_OK;
}

VResult CVFTP_Win::Disconnect(std::unique_ptr<VFTPSession> session) {
    VLockGuard transfer(transferLock_);
    if (!session) return V_E_POINTER;
    const VResult result = VGuarded([&] {
        session->connection.Reset();
        session->internet.Reset();
        if (session->reporter) session->reporter->ConnectionClosed();
        session.reset();
        return V_OK;
    });
    state_ = kCommandStateDisconnected;
    return result;
}

VResult CVFTP_Win::Execute() {
    VLockGuard transfer(transferLock_);
    return VGuarded([&] {
        if (!settings_) return V_E_FTP;
        std::unique_ptr<VFTPSession> session = Connect();
        if (!session) return V_E_FTP;  // the connection failure has been reported
        const VResult result = VGuarded([&] { return UploadFileList(session.get()); });
        Disconnect(std::move(session));
        return result;
    });
}

// The files in the order added, until the first one that cannot be uploaded. The list
// only grows while the command lives, so each path is read under the command's lock and
// its buffer stays valid for the upload.
VResult CVFTP_Win::UploadFileList(VFTPSession* session) {
    VResult result = V_OK;
    for (std::size_t index = 0; result == V_OK && index < FileCount(); ++index) {
        const VUnit* path = FileAt(index);
        result = Upload(session, path, false);
        std::uint8_t moveToTrash = 0;
        settings_->GetMoveToRecycleBin(&moveToTrash);
        if (result == V_OK && moveToTrash != 0) {
            const UTF16String local(path);
            const bool moved = PathUtilities::TUQMoveToTrash(local);
            if (session->reporter) session->reporter->FileTrashed(local, moved);
        }
    }
    return result;
}

bool CVFTP_Win::TestConnection() {
    VLockGuard transfer(transferLock_);
    const VResult outcome = VGuarded([&] {
        std::unique_ptr<VFTPSession> session = Connect();
        if (!session) return V_E_FTP;  // the connection failure has been reported
        const VResult uploaded = VGuarded([&] { return UploadTestFile(session.get()); });
        Disconnect(std::move(session));
        if (uploaded == V_OK)
            ReportError(services_.Get(), V_OK, LookUp(kVerifySuccessKey).c_str());
        return uploaded;
    });
    return outcome == V_OK;
}

// Writes the test file into the temporary directory, uploads it with remote delete, and
// deletes it locally.
VResult CVFTP_Win::UploadTestFile(VFTPSession* session) {
    UTF16String path;
    if (!tempFiles_.TemporaryDirectory(path)) return ReportVerifyFailure();
    switch (tempFiles_.Inspect(path)) {
    case VDirectoryState::Missing:
        if (!tempFiles_.MakeDirectory(path)) return ReportVerifyFailure();
        break;
    case VDirectoryState::Refused:
        return ReportVerifyFailure();
    case VDirectoryState::Usable:
        break;
    }

    if (path.empty() || path[path.length() - 1] != kPlatformPathSeparator) path += kPlatformPathSeparator;
    path += StringUtils::VAsciiToUTF16(kTestFileName);

    {
        // Without the file there is nothing to upload, and the test has verified nothing.
        const VTempFile file(tempFiles_, tempFiles_.MakeFile(path));
        if (!file) return ReportVerifyFailure();
        tempFiles_.Write(file.Get(), kTestFileText, kTestFileSize);
    }

    const VResult outcome = Upload(session, path.c_str(), true);
    tempFiles_.RemoveFile(path);
    return outcome;
}

// "<upload failure>(<errorcode>:<code>)." with the client's last error as an unsigned
// decimal number.
VResult CVFTP_Win::ReportUploadFailure() {
    UTF16String message = LookUp(kUploadFailureKey);
    const std::uint32_t code = client_.LastError();
    oUTF16StringStream number;
    number << code;
    message += StringUtils::VAsciiToUTF16("(");
    message += LookUp(kErrorcodeKey);
    message += StringUtils::VAsciiToUTF16(":");
    message += number.str();
    message += StringUtils::VAsciiToUTF16(").");
    return ReportError(services_.Get(), V_E_FTP, message.c_str());
}

// Reported as information (code 0), as the verify texts are; the outcome is a failure.
VResult CVFTP_Win::ReportVerifyFailure() {
    ReportError(services_.Get(), V_OK, LookUp(kVerifyFailureKey).c_str());
    return V_E_FTP;
}

}  // namespace Marigold
