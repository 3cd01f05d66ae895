# The libraries of the Windows build, all static (see cmake/windows-toolchain.cmake).
# Windows 10 and later; printf formats as GNU's, which the mingw runtime then follows; the
# POSIX reentrant time calls (gmtime_r) that mingw's time.h maps to the runtime's own.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX __USE_MINGW_ANSI_STDIO=1
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L
                        QF_PRINTF=gnu_printf)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${QF_WINDOWS_PREFIX}")
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 gdi32 crypt32)
set(ZLIB_USE_STATIC_LIBS TRUE)
find_package(ZLIB REQUIRED)

# pkg-config's static flags, as targets of the names the modules use.
function(qf_pkg_static name)
  pkg_check_modules(${name} REQUIRED ${ARGN})
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${name}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_DIRECTORIES "${${name}_STATIC_LIBRARY_DIRS}"
    INTERFACE_LINK_LIBRARIES "${${name}_STATIC_LIBRARIES}")
endfunction()
qf_pkg_static(NICE nice)
qf_pkg_static(GLIB glib-2.0 gio-2.0)
qf_pkg_static(UTF8PROC libutf8proc)
qf_pkg_static(PUGIXML pugixml)
qf_pkg_static(QRENCODE libqrencode)

find_library(USRSCTP_LIBRARY NAMES usrsctp REQUIRED)
find_path(USRSCTP_INCLUDE_DIR NAMES usrsctp.h REQUIRED)
add_library(qf_usrsctp INTERFACE)
target_link_libraries(qf_usrsctp INTERFACE ${USRSCTP_LIBRARY} ws2_32 iphlpapi)
target_include_directories(qf_usrsctp SYSTEM INTERFACE ${USRSCTP_INCLUDE_DIR})

# Boost is header-only here: JSON and URL are compiled once, from their src.hpp.
add_library(qf_boost_headers INTERFACE)
target_include_directories(qf_boost_headers SYSTEM INTERFACE "${QF_WINDOWS_PREFIX}/include")
target_link_libraries(qf_boost_headers INTERFACE ws2_32 mswsock)
add_library(qf_boost_src STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_src.cpp)
target_link_libraries(qf_boost_src PUBLIC qf_boost_headers)
add_library(Boost::json ALIAS qf_boost_src)
add_library(Boost::url ALIAS qf_boost_src)

if(QF_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
