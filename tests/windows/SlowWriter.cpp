// Windows only.
// A writer for the watch folder's tests under wine: it holds a file open for writing (sharing
// reading only, as encoders do) while it writes it in pieces with pauses between, so that the
// watcher can tell the file is still being written only by the open that shares nothing; the
// Linux side's writers are invisible to wine's sharing rules.
//
// SlowWriter PATH PIECES PAUSE_MS (PATH in the ANSI code page; the tests' paths are ASCII): writes PIECES pieces of 64 KiB (byte i of the file is
// i % 251), waits PAUSE_MS after each but the last, closes the file and ends with 0. It
// prints "open" once the first piece is written.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: SlowWriter PATH PIECES PAUSE_MS\n", stderr);
        return 2;
    }
    const long pieces = std::strtol(argv[2], nullptr, 10);
    const long pause = std::strtol(argv[3], nullptr, 10);
    const HANDLE file =
        CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot create the file: error %lu\n", GetLastError());
        return 1;
    }
    constexpr DWORD kPiece = 64 * 1024;
    std::vector<unsigned char> piece(kPiece);
    unsigned long long at = 0;
    for (long i = 0; i < pieces; ++i) {
        for (DWORD j = 0; j < kPiece; ++j) piece[j] = static_cast<unsigned char>((at + j) % 251);
        DWORD written = 0;
        if (!WriteFile(file, piece.data(), kPiece, &written, nullptr) || written != kPiece) {
            std::fprintf(stderr, "cannot write the file: error %lu\n", GetLastError());
            CloseHandle(file);
            return 1;
        }
        at += kPiece;
        FlushFileBuffers(file);
        if (i == 0) {
            std::puts("open");
            std::fflush(stdout);
        }
        if (i + 1 < pieces) Sleep(static_cast<DWORD>(pause));
    }
    CloseHandle(file);
    return 0;
}
