// Windows only. Text conversion and owner-only security attributes.
#include "VSystemSupport.h"

#include <sddl.h>

#include <vector>

namespace Marigold::VWindows {

bool ToWide(const std::string& bytes, std::wstring& out, UINT codePage) {
    out.clear();
    if (bytes.empty()) return true;
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (length <= 0) return false;
    out.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size, out.data(), length) == length;
}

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

namespace {

// The current user's token information (a TOKEN_USER), empty when it cannot be read.
std::vector<unsigned char> UserToken() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    const VKernelHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

// The current user's SID as text ("S-1-5-21-..."), empty when it cannot be read.
std::wstring UserSid() {
    std::vector<unsigned char> token = UserToken();
    if (token.empty()) return {};
    VLocalText text;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(token.data())->User.Sid, text.Put())) return {};
    return text.Get();
}

}  // namespace

VOwnerOnly::VOwnerOnly() {
    const std::wstring sid = UserSid();
    if (sid.empty()) return;
    // A protected DACL (no inherited entries) with one entry: full access for the user,
    // inherited by what is made inside a directory.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor_.Put(),
                                                              nullptr)) {
        descriptor_.Detach();
        return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_.Get();
    attributes_.bInheritHandle = FALSE;
}

bool IsCurrentUser(PSID sid) {
    static const std::vector<unsigned char> token = UserToken();
    return !token.empty() && sid != nullptr && IsValidSid(sid) &&
           EqualSid(reinterpret_cast<const TOKEN_USER*>(token.data())->User.Sid, sid);
}

VOwnerOnly& OwnerOnly() {
    static VOwnerOnly attributes;
    return attributes;
}

}  // namespace Marigold::VWindows
