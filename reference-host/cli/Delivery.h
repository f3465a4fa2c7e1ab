// The command's delivery settings as this host reaches them: through the interface of our
// own (FTP/host/IVDeliverySettings.h), each setting described by the module's own row, its
// value read and set as text. A module without the interface has none, and the host then
// shows, sets and keeps none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FTP/boundary/IVPostEncodeCmd.h"
#include "FTP/boundary/VRef.h"
#include "FTP/host/IVDeliverySettings.h"

namespace Marigold::Cli {

// One delivery setting as the module describes it, with its value.
struct VDeliveryView {
    std::string key;
    std::uint32_t kind = 0;            // a VDeliveryKind
    std::vector<std::string> choices;  // a choice's words
    std::string byDefault;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::string unit;
    std::string help;
    std::string value;
};

// A key and its value, as `set` and a preset give them.
using VDeliveryChange = std::pair<std::string, std::string>;

class VDeliveryAccess {
public:
    // Empty when the command does not answer the interface.
    static std::optional<VDeliveryAccess> Query(IVPostEncodeCmd& command);

    // Every setting, in the module's order, with its value.
    std::vector<VDeliveryView> Read() const;
    // The first change the module does not take, said in one line naming the key (empty when
    // it takes them all). Nothing is set.
    std::string Refused(const std::vector<VDeliveryChange>& changes) const;
    // Sets each in order; false, with failed saying which and why, at the first the module
    // refuses.
    bool Apply(const std::vector<VDeliveryChange>& changes, std::string& failed) const;

private:
    VRef<IVDeliverySettings> settings_;
};

// What a setting takes, for a message: "direct|rename", "0..60 s".
std::string VDeliveryTakes(const VDeliveryView& view);

}  // namespace Marigold::Cli
