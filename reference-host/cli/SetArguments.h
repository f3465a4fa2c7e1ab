// The `set` command's KEY=VALUE arguments, checked in full before anything is changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Delivery.h"
#include "SheetKeys.h"

namespace Marigold::Cli {

struct VSetParse {
    std::vector<VValueChange> changes;  // in the order given
    // The delivery settings' keys and values, in the order given; the module checks each
    // value (VDeliveryAccess::Refused) before any is set.
    std::vector<VDeliveryChange> delivery;
    std::string error;  // when not empty: one line that names the key
    bool ok() const { return error.empty(); }
};

// Keys: server, dir, user (texts), port (0..65535), retries (0..20), recycle (on|off), and
// the delivery settings' keys of the module's rows (publish, verify, retry-wait, existing).
// An unknown key, a key given twice, a malformed or out-of-range number, a flag other
// than on or off, a text that is not well-formed UTF-8 and a text with a control
// character (a C0 code or DEL, which no server name, path or login can hold) are refused. The password is
// not a key: it never comes from the command line, where others can read it.
VSetParse VParseSetArguments(const std::vector<std::string>& arguments);

// True when the text holds a control character (NUL, CR, LF, TAB..., DEL, a C1 control) or a
// bidirectional formatting character (VIsControlCharacter).
bool VHoldsControlCharacter(std::string_view text);

// The keys as `set --help` lists them, laid out for the help's width and column.
std::string VSetKeysHelp(std::size_t width, std::size_t column);

}  // namespace Marigold::Cli
