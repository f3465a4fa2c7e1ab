// The `show` command's two forms of the command view: lines for a person, one JSON object
// for a program.
#pragma once

#include <string>

#include "Sheet.h"

namespace Marigold::Cli {

std::string VFormatViewText(const VCommandView& view);
// One JSON object with the keys name, description, command_id, state and properties (an
// array in vault order); a key that does not apply to a property is left out.
std::string VFormatViewJson(const VCommandView& view);

}  // namespace Marigold::Cli
