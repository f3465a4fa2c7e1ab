// The one place where a failure raised inside the module is turned into a result code
// before it could cross the boundary.
#pragma once

#include <utility>

#include "../host/VHostTypes.h"

namespace Marigold {

// Runs a guarded step. Any exception, a failed allocation included, becomes V_E_EXCEPTION;
// the step's own result is returned otherwise.
template <class Step>
VResult VGuarded(Step&& step) noexcept {
    try {
        return std::forward<Step>(step)();
    } catch (...) {
        return V_E_EXCEPTION;
    }
}

}  // namespace Marigold
