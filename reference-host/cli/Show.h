// The `show` command's forms of the command view: the settings as a user knows them, each
// with the key `set` takes (the default); the property sheet as the host sees it (--sheet);
// one JSON object for a program (--json). And set's line of what it changed.
#pragma once

#include <string>
#include <vector>

#include "Sheet.h"

namespace Marigold::Cli {

// The settings by their keys of `set` (server, port, dir, user, the password set or not,
// retries, recycle) with the sheet's name for each, then the delivery settings in a section
// of their own when the command offers any.
std::string VFormatSettings(const VCommandView& view);
// Every property of the sheet with its identifier, parent, kind, name, description, value,
// default, range, attribute and mark, the numbers a host acts on said in words too.
std::string VFormatViewText(const VCommandView& view);
// One JSON object with the keys name, description, command_id, state and properties (an
// array in vault order); a key that does not apply to a property is left out. With delivery
// settings, a member "delivery" after them, by key.
std::string VFormatViewJson(const VCommandView& view);

// One line that says what set changed: each setting given, its value before and after
// (the password only set, changed or cleared, never its value), or that it was so already;
// the delivery settings given after the sheet's.
std::string VDescribeChanges(const VCommandView& before, const VCommandView& after,
                             const std::vector<VValueChange>& changes,
                             const std::vector<VDeliveryChange>& deliveryChanges = {});

// A value as a shell takes it back: as it is when it holds no character a shell treats
// otherwise, else in single quotes; control characters as \xHH.
std::string VShellWord(const std::string& text);

}  // namespace Marigold::Cli
