// A host for the tests: the reference services manager, and the module's entry function
// either from the shared library (as a host loads it) or linked in.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "FTP/boundary/IVPostEncodeCmd.h"
#include "FTP/boundary/VRef.h"
#include "services/HostServices.h"

namespace testsupport {

using Marigold::VRef;

// The built module, loaded with dlopen the way a host loads it.
class LoadedModule {
public:
    LoadedModule() {
        handle_ = dlopen(FTP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        entry_ = reinterpret_cast<Marigold::VGetPostEncodeCmdIteratorFn>(
            dlsym(handle_, Marigold::kEntryFunctionName));
        if (entry_ == nullptr) throw std::runtime_error("entry function not found");
    }
    ~LoadedModule() { dlclose(handle_); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    Marigold::VGetPostEncodeCmdIteratorFn Entry() const { return entry_; }
    void* Symbol(const char* name) const { return dlsym(handle_, name); }

private:
    void* handle_ = nullptr;
    Marigold::VGetPostEncodeCmdIteratorFn entry_ = nullptr;
};

inline VRef<Marigold::Host::VServicesManager> NewServices() {
    return VRef<Marigold::Host::VServicesManager>::Adopt(new Marigold::Host::VServicesManager());
}

}  // namespace testsupport
