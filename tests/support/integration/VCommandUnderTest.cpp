/*
 * Builds a transfer command on a services manager created for it, feeds it settings and files, and
 * reads its state back. Settings reach the command only through the record acquired from the
 * shared services, not through the command itself. Failed calls are reported as gtest failures
 * rather than as return values.
 */
#include "support/integration/VCommandUnderTest.h"

#include <gtest/gtest.h>

#include "FTP/host/StringUtils.h"

namespace Marigold::Testing {

VCommandUnderTest::VCommandUnderTest(IVFtpClient& client, IVTempFiles& files)
    : services_(new Host::VServicesManager()) {
    VResult status = V_OK;
    command_ = new CVFTP_Win(services_, status, client, files);
    EXPECT_EQ(status, V_OK);
}

VCommandUnderTest::~VCommandUnderTest() {
    // The command was built on services_, so its reference goes back first, while the services are
    // still held here.
    command_->Release();
    services_->Release();
}

void VCommandUnderTest::Apply(const VTransferSettings& settings) {
    CVFTPSettings* record = CVFTPSettings::Acquire(services_);
    // A null record returns from Apply here, so the Release below always has a record to give
    // back.
    ASSERT_NE(record, nullptr);
    record->SetServer(settings.server.c_str());
    record->SetPort(settings.port);
    record->SetRemoteDirectory(settings.remoteDirectory.c_str());
    record->SetUser(settings.user.c_str());
    record->SetPassword(settings.password.c_str());
    record->SetRetries(settings.retries);
    record->SetMoveToRecycleBin(settings.moveToTrash ? 1 : 0);
    record->Release();
}

void VCommandUnderTest::AddFile(const std::filesystem::path& path) { AddFile(path.u16string()); }

void VCommandUnderTest::AddFile(const std::u16string& path) {
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_EQ(command_->AddFile(kPostEncodeFileKindOutput, path.c_str()), V_OK);
}

std::uint32_t VCommandUnderTest::State() {
    std::uint32_t state = 0;
    EXPECT_EQ(command_->GetState(&state), V_OK);
    return state;
}

std::string Utf8(const UTF16String& text) {
    std::string out;
    EXPECT_TRUE(StringUtils::VUTF16ToUTF8(text, out));
    return out;
}

std::string UploadFailureText(std::uint32_t code) {
    return "Unable to upload the file. Please check the settings/network bandwidth(errorcode:" + std::to_string(code) +
           ").";
}

}  // namespace Marigold::Testing
