// Windows only. Text conversion.
#include "VSystemSupport.h"

namespace Marigold::VWindows {

// The first call measures, the second converts, both with the same flags so that the lengths
// agree. MB_ERR_INVALID_CHARS makes ill-formed bytes fail instead of being replaced.
bool ToWide(const std::string& bytes, std::wstring& out, UINT codePage) {
    out.clear();
    // Handled here because the system call treats a size of 0 as an error.
    if (bytes.empty()) return true;
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (length <= 0) return false;
    out.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size, out.data(), length) == length;
}

// Works like ToWide; a lone surrogate makes it return false.
bool ToUtf8(const std::wstring& wide, std::string& out) {
    out.clear();
    if (wide.empty()) return true;
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return false;
    out.resize(static_cast<std::size_t>(length));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, out.data(), length, nullptr,
                               nullptr) == length;
}

}  // namespace Marigold::VWindows
