# Toolchain for the Windows build: 64-bit mingw-w64 cross compilers with the
# posix thread model (std::thread, std::mutex), everything linked statically so
# that the executables need no DLL beyond those of Windows itself.
#
#   cmake -S . -B out/build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DVANTIK_WIN_DEPS=$(bash scripts/win-deps.sh --prefix-only)
#
# VANTIK_WIN_DEPS is the prefix made by scripts/win-deps.sh (include/, lib/,
# lib/cmake/, share/cmake/): OpenSSL, GoogleTest and nlohmann-json built or
# staged for Windows. It may also come from the environment.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTIK_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTIK_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTIK_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTIK_WIN_HOST}-windres)
# The binutils of the target; CMake cannot derive their names from the
# "-posix" compiler names by itself.
find_program(CMAKE_AR ${VANTIK_WIN_HOST}-ar REQUIRED)
find_program(CMAKE_RANLIB ${VANTIK_WIN_HOST}-ranlib REQUIRED)
find_program(CMAKE_NM ${VANTIK_WIN_HOST}-nm)
find_program(CMAKE_OBJDUMP ${VANTIK_WIN_HOST}-objdump)
find_program(CMAKE_STRIP ${VANTIK_WIN_HOST}-strip)

if(NOT VANTIK_WIN_DEPS AND DEFINED ENV{VANTIK_WIN_DEPS})
  set(VANTIK_WIN_DEPS "$ENV{VANTIK_WIN_DEPS}")
endif()
# try_compile projects load this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTIK_WIN_DEPS)

# Headers, libraries and packages come only from the target's sysroot and the
# dependency prefix, never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${VANTIK_WIN_HOST})
if(VANTIK_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VANTIK_WIN_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${VANTIK_WIN_DEPS})
  set(OPENSSL_ROOT_DIR ${VANTIK_WIN_DEPS})
  set(GTEST_ROOT ${VANTIK_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# OpenSSL and GoogleTest are static archives linked into the executables.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# No runtime DLLs: libgcc, libstdc++ and winpthreads go into each executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Windows system libraries at the end of every link line: the usual set, plus
# what static OpenSSL calls into (sockets, the certificate store, the system
# random number generator).
set(VANTIK_WIN_SYSTEM_LIBS
    "-lws2_32 -lcrypt32 -lbcrypt -luser32 -ladvapi32 -lkernel32 -lgdi32 -lshell32 -lole32 -loleaut32 -luuid")
set(CMAKE_C_STANDARD_LIBRARIES "${VANTIK_WIN_SYSTEM_LIBS}")
set(CMAKE_CXX_STANDARD_LIBRARIES "${VANTIK_WIN_SYSTEM_LIBS}")
