#pragma once

// The libraries the upload component loads at run time rather than links,
// each by the file name it ships under (RuntimeLibrary.h loads them).
// On Windows the build names the file it found and copies it beside the DLLs
// (ZENTORQ_RUNTIME_DLLS in cmake/ZentOrqDependencies.cmake), so the name here
// is always the one shipped.

namespace zentorq::runtime_libraries {

#ifdef _WIN32
inline constexpr char kCurl[] = ZENTORQ_CURL_DLL_NAME;
#else
// The soname, which carries libcurl's ABI 4: found by the system's loader
// rules (LD_LIBRARY_PATH, RUNPATH, ld.so.cache), the norm there.
inline constexpr char kCurl[] = "libcurl.so.4";
#endif

} // namespace zentorq::runtime_libraries
