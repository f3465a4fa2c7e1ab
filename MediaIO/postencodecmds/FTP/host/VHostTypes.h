// Types that every object crossing the host/module boundary shares: identifiers,
// result codes and the base interface. Both sides compile against this header.
#pragma once

#include <cstdint>
#include <utility>

namespace Marigold {

using VResult = std::uint32_t;

// Codes keep the host's values: the top bits 0xC... mark failures, 0x4... statuses that
// are neither failures nor V_OK. Inside the module only V_OK counts as success.
inline constexpr VResult V_OK = 0x00000000u;
inline constexpr VResult V_E_POINTER = 0xC0080001u;
inline constexpr VResult V_E_INVALIDARG = 0xC0080002u;
inline constexpr VResult V_E_UNSUPPORTED = 0xC0080003u;
inline constexpr VResult V_E_EXCEPTION = 0xC0010005u;
inline constexpr VResult V_E_NOSERVICE = 0xC00B0002u;
inline constexpr VResult V_E_NOINTERFACE = 0xC00D0002u;
inline constexpr VResult V_S_NOINTERFACE = 0x400D0001u;
inline constexpr VResult V_S_NOTIMPL = 0x400D0003u;
inline constexpr VResult V_E_FTP = 0xC0160001u;

static_assert(sizeof(VResult) == 4, "VResult is 32 bits wide on every platform");

constexpr bool VFailed(VResult result) { return (result & 0x80000000u) != 0; }

// The one boundary guard, kept with the host types so that the module and the property
// library use the same one: runs one operation's body where the host called in. Any
// exception, a failed allocation included, becomes V_E_EXCEPTION, so that nothing but a
// result code crosses back; the body's own result is returned otherwise, and the effects
// it made before stand.
template <class Body>
VResult VGuarded(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return V_E_EXCEPTION;
    }
}

// A 128-bit interface identifier in the usual Windows layout.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

// Field by field, in layout order, stopping at the first difference. Identifiers are
// only ever compared for equality.
constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

inline constexpr GUID IID_IVUnknown = {0x32849172, 0x11D6, 0x4014, {0x9F, 0x64, 0xDA, 0xD7, 0x74, 0x9C, 0x18, 0x1D}};

// Every interface starts with these three operations, in this order.
class IVUnknown {
public:
    virtual VResult QueryInterface(const GUID& identifier, void** out) = 0;  // slot 0
    virtual std::uint32_t AddRef() = 0;                                      // slot 1
    virtual std::uint32_t Release() = 0;                                     // slot 2

protected:
    ~IVUnknown() = default;  // objects go through Release, never through delete
};

}  // namespace Marigold
