// The settings block's load (the Acquire that creates the record) and save (the Release
// that destroys it), through the reference host's services manager and a block store in
// memory, so that the figures are the module's own work and not a disk's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "FTP/boundary/VRef.h"
#include "FTP/settings/CVFTPSettings.h"
#include "services/HostServices.h"

namespace {

using Marigold::CVFTPSettings;
using Marigold::VRef;
using Marigold::Host::VMemoryBlockStore;
using Marigold::Host::VServicesManager;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kPort = 2121;

// A host whose store holds the block of a record with every field set.
struct VHostWithBlock {
    VRef<VServicesManager> services = VRef<VServicesManager>::Adopt(new VServicesManager());

    VHostWithBlock() {
        services->SetBlockStore(std::make_shared<VMemoryBlockStore>());
        CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
        settings->SetServer(u"ftp.encodes.example.net");
        settings->SetRemoteDirectory(u"/incoming/encodes/2024");
        settings->SetUser(u"encoder");
        settings->SetPassword(u"correct horse battery");
        settings->SetPort(kPort);
        settings->SetRetries(3);
        settings->SetMoveToRecycleBin(1);
        settings->Release();
    }
};

// The values came back from the block: a load that silently fell back to the defaults
// would otherwise look fast.
bool Loaded(CVFTPSettings* settings) {
    std::int32_t port = 0;
    settings->GetPort(&port);
    return port == kPort && settings->Password() == Marigold::UTF16String(u"correct horse battery");
}

void BM_SettingsBlockLoad(benchmark::State& state) {
    VHostWithBlock host;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        CVFTPSettings* settings = CVFTPSettings::Acquire(host.services.Get());
        const Clock::time_point end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        const bool loaded = Loaded(settings);
        settings->Release();
        if (!loaded) {
            state.SkipWithError("the record did not load the stored block");
            break;
        }
    }
}
BENCHMARK(BM_SettingsBlockLoad)->UseManualTime();

void BM_SettingsBlockSave(benchmark::State& state) {
    VHostWithBlock host;
    for (auto _ : state) {
        CVFTPSettings* settings = CVFTPSettings::Acquire(host.services.Get());
        const Clock::time_point start = Clock::now();
        settings->Release();
        const Clock::time_point end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_SettingsBlockSave)->UseManualTime();

}  // namespace
