// The module loaded as a host loads it.
#include <stdexcept>
#include <string>

#include "support/TestHost.h"

#if defined(_WIN32)
#include <windows.h>

namespace Marigold::Testing {

LoadedModule::LoadedModule() {
    HMODULE module = LoadLibraryW(FTP_MODULE_FILE_NAME);
    if (module == nullptr) throw std::runtime_error("LoadLibraryW failed: " + std::to_string(GetLastError()));
    handle_ = module;
    entry_ = reinterpret_cast<Marigold::VGetPostEncodeCmdIteratorFn>(Symbol(Marigold::kEntryFunctionName));
    if (entry_ == nullptr) throw std::runtime_error("entry function not found");
}

// Unloading ends the life of the module's code, so entry_ and pointers obtained from Symbol must
// not be used after this.
LoadedModule::~LoadedModule() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* LoadedModule::Symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

// Wine's ntdll exports wine_get_version and the Windows one does not. ntdll is mapped into every
// process, so its handle can be fetched without loading it.
bool RunningUnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace Marigold::Testing

#else
#include <dlfcn.h>

namespace Marigold::Testing {

LoadedModule::LoadedModule() {
    // RTLD_NOW resolves the module's undefined functions here, so a missing one fails the load
    // instead of a later call. RTLD_LOCAL keeps its symbols from satisfying those of libraries
    // loaded afterwards.
    handle_ = dlopen(FTP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    entry_ = reinterpret_cast<Marigold::VGetPostEncodeCmdIteratorFn>(Symbol(Marigold::kEntryFunctionName));
    if (entry_ == nullptr) throw std::runtime_error("entry function not found");
}

LoadedModule::~LoadedModule() { dlclose(handle_); }

void* LoadedModule::Symbol(const char* name) const { return dlsym(handle_, name); }

bool RunningUnderWine() { return false; }

}  // namespace Marigold::Testing

#endif
