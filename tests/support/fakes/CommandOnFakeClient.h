// A command on the reference host's services whose FTP client is the test's own, with the
// shared settings pointing at a made-up server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FTP/settings/CVFTPSettings.h"
#include "FTP/transfer/CVFTP_Win.h"
#include "support/fakes/FakeFtpClient.h"
#include "support/fakes/FakeLocalFiles.h"
#include "services/HostServices.h"

namespace Marigold::Testing {

// Local paths in the platform's form: the remote name is what follows the last separator.
#if defined(_WIN32)
inline constexpr const char16_t* kLocalA = u"C:\\out\\a.mp4";
inline constexpr const char16_t* kLocalB = u"C:\\out\\b.mp4";
#else
inline constexpr const char16_t* kLocalA = u"/out/a.mp4";
inline constexpr const char16_t* kLocalB = u"/out/b.mp4";
#endif

inline std::u16string U16(const std::string& utf8) {
    UTF16String text;
    EXPECT_TRUE(StringUtils::VUTF8ToUTF16(utf8, text));
    return std::u16string(text.c_str(), text.length());
}

// The texts the user is shown when the connection or an upload fails.
inline constexpr char kConnectionFailure[] = "Cannot connect to the remote server. Please check the settings.";
inline std::string UploadFailure(std::uint32_t code) {
    return "Unable to upload the file. Please check the settings/network bandwidth(errorcode:" + std::to_string(code) +
           ").";
}

class CommandOnFakeClient : public ::testing::Test {
protected:
    explicit CommandOnFakeClient(const VUnit* remoteDirectory) : services_(new Host::VServicesManager()) {
        VResult status = V_OK;
        command_ = new CVFTP_Win(services_, status, client, VPlatformTempFiles(), localFiles);
        EXPECT_EQ(status, V_OK);
        settings_ = CVFTPSettings::Acquire(services_);
        settings_->SetServer(u"ftp.example.test");
        settings_->SetPort(21);
        settings_->SetRemoteDirectory(remoteDirectory);
        settings_->SetUser(u"user");
        settings_->SetPassword(u"password");
        settings_->SetRetries(0);
        settings_->SetMoveToRecycleBin(0);
    }
    ~CommandOnFakeClient() override {
        settings_->Release();
        command_->Release();
        services_->Release();
    }

    std::uint32_t State() {
        std::uint32_t state = 0;
        command_->GetState(&state);
        return state;
    }

    // A session as Connect hands it out, on the fake client's handles.
    std::unique_ptr<VFTPSession> Session() {
        auto session = std::make_unique<VFTPSession>();
        session->internet = VFtpHandle(client, new FakeFtpClient::Handle("internet"));
        session->connection = VFtpHandle(client, new FakeFtpClient::Handle("connection"));
        return session;
    }

    // The texts of the reports the user was shown, in order.
    std::vector<std::string> ReportTexts() {
        std::vector<std::string> texts;
        for (const auto& report : services_->Reports()) texts.push_back(Utf8Of(report.text));
        return texts;
    }

    FakeFtpClient client;
    FakeLocalFiles localFiles;
    Host::VServicesManager* services_;
    CVFTP_Win* command_ = nullptr;
    CVFTPSettings* settings_ = nullptr;
};

}  // namespace Marigold::Testing
