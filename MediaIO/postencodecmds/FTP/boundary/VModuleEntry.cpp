// The one function the module exports for the host to find its commands.
#include <mutex>

#include "../host/IVServicesManager.h"
#include "../host/VHostTypes.h"
#include "IVPostEncodeCmd.h"
#include "VFTPIterator.h"

namespace Marigold {
namespace {
// The host's memory service, kept from the first call that brings a services manager
// until the process ends. The module makes no call on it.
std::mutex gMemoryServiceLock;
void* gMemoryService = nullptr;

void AcquireMemoryServiceOnce(IVServicesManager* services) {
    std::lock_guard<std::mutex> guard(gMemoryServiceLock);
    if (gMemoryService == nullptr)
        services->AcquireService(kMemoryServiceName, kDefaultServiceSelector, &gMemoryService);
}
}  // namespace
}  // namespace Marigold

using namespace Marigold;

extern "C" VResult VGetPostEncodeCmdIterator(IVPostEncodeCmdIterator** out, IVServicesManager* services) {
    // The host's acquisition calls outward and may fail by raising; like every such step
    // it is guarded, so that nothing but a result code crosses back to the host.
    VFTPIterator* iterator = nullptr;
    VResult result = VGuarded([&] {
        if (services != nullptr) AcquireMemoryServiceOnce(services);
        iterator = new VFTPIterator(services);
        return V_OK;
    });
    if (iterator == nullptr) return result;

    result = iterator->QueryInterface(IID_IVPostEncodeCmdIterator, reinterpret_cast<void**>(out));
    iterator->Release();
    return result;
}
