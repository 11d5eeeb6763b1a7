# zentorq_library(<name> <macro base> INCLUDE_ROOT <dir> [NAMESPACE ns] sources...):
# a shared library with its own export header, hidden symbols, only its
# namespace in the dynamic symbol table, and <dir> as its include root. Its
# public headers are listed apart (target_sources(<name> PUBLIC FILE_SET HEADERS
# FILES ...), relative to the include root, which is also where they install);
# a header left out stays internal and never ships.
set(ZENTORQ_EXPORT_DIR ${PROJECT_BINARY_DIR}/exports)
set(ZENTORQ_INCLUDE_INSTALL_DIR ${CMAKE_INSTALL_INCLUDEDIR}/ZentOrq)

function(zentorq_library name base)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "NAMESPACE;INCLUDE_ROOT" "")
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE zentorq)
  endif()
  if(NOT ARG_INCLUDE_ROOT)
    message(FATAL_ERROR "zentorq_library(${name}): INCLUDE_ROOT is required")
  endif()
  add_library(${name} SHARED ${ARG_UNPARSED_ARGUMENTS})
  # Version scripts are for ELF linkers; elsewhere hidden visibility (macOS) or
  # the export macros' __declspec (Windows, MinGW and MSVC alike) alone apply.
  if(UNIX AND NOT APPLE)
    set(ZENTORQ_NAMESPACE ${ARG_NAMESPACE})
    set(map ${ZENTORQ_EXPORT_DIR}/${name}.map)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/exports.map.in ${map} @ONLY)
    target_link_options(${name} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
  add_library(ZentOrq::${name} ALIAS ${name})
  string(TOLOWER ${base} lower)
  generate_export_header(${name} BASE_NAME ${base}
    EXPORT_FILE_NAME ${ZENTORQ_EXPORT_DIR}/${lower}_export.h)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${ARG_INCLUDE_ROOT}>
    $<BUILD_INTERFACE:${ZENTORQ_EXPORT_DIR}>
    $<INSTALL_INTERFACE:${ZENTORQ_INCLUDE_INSTALL_DIR}>)
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  # The DLL has the library's own name (ZentOrqStoreService.dll), as applications load it.
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  endif()
  # Two sets, as the build tree, where the export header lies, may sit inside
  # the source tree.
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${ARG_INCLUDE_ROOT})
  target_sources(${name} PUBLIC FILE_SET export_header TYPE HEADERS BASE_DIRS ${ZENTORQ_EXPORT_DIR}
    FILES ${ZENTORQ_EXPORT_DIR}/${lower}_export.h)
endfunction()
