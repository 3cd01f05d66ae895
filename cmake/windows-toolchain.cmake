# 64-bit Windows with Debian's mingw-w64 (posix threads), against the libraries that
# scripts/windows-deps builds from Debian's source packages into a cache outside the clone.
# The tests run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects read this file again; the prefix travels to them as a variable.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QF_WINDOWS_PREFIX)
if(NOT QF_WINDOWS_PREFIX AND DEFINED ENV{QF_WINDOWS_PREFIX})
  set(QF_WINDOWS_PREFIX "$ENV{QF_WINDOWS_PREFIX}")
endif()
if(NOT QF_WINDOWS_PREFIX)
  execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps"
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps failed (${rc})")
  endif()
  string(REGEX REPLACE ".*\n" "" out "${out}")
  set(QF_WINDOWS_PREFIX "${out}" CACHE PATH "Libraries built for Windows by scripts/windows-deps")
endif()

set(CMAKE_FIND_ROOT_PATH "${QF_WINDOWS_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${QF_WINDOWS_PREFIX}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Only Windows' own DLLs at run time: the C++ runtime and winpthreads go in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
find_program(QF_WINE NAMES wine64 wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QF_WINE})
