# Cross build for 64-bit Windows with Debian's MinGW-w64 (the -posix compilers:
# std::thread and std::mutex need the winpthreads model), tests run under Wine.
# -DZENTORQ_MINGW_PREFIX=<dir> names the cross-built dependencies (Qt,
# cpprestsdk, ...); scripts/test-windows builds them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZENTORQ_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER /usr/bin/${ZENTORQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${ZENTORQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/${ZENTORQ_MINGW_TRIPLE}-windres)

# try_compile projects read this file again: hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENTORQ_MINGW_PREFIX)
# Found only there: the MinGW runtime, the prefix, and what the command line adds
# (-DCMAKE_FIND_ROOT_PATH=<an installed tree>).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ZENTORQ_MINGW_TRIPLE} ${ZENTORQ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(ZENTORQ_MINGW_PREFIX)
  list(APPEND CMAKE_PREFIX_PATH ${ZENTORQ_MINGW_PREFIX})
  # pkg-config sees the cross-built .pc files only, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${ZENTORQ_MINGW_PREFIX}/lib/pkgconfig:/usr/${ZENTORQ_MINGW_TRIPLE}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Executables run through Wine (ctest, gtest discovery); the runner finds the
# DLLs of the prefix and of the compiler's runtime.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${ZENTORQ_MINGW_PREFIX} ${CMAKE_BINARY_DIR}/wineprefix)
