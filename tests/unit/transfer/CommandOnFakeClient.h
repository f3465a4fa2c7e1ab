// A command on the reference host's services whose FTP client is the test's own, with the
// shared settings pointing at a made-up server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "FTP/settings/CVFTPSettings.h"
#include "FTP/transfer/CVFTP_Win.h"
#include "FakeFtpClient.h"
#include "FakeLocalFiles.h"
#include "services/HostServices.h"

namespace Marigold::Testing {

// Gives a test a real transfer command whose FTP client and local files are fakes, together with
// the shared settings record filled in for a made-up server. A test steers the command through the
// answers of client and localFiles and through settings_, which is the process's one record.
// Retries start at 0, so a failure is final unless a test allows more.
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
        // The services are let go last, as the command and the record were both made from them.
        settings_->Release();
        command_->Release();
        services_->Release();
    }

    std::uint32_t State() {
        std::uint32_t state = 0;
        command_->GetState(&state);
        return state;
    }

    // The fakes are members, so they outlive the destructor's body, in which the command using
    // them is released.
    FakeFtpClient client;
    FakeLocalFiles localFiles;
    Host::VServicesManager* services_;
    CVFTP_Win* command_ = nullptr;
    CVFTPSettings* settings_ = nullptr;
};

}  // namespace Marigold::Testing
