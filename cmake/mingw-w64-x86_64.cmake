# Cross build for 64-bit Windows with Debian's MinGW-w64 (package g++-mingw-w64-x86-64-posix).
#
# The -posix compilers are named on purpose: the plain x86_64-w64-mingw32-g++ uses the win32
# thread model, whose libstdc++ has no std::mutex, std::thread or std::condition_variable.
# Everything is linked statically (libgcc, libstdc++, winpthread), so a test executable runs
# under Wine or on a Windows machine without any MinGW DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TROVELA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TROVELA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TROVELA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TROVELA_MINGW_TRIPLE}-windres)

# Headers and libraries come from the MinGW sysroot only, never from the build machine's
# /usr/include or /usr/lib; programs (the code generators, wine) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TROVELA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables run through Wine (the wine64 loader; no 32-bit Wine is needed).
# The caller may name another emulator, or none, with -DCMAKE_CROSSCOMPILING_EMULATOR=...
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(TROVELA_WINE wine)
  if(TROVELA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${TROVELA_WINE}")
  endif()
endif()
