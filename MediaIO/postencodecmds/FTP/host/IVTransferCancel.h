// An addition of our own to the command's contract, for hosts that let the user stop a
// transfer (Ctrl-C in a terminal): the command answers IID_IVTransferCancel through
// QueryInterface, and CancelTransfers, called from any thread, ends the run or test that
// is going on as soon as it can and every later one of this command. A wait between two
// attempts ends at once; a file being sent stops; what the run left on the server under a
// temporary name is removed where the connection still allows it. The run then returns
// V_E_FTP, with the upload-failure message of errorcode 12017 (the operation was
// cancelled). A host that never asks sees nothing new.
#pragma once

#include "VHostTypes.h"

namespace Marigold {

inline constexpr GUID IID_IVTransferCancel = {
    0x9B0E2F41, 0x6A73, 0x4C1D, {0x8F, 0x35, 0x27, 0xD9, 0x4E, 0x0B, 0x61, 0xAC}};

class IVTransferCancel : public IVUnknown {
public:
    virtual VResult CancelTransfers() = 0;  // slot 3

protected:
    ~IVTransferCancel() = default;
};

}  // namespace Marigold
