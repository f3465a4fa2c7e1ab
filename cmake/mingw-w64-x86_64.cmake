# Cross-building for 64-bit Windows with Debian's mingw-w64 (the -posix compilers, whose
# C++ run-time has std::thread and std::mutex). The test programs run under wine: the
# top CMakeLists.txt sets CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FTP_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FTP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FTP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${FTP_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${FTP_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${FTP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ run-times are linked statically, so that the module and the host need
# only system DLLs and each other. Without --exclude-libs each DLL would export the
# static run-time's symbols, and the second DLL to link against the first would find
# them twice.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT
    "-static -Wl,--exclude-libs,libgcc.a:libgcc_eh.a:libstdc++.a:libwinpthread.a:libpthread.a")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT}")
