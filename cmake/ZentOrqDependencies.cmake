# The third-party packages, found once for every layer (imported targets are
# seen only below the folder that finds them).
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network Concurrent)
find_package(cpprestsdk REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)

# zentorq_pkg(<NAME> <pkg-config module> <CMake package> <its target>): the
# target PkgConfig::<NAME>, from pkg-config (Debian, the MinGW prefix) or, with
# MSVC, where vcpkg gives CMake packages only, from the package's target.
function(zentorq_pkg name module package target)
  if(MSVC)
    find_package(${package} CONFIG REQUIRED)
    add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
    target_link_libraries(PkgConfig::${name} INTERFACE ${target})
    # Also for a user of the headers alone (libcurl, loaded at run time).
    set_target_properties(PkgConfig::${name} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES $<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  endif()
endfunction()
zentorq_pkg(JSONCPP jsoncpp jsoncpp JsonCpp::JsonCpp)
# libcurl posts large files at the network's speed from a worker thread, which
# Qt's upload path (16 KiB pieces handed between threads) does not.
zentorq_pkg(LIBCURL libcurl CURL CURL::libcurl)
# zlib's CRC-32 checks each posted block against the hash pass where the
# processor has no CRC-32C instruction.
find_package(ZLIB REQUIRED)
# On Windows the upload component loads libcurl from the folder of its own DLL
# alone (upload/PyloUpload/internal/RuntimeLibrary.h), so the DLLs loaded at
# run time ship there: ZENTORQ_RUNTIME_DLLS, libcurl and what it needs that
# Windows lacks (zlib1.dll, which the component links too), copied beside the
# DLLs in the build and installed beside them. ZENTORQ_CURL_DLL_NAME is the
# one name the loader asks for.
if(WIN32)
  if(MSVC)
    set(ZENTORQ_RUNTIME_DLLS $<TARGET_FILE:CURL::libcurl>)
    set(ZENTORQ_CURL_DLL_NAME $<TARGET_FILE_NAME:CURL::libcurl>)
  else()
    # Windows builds of libcurl go by several names: CMake's (the MinGW build
    # here), and libcurl-4 or libcurl-x64 from others.
    find_file(ZENTORQ_CURL_DLL NAMES libcurl.dll libcurl-4.dll libcurl-x64.dll HINTS ${LIBCURL_PREFIX}/bin
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    get_filename_component(zlib_dir ${ZLIB_INCLUDE_DIRS} DIRECTORY)
    find_file(ZENTORQ_ZLIB_DLL NAMES zlib1.dll HINTS ${zlib_dir}/bin ${zlib_dir}/lib
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    set(ZENTORQ_RUNTIME_DLLS ${ZENTORQ_CURL_DLL} ${ZENTORQ_ZLIB_DLL})
    get_filename_component(ZENTORQ_CURL_DLL_NAME ${ZENTORQ_CURL_DLL} NAME)
  endif()
endif()
# Beast and Asio, headers only, for the local store service.
if(ZENTORQ_BUILD_SERVICE)
  find_package(Boost 1.74 REQUIRED)
endif()
