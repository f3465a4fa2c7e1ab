// The password that `set` is told to change, taken from where its options say (standard
// input, an environment variable, or nothing to empty it), checked like every other text
// and held as UTF-16 units only as long as the sheet needs them.
#pragma once

#include <string>
#include <vector>

#include "SheetKeys.h"

namespace Marigold::Cli {

enum class VPasswordSource { None, StandardInput, Environment, Clear };

// Appends the password change that source asks for to changes (none for None). False with
// error set when the password cannot be read or is not one a server could take; the clear
// text it read is wiped either way.
bool VPasswordChange(VPasswordSource source, const std::string& environmentName, std::vector<VValueChange>& changes,
                     std::string& error);

// Overwrites the clear password's units once the sheet has taken them.
void VWipePasswordChange(std::vector<VValueChange>& changes);

}  // namespace Marigold::Cli
