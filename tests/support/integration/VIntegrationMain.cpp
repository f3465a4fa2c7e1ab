// The integration tests' main. The desktop trash that uploaded files go to is a directory
// of the test process's own: GIO reads XDG_DATA_HOME once, on its first use, so it is set
// before any test runs. Under wine the Recycle Bin is the freedesktop.org trash of the
// XDG_DATA_HOME that the test runner gives the program, read when the program starts. The
// password cipher gets a passphrase of the tests' own, so that no test reads or writes the
// user's key file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/integration/VFtpTestServer.h"

#if defined(_WIN32)
#include <windows.h>

namespace {

// The Windows name of a Linux path, through wine.
std::filesystem::path WindowsPath(const std::string& path) {
    using Convert = WCHAR*(CDECL*)(LPCSTR);
    const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (convert == nullptr) return {};
    WCHAR* converted = convert(path.c_str());
    if (converted == nullptr) return {};
    std::filesystem::path windows(converted);
    HeapFree(GetProcessHeap(), 0, converted);
    return windows;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    SetEnvironmentVariableW(L"FTP_POSTENCODE_PASSPHRASE", L"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    if (const char* dataHome = std::getenv("XDG_DATA_HOME")) {
        const std::filesystem::path trash = WindowsPath(std::string(dataHome) + "/Trash/files");
        _wputenv_s(L"TESTS_TRASH_DIR", trash.wstring().c_str());
    }
    return RUN_ALL_TESTS();
}

#else

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const Marigold::Testing::VScratchDirectory dataHome("ftp-data-home");
    ::setenv("XDG_DATA_HOME", dataHome.Path().c_str(), 1);
    ::setenv("FTP_POSTENCODE_PASSPHRASE", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", 1);
    ::setenv("TESTS_TRASH_DIR", (dataHome.Path() / "Trash" / "files").c_str(), 1);
    return RUN_ALL_TESTS();
}

#endif
