// A host for the tests: the reference services manager, and the module's entry function
// either from the shared library (as a host loads it) or linked in.
#pragma once

#include <stdexcept>
#include <string>

#include "FTP/boundary/IVPostEncodeCmd.h"
#include "FTP/boundary/VRef.h"
#include "services/HostServices.h"

namespace Marigold::Testing {

using Marigold::VRef;

// The built module, loaded the way a host loads it: dlopen, or LoadLibraryW on Windows
// (support/LoadedModule.cpp).
class LoadedModule {
public:
    LoadedModule();
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    Marigold::VGetPostEncodeCmdIteratorFn Entry() const { return entry_; }
    void* Symbol(const char* name) const;

private:
    void* handle_ = nullptr;
    Marigold::VGetPostEncodeCmdIteratorFn entry_ = nullptr;
};

// True in a Windows program that wine runs (support/LoadedModule.cpp).
bool RunningUnderWine();

inline VRef<Marigold::Host::VServicesManager> NewServices() {
    return VRef<Marigold::Host::VServicesManager>::Adopt(new Marigold::Host::VServicesManager());
}

}  // namespace Marigold::Testing
