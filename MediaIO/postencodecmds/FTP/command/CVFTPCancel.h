// The command's answer to IVTransferCancel: the flag that its transfers watch.
#pragma once

#include "../host/IVTransferCancel.h"
#include "../transfer/VRunCancel.h"

namespace Marigold {

// Its operation lives in this class of its own, not in the command: an override declared
// in the command would take a slot of the command's own table as well.
class CVFTPCancel : public IVTransferCancel {
public:
    // Takes no lock: it is called while a transfer holds the command's transfer lock.
    VResult CancelTransfers() override {
        cancel_.Cancel();
        return V_OK;
    }

protected:
    ~CVFTPCancel() = default;
    VRunCancel cancel_;
};

}  // namespace Marigold
