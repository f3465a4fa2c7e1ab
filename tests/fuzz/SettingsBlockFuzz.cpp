// The persisted settings block, as the host's store hands it back: any bytes under the tag
// 'Ftp '. Each input is loaded by a new record (CVFTPSettings::Acquire), which must keep to
// the buffer it was given, and saved again when the record goes (Release); the block saved
// must load back as the same settings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "FTP/host/StringUtils.h"
#include "FTP/settings/CVFTPSettings.h"
#include "support/FuzzSupport.h"
#include "services/HostServices.h"

namespace {

using Marigold::CVFTPSettings;
using Marigold::UTF16String;
using Marigold::VUnit;
using Marigold::Host::VMemoryBlockStore;
using Marigold::Host::VServicesManager;

Marigold::Host::VServicesManager* gServices = nullptr;
std::shared_ptr<VMemoryBlockStore> gStore;

struct VFields {
    UTF16String server, directory, user, password;
    std::int32_t port = 0;
    std::int32_t retries = 0;
    std::uint8_t flag = 0;

    bool operator==(const VFields& other) const {
        return server == other.server && directory == other.directory && user == other.user &&
               password == other.password && port == other.port && retries == other.retries && flag == other.flag;
    }
};

// A text through the getter's two steps, the length and then the copy; both must agree
// with each other and with the copy the transfer takes.
using Getter = Marigold::VResult (CVFTPSettings::*)(VUnit*, std::uint32_t*);
UTF16String ReadText(CVFTPSettings* settings, Getter get, const UTF16String& copy) {
    std::uint32_t length = 0xFFFFFFFFu;
    FUZZ_CHECK((settings->*get)(nullptr, &length) == Marigold::V_OK);
    std::vector<VUnit> buffer(std::size_t{length} + 1, u'?');
    FUZZ_CHECK((settings->*get)(buffer.data(), nullptr) == Marigold::V_OK);
    FUZZ_CHECK(buffer[length] == 0);
    FUZZ_CHECK(Marigold::StringUtils::VWLen(buffer.data()) == length);
    UTF16String text(buffer.data(), length);
    FUZZ_CHECK(text == copy);
    return text;
}

VFields Read(CVFTPSettings* settings) {
    VFields fields;
    fields.server = ReadText(settings, &CVFTPSettings::GetServer, settings->Server());
    fields.directory = ReadText(settings, &CVFTPSettings::GetRemoteDirectory, settings->RemoteDirectory());
    fields.user = ReadText(settings, &CVFTPSettings::GetUser, settings->User());
    fields.password = ReadText(settings, &CVFTPSettings::GetPassword, settings->Password());
    settings->GetPort(&fields.port);
    settings->GetRetries(&fields.retries);
    settings->GetMoveToRecycleBin(&fields.flag);
    return fields;
}

std::uint32_t U32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Marigold::Testing::UseTestPassphrase();
    gServices = new VServicesManager();  // lives as long as the process
    gStore = std::make_shared<VMemoryBlockStore>();
    gServices->SetBlockStore(gStore);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    gStore->Store(Marigold::kFTPSettingsBlockTag, data, static_cast<std::uint32_t>(size));

    CVFTPSettings* settings = CVFTPSettings::Acquire(gServices);
    FUZZ_CHECK(settings != nullptr);
    FUZZ_CHECK(settings->ReferenceCount() == 1);
    const VFields loaded = Read(settings);

    const bool wellFormed =
        size >= Marigold::kFTPSettingsHeaderSize && U32(data) == Marigold::kFTPSettingsFixedPartLength;
    if (!wellFormed) {
        // Ignored whole: the defaults stand.
        VFields defaults;
        defaults.port = Marigold::kDefaultFTPPort;
        defaults.retries = Marigold::kDefaultFTPRetries;
        FUZZ_CHECK(loaded == defaults);
    } else {
        FUZZ_CHECK(loaded.port == static_cast<std::int32_t>(U32(data + 12)));
        FUZZ_CHECK(loaded.retries == static_cast<std::int32_t>(U32(data + 44)));
        FUZZ_CHECK(loaded.flag == (data[48] != 0 ? 1 : 0));
    }
    FUZZ_CHECK(settings->Release() == 0);

    // A record that nobody wrote leaves the block exactly as it was.
    const auto untouched = gStore->Fetch(Marigold::kFTPSettingsBlockTag);
    FUZZ_CHECK(untouched && untouched->size() == size && std::equal(untouched->begin(), untouched->end(), data));

    // Written, even with the value it holds, it saves what it loaded.
    settings = CVFTPSettings::Acquire(gServices);
    FUZZ_CHECK(settings != nullptr);
    settings->SetPort(loaded.port);
    FUZZ_CHECK(settings->Release() == 0);

    // The block that the record saved: its fixed part, its lengths, the texts it holds, and
    // never the clear password.
    const auto saved = gStore->Fetch(Marigold::kFTPSettingsBlockTag);
    FUZZ_CHECK(saved && saved->size() >= Marigold::kFTPSettingsHeaderSize);
    const std::uint8_t* block = saved->data();
    FUZZ_CHECK(U32(block) == Marigold::kFTPSettingsFixedPartLength);
    const std::uint64_t lengths = std::uint64_t{U32(block + 52)} + U32(block + 56) + U32(block + 60) + U32(block + 64);
    FUZZ_CHECK(saved->size() == Marigold::kFTPSettingsHeaderSize + 2 * lengths);
    FUZZ_CHECK(U32(block + 52) == loaded.server.length());
    FUZZ_CHECK(U32(block + 56) == loaded.directory.length());
    FUZZ_CHECK(U32(block + 60) == loaded.user.length());
    if (!loaded.password.empty()) {
        const std::size_t passwordOffset = Marigold::kFTPSettingsHeaderSize + 2 * (lengths - U32(block + 64));
        UTF16String passwordText;
        for (std::uint32_t i = 0; i < U32(block + 64); ++i)
            passwordText += static_cast<VUnit>(block[passwordOffset + 2 * i] | block[passwordOffset + 2 * i + 1] << 8);
        FUZZ_CHECK(!(passwordText == loaded.password));
    }

    settings = CVFTPSettings::Acquire(gServices);
    FUZZ_CHECK(settings != nullptr);
    FUZZ_CHECK(Read(settings) == loaded);
    FUZZ_CHECK(settings->Release() == 0);
    return 0;
}
