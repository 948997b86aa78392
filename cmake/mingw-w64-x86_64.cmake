# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (posix threads flavour), statically: the program
# imports only system DLLs. The dependencies are looked up only in ORVANE_WIN_PREFIX (the prefix that
# scripts/build-windows.sh fills), never in the build machine's own /usr. Programs built here (the unit tests)
# run through Wine.
#
#   cmake -S . -B build-windows/tool -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DORVANE_WIN_PREFIX=/abs/path/deps-<hash>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW_TRIPLE}-windres)

# The prefix comes from the cache or, for try_compile projects that do not see the cache, the environment.
if(NOT ORVANE_WIN_PREFIX AND DEFINED ENV{ORVANE_WIN_PREFIX})
  set(ORVANE_WIN_PREFIX "$ENV{ORVANE_WIN_PREFIX}")
endif()
if(ORVANE_WIN_PREFIX)
  set(ENV{ORVANE_WIN_PREFIX} "${ORVANE_WIN_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW_TRIPLE} ${ORVANE_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: an import library (.dll.a) found first would tie the program to a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config answers from the prefix alone, with the libraries a static link needs.
set(ENV{PKG_CONFIG_LIBDIR} "${ORVANE_WIN_PREFIX}/lib/pkgconfig:${ORVANE_WIN_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# The GCC runtime, the C++ library and winpthreads go into the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine (64-bit loader, called directly: the wrapper script only adds a hint about
# 32-bit Wine).
find_program(ORVANE_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT ORVANE_WINE64)
  find_program(ORVANE_WINE64 NAMES wine64 wine)
endif()
if(ORVANE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_WINE64})
endif()
