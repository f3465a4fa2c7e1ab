// A command made as the host makes one, on the reference host's services, with the shared
// settings set for the test and the host's reports at hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "FTP/platform/VFtpClient.h"
#include "FTP/platform/VTempFiles.h"
#include "FTP/transfer/CVFTP_Win.h"
#include "services/HostServices.h"

namespace Marigold::Testing {

struct VTransferSettings {
    std::u16string server = u"127.0.0.1";
    std::int32_t port = 21;
    std::u16string remoteDirectory;
    std::u16string user;
    std::u16string password;
    std::int32_t retries = 0;
    bool moveToTrash = false;
};

class VCommandUnderTest {
public:
    explicit VCommandUnderTest(IVFtpClient& client = VPlatformFtpClient(), IVTempFiles& files = VPlatformTempFiles());
    ~VCommandUnderTest();
    VCommandUnderTest(const VCommandUnderTest&) = delete;
    VCommandUnderTest& operator=(const VCommandUnderTest&) = delete;

    // Sets every field of the shared settings record.
    void Apply(const VTransferSettings& settings);
    void AddFile(const std::filesystem::path& path);
    void AddFile(const std::u16string& path);

    CVFTP_Win& Command() { return *command_; }
    Host::VServicesManager& Services() { return *services_; }
    std::uint32_t State();
    std::vector<Host::VErrorReport> Reports() const { return services_->Reports(); }

private:
    Host::VServicesManager* services_;
    CVFTP_Win* command_ = nullptr;
};

// The text of a report as UTF-8, for messages and comparisons.
std::string Utf8(const UTF16String& text);

// The untranslated texts the transfer reports.
inline constexpr char kConnectionFailureText[] = "Cannot connect to the remote server. Please check the settings.";
inline constexpr char kVerifySuccessText[] = "The connection has been successfully verified.";
inline constexpr char kVerifyFailureText[] = "Unable to establish connection. Please check the settings.";
// The upload-failure message for the given code.
std::string UploadFailureText(std::uint32_t code);

}  // namespace Marigold::Testing
