// A name and its data, two texts that the host creates, fills, copies, reads and
// destroys through the module, so every allocation and release of them happens here.
#pragma once

#include "VExport.h"

namespace Marigold {

struct FTP_POSTENCODE_API VCustomData {
    VCustomData();
    VCustomData(const VCustomData& other);
    ~VCustomData();
    VCustomData& operator=(const VCustomData& other);

    // A copy of text (null clears the field). The copy is made before the old text goes,
    // so text may point into the field's own text.
    void SetName(const unsigned short* text);
    void SetData(const unsigned short* text);

    // length, when given, receives the text's length without the NUL; buffer, when given,
    // the text and its NUL (length + 1 units). A field without text reads as empty.
    void GetName(unsigned short* buffer, VCustomDataLength* length) const;
    void GetData(unsigned short* buffer, VCustomDataLength* length) const;

    unsigned short* name;
    unsigned short* data;
};

}  // namespace Marigold
