# Cross-building for 64-bit Windows on Debian with MinGW-w64, posix threads flavour
# (g++-mingw-w64-x86-64-posix): std::thread and std::mutex then work as on Linux, through
# winpthreads.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QRV_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix names, not the alternatives: the win32-threads flavour has no std::thread in GCC 12.
set(CMAKE_C_COMPILER ${QRV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QRV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QRV_MINGW_TRIPLE}-windres)

# Libraries, headers and packages come from the MinGW sysroot only: /usr/include holds glibc's
# headers, which must never be mixed into a Windows build.
set(CMAKE_FIND_ROOT_PATH /usr/${QRV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The editor loads the DLL into a process that brings no MinGW runtime, so libgcc, libstdc++ and
# winpthread are linked in. -static covers all three: MinGW's import libraries of the system DLLs
# (kernel32, ws2_32, ...) are plain archives, so those stay DLL imports.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine: ctest and test discovery start every program through this wrapper.
get_filename_component(QRV_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QRV_WINE_RUN})
