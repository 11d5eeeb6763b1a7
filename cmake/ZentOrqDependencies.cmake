# The third-party packages, found once for every layer (imported targets are
# seen only below the folder that finds them).
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network Concurrent)
find_package(cpprestsdk REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
# libcurl posts large files at the network's speed from a worker thread, which
# Qt's upload path (16 KiB pieces handed between threads) does not.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
# zlib's CRC-32 checks each posted block against the hash pass at memory speed.
find_package(ZLIB REQUIRED)
# Beast and Asio, headers only, for the local store service.
find_package(Boost 1.74 REQUIRED)
