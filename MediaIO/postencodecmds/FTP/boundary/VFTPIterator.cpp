#include "VFTPIterator.h"

#include "../host/VHostTypes.h"
#include "../transfer/CVFTP_Win.h"

namespace Marigold {

VFTPIterator::VFTPIterator(IVServicesManager* services) {
    VLockGuard guard(Lock());
    services_ = VRef<IVServicesManager>::Share(services);
    // The creator's reference: the count starts at 0, and the creator must Release it.
    AddRef();
}

VFTPIterator::~VFTPIterator() {
    VLockGuard guard(Lock());
    services_.Reset();
}

void VFTPIterator::Destroy() { delete this; }

VResult VFTPIterator::GetCommandCount(std::uint32_t* count) {
    if (count == nullptr) return V_E_INVALIDARG;
    *count = 1;
    return V_OK;
}

VResult VFTPIterator::GetCommand(std::uint32_t index, IVPostEncodeCmd** command) {
    if (command == nullptr) return V_E_POINTER;
    if (index != 0) return V_E_INVALIDARG;

    VResult status = V_OK;
    CVFTP_Win* created = nullptr;
    VResult result = VGuarded([&] {
        created = new CVFTP_Win(services_.Get(), status);
        return V_OK;
    });
    if (created == nullptr) return result;

    result = status == V_OK ? created->QueryInterface(IID_IVPostEncodeCmd, reinterpret_cast<void**>(command)) : status;
    // A command handed out is held by the caller alone; one whose construction failed
    // goes here.
    created->Release();
    return result;
}

}  // namespace Marigold
