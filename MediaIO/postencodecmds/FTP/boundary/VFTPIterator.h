// The iterator over the module's post-encode commands: it offers one, the FTP upload.
#pragma once

#include "../host/IVServicesManager.h"
#include "IVPostEncodeCmd.h"
#include "VObject.h"
#include "VRef.h"

namespace Marigold {

class VFTPIterator final : public VObject<IVPostEncodeCmdIterator, IID_IVPostEncodeCmdIterator, IID_IVUnknown> {
public:
    explicit VFTPIterator(IVServicesManager* services);

    VResult GetCommandCount(std::uint32_t* count) override;
    VResult GetCommand(std::uint32_t index, IVPostEncodeCmd** command) override;
    void Destroy() override;  // slot 5

private:
    ~VFTPIterator();

    VRef<IVServicesManager> services_;  // not changed while the iterator lives
};

}  // namespace Marigold
