// The four references a command hands its change handler as context.
#pragma once

#include "../boundary/VRef.h"
#include "../host/IVServicesManager.h"
#include "../host/TUQProperties.h"
#include "../settings/CVFTPSettings.h"

namespace Marigold {

struct VPropertyContext {
    VRef<CVFTPSettings> settings;
    VRef<IVPropertyVault> vault;
    VRef<IVLocStringService> locString;
    VRef<IVServicesManager> services;

    // Releases in the order the references were taken.
    void Reset() {
        settings.Reset();
        vault.Reset();
        locString.Reset();
        services.Reset();
    }
};

}  // namespace Marigold
