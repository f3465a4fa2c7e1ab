// Windows only. The connection test's temporary directory (the user's own,
// from GetTempPathW) and its file.
#include <windows.h>

#include <vector>

#include "../../host/windows/VPrivateSecurity.h"
#include "../VTempFiles.h"
#include "VSystemSupport.h"

namespace Marigold {

namespace {

using VWindows::Wide;

// Why the calling thread's last MakeDirectory or MakeFile failed: the system's own code,
// which the one numbering shares.
thread_local std::uint32_t tLastError = 0;

class VWindowsTempFile final : public VTempFileObject {
public:
    explicit VWindowsTempFile(HANDLE handle) : handle_(handle) {}
    HANDLE Get() const { return handle_.Get(); }

private:
    VKernelHandle handle_;
};

class VWindowsTempFiles final : public IVTempFiles {
public:
    bool TemporaryDirectory(UTF16String& path) override {
        // The size first (its NUL included), then the path.
        const DWORD needed = GetTempPathW(0, nullptr);
        if (needed == 0) return false;
        std::vector<wchar_t> buffer(needed + 1, L'\0');
        const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0 || length >= buffer.size()) return false;
        path = UTF16String(reinterpret_cast<const VUnit*>(buffer.data()), length);
        return true;
    }

    VDirectoryState Inspect(const UTF16String& path) override {
        const DWORD attributes = GetFileAttributesW(Wide(path));
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? VDirectoryState::Missing
                                                                                  : VDirectoryState::Refused;
        }
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? VDirectoryState::Usable : VDirectoryState::Refused;
    }

    bool MakeDirectory(const UTF16String& path) override {
        SECURITY_ATTRIBUTES* security = PrivateFiles::VOwnerOnly();
        if (security != nullptr && CreateDirectoryW(Wide(path), security) != FALSE) return true;
        tLastError = GetLastError();
        return false;
    }

    VTempFileId MakeFile(const UTF16String& path) override {
        // Read and write, others may read, always created anew (a file of that name is
        // replaced). A symbolic link of that name is replaced itself, never followed.
        const HANDLE handle = CreateFileW(Wide(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            tLastError = GetLastError();
            return nullptr;
        }
        return new VWindowsTempFile(handle);
    }

    std::uint32_t LastError() override { return tLastError; }

    void Write(VTempFileId file, const void* data, std::size_t size) override {
        auto* windows = dynamic_cast<VWindowsTempFile*>(file);
        if (windows == nullptr) return;
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            DWORD written = 0;
            const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
            if (!WriteFile(windows->Get(), bytes, chunk, &written, nullptr) || written == 0) return;
            bytes += written;
            size -= written;
        }
    }

    void Close(VTempFileId file) override { delete file; }

    void RemoveFile(const UTF16String& path) override { DeleteFileW(Wide(path)); }
};

}  // namespace

IVTempFiles& VPlatformTempFiles() {
    static VWindowsTempFiles files;
    return files;
}

}  // namespace Marigold
