// The change handler the command registers for every property of its sheet but the
// groups: it carries each new value into the shared settings and keeps each visible text
// property and its hidden copy in step.
#pragma once

#include <cstdint>

#include "../host/TUQProperties.h"
#include "../host/UTF16String.h"

namespace Marigold {

// context: the command's VPropertyContext.
VResult OnPropertyChanged(IVProperty* previous, IVProperty* current, IVPropertyNotifier* notifier, void* context,
                          std::uint32_t reason);

// The hidden copy of a visible text: its stored text, or the empty text (which is no
// stored text) when a text could not be enciphered, so that a copy never stands for a
// value other than the one shown.
UTF16String HiddenCopyOf(const VUnit* clear);

// The button's action; context: the command.
std::uint32_t TestButtonAction(void* context);

}  // namespace Marigold
