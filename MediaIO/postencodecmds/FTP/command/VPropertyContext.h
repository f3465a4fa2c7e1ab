// The references a command hands its change handler as context: the settings it writes
// and the vault where it finds the other member of a text pair.
#pragma once

#include "../boundary/VRef.h"
#include "../host/IVServicesManager.h"
#include "../host/TUQProperties.h"
#include "../settings/CVFTPSettings.h"

namespace Marigold {

struct VPropertyContext {
    VRef<CVFTPSettings> settings;
    VRef<IVPropertyVault> vault;

    // Releases in the order the references were taken.
    void Reset() {
        settings.Reset();
        vault.Reset();
    }
};

}  // namespace Marigold
