# Every install rule of the project: the libraries with their public headers
# (each library's FILE_SET HEADERS, and the client's registry set, which
# installs beside the reply handling's headers), the programs, a CMake package
# (find_package(ZentOrqStoreService CONFIG [COMPONENTS Blocking])) and two
# pkg-config files (zentorqstoreservice, zentorqstoreservice-blocking).
include(CMakePackageConfigHelpers)

set(ZENTORQ_INSTALLED_LIBRARIES
  ZentOrqLog HeskDevService ZentOrqUserService ZentOrqService ZentTrubDataManagement ZentOrqStoreService)
if(TARGET PyloUpload)
  list(APPEND ZENTORQ_INSTALLED_LIBRARIES PyloUpload)
endif()
set(ZENTORQ_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZentOrqStoreService)

# The libraries load one another from their own folder, the programs from ../lib,
# wherever the prefix is moved to.
set_target_properties(${ZENTORQ_INSTALLED_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
# The same in the build tree, where they share one folder too: a build path
# CMake would rewrite at install is padded with empty entries, which the
# loader reads as the current directory and searches for every library.
set_target_properties(${ZENTORQ_INSTALLED_LIBRARIES} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
# The reply handling is headers only: it installs its headers and nothing to link.
install(TARGETS ${ZENTORQ_INSTALLED_LIBRARIES} ZentOrqResponseHandling EXPORT ZentOrqStoreServiceTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  FILE_SET HEADERS DESTINATION ${ZENTORQ_INCLUDE_INSTALL_DIR} COMPONENT development
  FILE_SET export_header DESTINATION ${ZENTORQ_INCLUDE_INSTALL_DIR} COMPONENT development
  FILE_SET registry DESTINATION ${ZENTORQ_INCLUDE_INSTALL_DIR} COMPONENT development)
# What the upload component loads at run time, from its own folder alone.
if(WIN32 AND TARGET PyloUpload)
  install(FILES ${ZENTORQ_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()


# Only what was built: ZENTORQ_BUILD_APPS=OFF leaves the programs out.
if(ZENTORQ_BUILD_APPS)
  file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(pylo-store PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  # pylo-store-service links none of the shared libraries: it needs no rpath.
  install(TARGETS pylo-store RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  if(TARGET pylo-store-man)
    get_target_property(man_page pylo-store-man MAN_PAGE)
    install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endif()
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/apps/pylo-store/pylo-store-completion.bash RENAME pylo-store
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)
  endif()
  if(TARGET pylo-store-service)
    install(TARGETS pylo-store-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endif()

install(EXPORT ZentOrqStoreServiceTargets NAMESPACE ZentOrq:: DESTINATION ${ZENTORQ_PACKAGE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZentOrqStoreServiceConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/ZentOrqStoreServiceConfig.cmake
  INSTALL_DESTINATION ${ZENTORQ_PACKAGE_DIR})
# 1.x consumers keep working with any later 1.y.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/ZentOrqStoreServiceConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/package/ZentOrqStoreServiceConfig.cmake
  ${CMAKE_BINARY_DIR}/package/ZentOrqStoreServiceConfigVersion.cmake
  DESTINATION ${ZENTORQ_PACKAGE_DIR} COMPONENT development)

# The .pc file finds its prefix from where it lies, so a moved prefix still works.
file(RELATIVE_PATH ZENTORQ_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZENTORQ_PC_TO_PREFIX "${ZENTORQ_PC_TO_PREFIX}")
# Two files: the libraries, which need Qt alone, and the blocking exchange's,
# whose header needs cpprestsdk's.
set(pc_libs ${ZENTORQ_INSTALLED_LIBRARIES})
list(REMOVE_ITEM pc_libs ZentTrubDataManagement)
list(REVERSE pc_libs) # users before what they use
list(JOIN pc_libs " -l" ZENTORQ_PC_LIBS)
foreach(pc zentorqstoreservice zentorqstoreservice-blocking)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()

# The licence and the changes, beside every installed copy.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zentorqstoreservice COMPONENT runtime)
