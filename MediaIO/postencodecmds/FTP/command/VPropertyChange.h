// The change handler the command registers for every property of its sheet but the
// groups: it carries each new value into the shared settings and keeps each visible text
// property and its hidden copy in step.
#pragma once

#include <cstdint>

#include "../host/TUQProperties.h"

namespace Marigold {

// context: the command's VPropertyContext.
VResult OnPropertyChanged(IVProperty* previous, IVProperty* current, IVPropertyNotifier* notifier,
                          void* context, std::uint32_t reason);

// The button's action; context: the command.
std::uint32_t TestButtonAction(void* context);

}  // namespace Marigold
