/*
 * Finds the module and the message catalogues relative to the program, loads the module and keeps
 * what it hands out. Open prepares the services and their block store first, then passes them to
 * the module's entry function and goes from iterator to command to property vault. The store
 * checks the settings and delivery blocks and remembers a failed write, which ReleaseCommand
 * reports once the command is gone. Teardown runs in the reverse order of acquisition, services
 * after everything that may still use them.
 */
#include "ModuleHost.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <cstdio>

#include "FTP/host/StringUtils.h"
#include "FTP/settings/CVFTPSettings.h"
#include "FTP/settings/VDeliveryBlock.h"
#include "Translate.h"

#if defined(_WIN32)
#include "tuqfoundation/windows/VSystemText.h"
#endif

namespace Marigold::Cli {

#if defined(_WIN32)

using WindowsText::Utf8;
using WindowsText::Wide;

// On Windows the module lies beside the program, where a DLL is looked for first.
std::string VDefaultModulePath() {
    // Windows paths reach at most about 32767 characters, so this buffer holds the longest one.
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is cut and the buffer's size returned, so a length equal to the
    // size is treated as failure.
    if (length == 0 || length >= path.size()) return std::string();
    path.resize(length);
    const std::size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) return std::string();
    return Utf8(path.substr(0, separator + 1)) + POSTENCODE_MODULE_BUILT_FROM_BINDIR;
}

// The catalogues lie beside the program too, in its folder "locale".
std::string VCatalogueDirectory() {
    const std::string module = VDefaultModulePath();
    if (module.empty()) return std::string();
    // Cuts the module's relative path off the end again to get the program's folder, which works
    // because VDefaultModulePath ends its result with exactly that constant. A change to how that
    // path is built must be followed here.
    return module.substr(0, module.size() - std::char_traits<char>::length(POSTENCODE_MODULE_BUILT_FROM_BINDIR)) +
           POSTENCODE_LOCALEDIR_FROM_BINDIR;
}

#else

namespace {

// The program's folder with its '/', found through /proc/self/exe; empty when unreadable.
std::string ProgramDirectory() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    // readlink cuts a long path without an error and adds no terminating zero, so a completely
    // filled buffer may hold a partial path and is refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return std::string();
    path.resize(static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1);
}

}  // namespace

std::string VDefaultModulePath() {
    const std::string directory = ProgramDirectory();
    if (directory.empty()) return std::string();
    const std::string installed = directory + POSTENCODE_MODULE_FROM_BINDIR;
    const std::string built = directory + POSTENCODE_MODULE_BUILT_FROM_BINDIR;
    // Neither there: name the installed place, where a missing module is worth reporting.
    if (access(installed.c_str(), F_OK) != 0 && access(built.c_str(), F_OK) == 0) return built;
    return installed;
}

// Installed, <prefix>/share/locale; in the build tree, the same place under the build.
std::string VCatalogueDirectory() {
    const std::string directory = ProgramDirectory();
    return directory.empty() ? std::string() : directory + POSTENCODE_LOCALEDIR_FROM_BINDIR;
}

#endif

std::string VHexCode(std::uint32_t code) {
    char text[16];
    // Padded to eight digits, so 5 becomes 0x00000005; ten characters and the terminator fit the
    // buffer.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

std::string VFormatReport(VResult code, const UTF16String& text) {
    std::string utf8;
    // Text that cannot be converted is replaced by a notice, so the report and its code still
    // reach the user.
    if (!StringUtils::VUTF16ToUTF8(text, utf8)) utf8 = VTr("(the module's text is not well-formed UTF-16)");
    // The module's text comes in the user's language already (the localized-string
    // service); the code stays as it is, for a search or a script.
    return code == V_OK ? VFill(VTr("info: {text}"), {{"text", utf8}})
                        : VFill(VTr("error {code}: {text}"), {{"code", VHexCode(code)}, {"text", utf8}});
}

// Returns what is wrong with a settings block, or an empty string when its lengths add up. The
// size test has to stay first, because u32 indexes the block without checking bounds.
std::string VSettingsBlockDamage(const std::vector<std::uint8_t>& block) {
    const auto u32 = [&](std::size_t at) {
        // Puts the value together from little-endian bytes, whatever the host's byte order: 40 00
        // 00 00 gives 64.
        return static_cast<std::uint32_t>(block[at]) | static_cast<std::uint32_t>(block[at + 1]) << 8 |
               static_cast<std::uint32_t>(block[at + 2]) << 16 | static_cast<std::uint32_t>(block[at + 3]) << 24;
    };
    if (block.size() < kFTPSettingsHeaderSize)
        return std::to_string(block.size()) + " bytes, shorter than the " + std::to_string(kFTPSettingsHeaderSize) +
               " of its fixed part";
    if (u32(0) != kFTPSettingsFixedPartLength) return "its first value is " + std::to_string(u32(0)) + ", not 64";
    // Four 32-bit lengths, at offsets 52, 56, 60 and 64, are summed in 64 bits so that huge values
    // cannot wrap round and pass the test. They count two-byte units: lengths 3, 0, 5 and 0 need
    // 16 bytes after the header. Bytes beyond that are accepted.
    std::uint64_t units = 0;
    for (std::size_t i = 0; i < 4; ++i) units += u32(52 + 4 * i);
    if (kFTPSettingsHeaderSize + 2 * units > block.size())
        return "its texts' lengths reach past its end (" + std::to_string(block.size()) + " bytes)";
    return {};
}

std::string VDeliveryBlockDamage(const std::vector<std::uint8_t>& block) {
    // The entries are read just to see whether the block parses and are then dropped; the reader's
    // message is the verdict.
    std::vector<VDeliveryEntry> entries;
    return VReadDeliveryBlock(block.data(), block.size(), entries);
}

// Both checks are registered in the constructor, before anyone can fetch a block through this
// store.
VCheckedBlockStore::VCheckedBlockStore(std::string directory) : disk_(std::move(directory)) {
    disk_.SetBlockCheck(kFTPSettingsBlockTag, &VSettingsBlockDamage);
    disk_.SetBlockCheck(kFTPDeliveryBlockTag, &VDeliveryBlockDamage);
}

std::string VCheckedBlockStore::TrustProblem() const {
    // The settings block's problem is told first; the delivery block is asked about when the first
    // has none.
    std::string problem = disk_.TrustProblem(kFTPSettingsBlockTag);
    return problem.empty() ? disk_.TrustProblem(kFTPDeliveryBlockTag) : problem;
}

bool VCheckedBlockStore::SettingsUnread() {
    return disk_.FoundUnusable(kFTPSettingsBlockTag) || disk_.FoundUnusable(kFTPDeliveryBlockTag);
}

bool VCheckedBlockStore::Store(std::uint32_t tag, const std::uint8_t* data, std::uint32_t size) {
    const bool kept = disk_.Store(tag, data, size);
    // The flag is not cleared by a later write that succeeds, so one lost block is enough for
    // ReleaseCommand to report failure.
    if (!kept) failed_ = true;
    return kept;
}

std::optional<std::vector<std::uint8_t>> VCheckedBlockStore::Fetch(std::uint32_t tag) { return disk_.Fetch(tag); }

// The module stays loaded for the life of the process (it keeps the memory service it was
// given until then): on Windows it is never freed, elsewhere dlopen's RTLD_NODELETE keeps it.
#if defined(_WIN32)
void VModuleHost::VLibraryTraits::Release(void*) {}
#else
void VModuleHost::VLibraryTraits::Release(void* library) { dlclose(library); }
#endif

// Returns a host with library, iterator, command and vault all in place, or null with error filled
// in. On an early return the unique_ptr destroys the half-built host, and the destructor releases
// whatever had been obtained by then.
std::unique_ptr<VModuleHost> VModuleHost::Open(const std::string& modulePath, const std::string& storeDirectory,
                                               std::string& error, bool runOnly, bool keysOwnWords) {
    std::unique_ptr<VModuleHost> host(new VModuleHost());
    host->store_ = std::make_shared<VCheckedBlockStore>(storeDirectory);
    host->storeDirectory_ = storeDirectory;
    host->services_ = VRef<Host::VServicesManager>::Adopt(new Host::VServicesManager());
    host->services_->SetBlockStore(host->store_);
    // Set before the entry function receives the services, so the module meets the restricted
    // store from its first call.
    if (runOnly) host->services_->SetHostEntriesAvailable(false, true);
    // Output for scripts (keysOwnWords) has the texts the module's keys carry: neither this
    // platform's wording nor the user's language.
    if (!keysOwnWords) {
        Host::VApplyPlatformWording(*host->services_);
        host->services_->SetCatalogue(VModuleTexts());
    }
    // The sink captures its own copy of the pointer to the mute flag, not the host, and reads the
    // flag at each report, so muting takes effect from the next one.
    host->services_->SetReportSink([muted = host->muted_](const Host::VErrorReport& report) {
        if (muted->load()) return;
        const std::string line = VFormatReport(report.code, report.text) + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    });

    // RTLD_NODELETE: the module expects to stay for the life of the process (it keeps the
    // memory service it was given until then), and a report at exit, a sanitizer's say,
    // can still name its code.
#if defined(_WIN32)
    host->library_.Reset(LoadLibraryW(Wide(modulePath).c_str()));
    if (!host->library_) {
        error = VFill(VTr("cannot load the module {path}: {reason}"),
                      {{"path", modulePath}, {"reason", WindowsText::ErrorText(GetLastError())}});
        return nullptr;
    }
    auto entry = reinterpret_cast<VGetPostEncodeCmdIteratorFn>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(host->library_.Get()), kEntryFunctionName)));
    if (entry == nullptr) {
        error = VFill(
            VTr("the module {path} has no entry function {name}: {reason}"),
            {{"path", modulePath}, {"name", kEntryFunctionName}, {"reason", WindowsText::ErrorText(GetLastError())}});
        return nullptr;
    }
#else
    // Clears any older error, so that the text read after a failed dlopen belongs to this call.
    dlerror();
    // RTLD_NOW resolves the module's functions here, so a missing one fails the load with a
    // message instead of ending the process at its first call. RTLD_LOCAL keeps its symbols from
    // serving libraries loaded later.
    host->library_.Reset(dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!host->library_) {
        const char* reason = dlerror();
        error = VFill(VTr("cannot load the module {path}: {reason}"),
                      {{"path", modulePath}, {"reason", reason != nullptr ? reason : VTr("unknown reason")}});
        return nullptr;
    }
    dlerror();
    auto entry = reinterpret_cast<VGetPostEncodeCmdIteratorFn>(dlsym(host->library_.Get(), kEntryFunctionName));
    if (entry == nullptr) {
        const char* reason = dlerror();
        // dlsym may give null without an error, when the symbol's value is itself null; dlerror
        // then has no text, and the message goes without a reason.
        error = reason != nullptr ? VFill(VTr("the module {path} has no entry function {name}: {reason}"),
                                          {{"path", modulePath}, {"name", kEntryFunctionName}, {"reason", reason}})
                                  : VFill(VTr("the module {path} has no entry function {name}"),
                                          {{"path", modulePath}, {"name", kEntryFunctionName}});
        return nullptr;
    }

#endif

    VResult result = entry(host->iterator_.Put(), host->services_.Get());
    // The pointer is tested along with the result here and in the steps below, since a module
    // could report success and hand back nothing.
    if (result != V_OK || !host->iterator_) {
        error = VFill(VTr("the module's {name} failed: {code}"),
                      {{"name", kEntryFunctionName}, {"code", VHexCode(result)}});
        return nullptr;
    }
    std::uint32_t count = 0;
    result = host->iterator_->GetCommandCount(&count);
    if (result != V_OK || count == 0) {
        error = VFill(VTr("the module offers no command (GetCommandCount: {code}, count {count})"),
                      {{"code", VHexCode(result)}, {"count", std::to_string(count)}});
        return nullptr;
    }
    // The host works with the first command alone, whatever the count says.
    result = host->iterator_->GetCommand(0, host->command_.Put());
    if (result != V_OK || !host->command_) {
        error = VFill(VTr("the module's command could not be created: {code}"), {{"code", VHexCode(result)}});
        return nullptr;
    }
    result = host->command_->GetPropertyVault(host->vault_.Put());
    if (result != V_OK || !host->vault_) {
        error = VFill(VTr("the module's command has no property vault: {code}"), {{"code", VHexCode(result)}});
        return nullptr;
    }
    return host;
}

// The vault goes before the command it came from. The store is asked last, because the release
// itself can write blocks. The answer covers every write since Open, and a second call finds
// nothing left to release.
bool VModuleHost::ReleaseCommand() {
    vault_.Reset();
    command_.Reset();
    return !store_->Failed();
}

VModuleHost::~VModuleHost() {
    // After ReleaseCommand the first two resets do nothing. The library is not touched here: as a
    // member it is destroyed after this body, so the module's code is still loaded while its
    // objects are released.
    vault_.Reset();
    command_.Reset();
    iterator_.Reset();
    services_.Reset();
}

}  // namespace Marigold::Cli
