// Windows only. The local files of an upload: file attributes for what a
// path is, FindFirstFileW for a directory's entries.
#include <windows.h>

#include <memory>
#include <vector>

#include "../VFtpErrorCodes.h"
#include "../VLocalFiles.h"
#include "VSystemSupport.h"

namespace Marigold {

namespace {

using VWindows::Wide;

// The order of the tests decides. A link to a directory carries both the reparse and the directory
// bit: ListDirectory passes false and gets Link for it, while KindOf passes true, since its
// attributes are those of the target it has opened. Any reparse point counts as a link here,
// whatever its tag.
VLocalKind KindOfAttributes(DWORD attributes, bool followLinks) {
    if (!followLinks && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return VLocalKind::Link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return VLocalKind::Directory;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return VLocalKind::Special;
    return VLocalKind::File;
}

class VWindowsLocalFiles final : public IVLocalFiles {
public:
    // The path is opened with no access rights, which is enough to ask for attributes and type.
    // Without FILE_FLAG_BACKUP_SEMANTICS the open would fail for a directory. Any failed open
    // comes back as Missing.
    VLocalKind KindOf(const UTF16String& path) override {
        // Followed like a link to a directory that the user handed over.
        VKernelHandle file(CreateFileW(Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!file) return VLocalKind::Missing;
        BY_HANDLE_FILE_INFORMATION information{};
        const bool known = GetFileInformationByHandle(file.Get(), &information) != FALSE;
        const DWORD type = GetFileType(file.Get());
        file.Reset();
        // Without attributes only the handle's type is left to go by.
        if (!known) return type == FILE_TYPE_DISK ? VLocalKind::File : VLocalKind::Special;
        if (type != FILE_TYPE_DISK) return VLocalKind::Special;
        return KindOfAttributes(information.dwFileAttributes, true);
    }

    std::optional<std::uint64_t> SizeOf(const UTF16String& path) override {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(Wide(path), GetFileExInfoStandard, &data)) return std::nullopt;
        // The cast comes before the shift, because a 32-bit value cannot be shifted by 32. A high
        // part of 1 and a low part of 5 give 4294967301.
        return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }

    // On failure entries keeps what was found up to then; error is written only when false is
    // returned.
    bool ListDirectory(const UTF16String& path, std::vector<VLocalEntry>& entries, std::uint32_t& error) override {
        entries.clear();
        std::wstring pattern(Wide(path));
        if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
        pattern += L'*';
        WIN32_FIND_DATAW found{};
        VSearchHandle search(FindFirstFileW(pattern.c_str(), &found));
        if (!search) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND) return true;  // an empty directory of a drive's root
            error = code;
            return false;
        }
        bool listed = true;
        // FindFirstFileW has already filled in the first entry, so the body runs before the first
        // FindNextFileW.
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            entries.push_back({UTF16String(reinterpret_cast<const VUnit*>(name.c_str())),
                               KindOfAttributes(found.dwFileAttributes, false)});
        } while (FindNextFileW(search.Get(), &found));
        // Read before Reset, which may change the last error. The loop ends alike at the last
        // entry and on a failure, and only this code tells them apart.
        const DWORD code = GetLastError();
        search.Reset();
        if (code != ERROR_NO_MORE_FILES) {
            error = code;
            listed = false;
        }
        return listed;
    }

    // Reads in pieces of 1 MiB, so memory use does not grow with the file. hex stays empty unless
    // the whole file was read.
    bool FileDigest(const UTF16String& path, VDigestAlgorithm algorithm, std::string& hex) override {
        hex.clear();
        std::unique_ptr<VDigest> digest = VMakeDigest(algorithm);
        VKernelHandle file = OpenToRead(path);
        if (!digest || !file) return false;
        std::vector<std::uint8_t> buffer(1 << 20);
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(file.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return false;
            if (got == 0) break;
            digest->Update(buffer.data(), got);
        }
        hex = digest->Finish();
        return !hex.empty();
    }

private:
    // A file on a disk, never a device, a pipe or a console.
    static VKernelHandle OpenToRead(const UTF16String& path) {
        VKernelHandle file(CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (file && GetFileType(file.Get()) != FILE_TYPE_DISK) file.Reset();
        return file;
    }
};

}  // namespace

IVLocalFiles& VPlatformLocalFiles() {
    static VWindowsLocalFiles files;
    return files;
}

}  // namespace Marigold
