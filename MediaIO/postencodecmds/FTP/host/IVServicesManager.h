// The host's services manager and the named services the module uses, as the module's
// calls fix them. Positions in each table are the host's; a slot the module never calls
// is declared so that the ones it does call sit where the host has them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "UTF16String.h"
#include "VHostTypes.h"

namespace Marigold {

class IVServicesManager : public IVUnknown {
public:
    // Looks up a named service. *service stays null when it is not available.
    virtual VResult AcquireService(const char* name, std::int32_t selector, void** service) = 0;  // slot 3
    // Gives back a service acquired with the same name and selector.
    virtual VResult ReleaseService(const char* name, std::int32_t selector, void** service) = 0;  // slot 4

protected:
    ~IVServicesManager() = default;
};

inline constexpr const char kMemoryServiceName[] = "Mari Memory Service";
inline constexpr const char kErrorManagerServiceName[] = "Mari Error Manager Service";
inline constexpr const char kHostServiceName[] = "Mari Host Service";
inline constexpr const char kLocStringServiceName[] = "TUQ LocString Service";
inline constexpr std::int32_t kHostServiceSelector = 2;
inline constexpr std::int32_t kDefaultServiceSelector = 0;

// "Mari Error Manager Service".
class IVErrorManagerService {
public:
    virtual VResult Reserved0() = 0;
    virtual VResult Reserved1() = 0;
    virtual VResult Reserved2() = 0;
    virtual VResult Reserved3() = 0;
    // code: 0 for information, a failure code otherwise; text: NUL-terminated UTF-16.
    virtual VResult ReportError(VResult code, std::int32_t severity, std::int32_t flags,
                                const VUnit* text) = 0;  // slot 4

protected:
    ~IVErrorManagerService() = default;
};

// "TUQ LocString Service". A key is "$$$/TUQ/Codec/Common/" NAME "=" English text.
class IVLocStringService {
public:
    virtual VResult Reserved0() = 0;
    virtual VResult Reserved1() = 0;
    virtual UTF16String GetLocalizedString(const char* key) = 0;  // slot 2
    virtual std::uint32_t AddRef() = 0;                           // slot 3
    virtual std::uint32_t Release() = 0;                          // slot 4

protected:
    ~IVLocStringService() = default;
};

// "Mari Host Service": a table of plain functions, not an object. A null entry means the
// operation is not available.
using VHostUnusedFn = void (*)();
// Stores a block under a four-character tag.
using VHostStoreBlockFn = void (*)(std::uint32_t tag, const void* data, std::uint32_t size);
// Fetches a block: with a null buffer *size becomes the size needed (0 when nothing is
// stored); with a buffer, up to *size bytes are copied and *size becomes the block's size.
using VHostFetchBlockFn = void (*)(std::uint32_t tag, void* buffer, std::uint32_t* size);

struct VHostService {
    VHostUnusedFn unused[17];      // entries 0 to 16
    VHostStoreBlockFn StoreBlock;  // entry 17
    VHostFetchBlockFn FetchBlock;  // entry 18
};
static_assert(offsetof(VHostService, StoreBlock) == 17 * sizeof(void*));

}  // namespace Marigold
