// How often a host is asked to give a service back: a host may count its calls, so each
// place that holds a service keeps the count it always had, with the service and without.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "FTP/boundary/VHeldService.h"
#include "FTP/command/CVFTP.h"
#include "FTP/transfer/VTransferReporter.h"
#include "support/RecordingTransferEvents.h"

using namespace Marigold;

namespace {

// A services manager that offers what it is given and counts every call by name.
class CountingServices final : public IVServicesManager {
public:
    VResult QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return V_E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    VResult AcquireService(const char* name, std::int32_t, void** service) override {
        ++acquired[name];
        const auto found = offered.find(name);
        *service = found != offered.end() ? found->second : nullptr;
        return *service != nullptr ? V_OK : V_E_NOSERVICE;
    }
    VResult ReleaseService(const char* name, std::int32_t, void** service) override {
        ++released[name];
        if (*service != nullptr) ++releasedHeld[name];
        return V_OK;
    }

    std::map<std::string, void*> offered;
    std::map<std::string, int> acquired, released, releasedHeld;
};

struct HeldServiceCase {
    const char* name;
    VGiveBack giveBack;
    bool offered;
    int releases;
};

TEST(HeldServiceTest, ReleasesAsOftenAsItsWayOfGivingBackSays) {
    int service = 0;
    const HeldServiceCase cases[] = {
        {"always, offered", VGiveBack::Always, true, 1},
        {"always, not offered", VGiveBack::Always, false, 1},
        {"when held, offered", VGiveBack::WhenHeld, true, 1},
        {"when held, not offered", VGiveBack::WhenHeld, false, 0},
    };
    for (const HeldServiceCase& c : cases) {
        CountingServices services;
        if (c.offered) services.offered["S"] = &service;
        {
            VHeldService<int> held("S", 0, c.giveBack);
            held.Acquire(&services);
            EXPECT_EQ(held.Get(), c.offered ? &service : nullptr) << c.name;
            held.Release();  // at once, and not again when it goes
        }
        EXPECT_EQ(services.acquired["S"], 1) << c.name;
        EXPECT_EQ(services.released["S"], c.releases) << c.name;
        EXPECT_EQ(services.releasedHeld["S"], c.offered ? 1 : 0) << c.name;
    }
    VHeldService<int> withoutManager("S", 0, VGiveBack::Always);
    withoutManager.Acquire(nullptr);
    EXPECT_FALSE(withoutManager);
}

// The places that hold services: the transfer reporter and the error report give back
// only what they had; the settings record whatever it asked for.
TEST(HeldServiceTest, EachPlaceKeepsItsCountWithTheServiceAndWithout) {
    Testing::RecordingEvents events;
    struct ErrorManager final : IVErrorManagerService {
        VResult Reserved0() override { return V_OK; }
        VResult Reserved1() override { return V_OK; }
        VResult Reserved2() override { return V_OK; }
        VResult Reserved3() override { return V_OK; }
        VResult ReportError(VResult, std::int32_t, std::int32_t, const VUnit*) override {
            ++reports;
            return V_OK;
        }
        int reports = 0;
    } errors;
    for (const bool offered : {false, true}) {
        CountingServices services;
        if (offered) {
            services.offered[kTransferEventsServiceName] = static_cast<IVTransferEvents*>(&events);
            services.offered[kErrorManagerServiceName] = static_cast<IVErrorManagerService*>(&errors);
        }
        { VTransferReporter reporter(&services); }
        CVFTP::ReportToUser(&services, V_OK, u"done");
        CVFTPSettings::Acquire(&services)->Release();

        const int given = offered ? 1 : 0;
        EXPECT_EQ(services.acquired[kTransferEventsServiceName], 1);
        EXPECT_EQ(services.released[kTransferEventsServiceName], given) << "offered: " << offered;
        EXPECT_EQ(services.acquired[kErrorManagerServiceName], 1);
        EXPECT_EQ(services.released[kErrorManagerServiceName], given) << "offered: " << offered;
        EXPECT_EQ(services.acquired[kHostServiceName], 1);
        EXPECT_EQ(services.released[kHostServiceName], 1) << "offered or not";
    }
    EXPECT_EQ(errors.reports, 1);
}

}  // namespace
