# Installs the mapkit library: both forms, the header, the CMake package
# (find_package(mapkit 1 CONFIG REQUIRED) gives mapkit::mapkit and mapkit::mapkit_static),
# the pkg-config file (the manual page is installed with map's own).
include(CMakePackageConfigHelpers)

set(MAPKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mapkit)
install(TARGETS mapkit_shared mapkit_static EXPORT mapkitTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT mapkitTargets NAMESPACE mapkit:: DESTINATION ${MAPKIT_CMAKE_DIR})
configure_package_config_file(cmake/mapkitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mapkitConfig.cmake INSTALL_DESTINATION ${MAPKIT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mapkitConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/mapkitConfig.cmake
  ${PROJECT_BINARY_DIR}/mapkitConfigVersion.cmake DESTINATION ${MAPKIT_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so that --prefix given at install
# time, DESTDIR and a moved tree all work; an absolute CMAKE_INSTALL_LIBDIR or INCLUDEDIR is
# taken as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MAPKIT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(MAPKIT_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH MAPKIT_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" MAPKIT_PC_UP "${MAPKIT_PC_UP}")
  set(MAPKIT_PC_PREFIX "\${pcfiledir}/${MAPKIT_PC_UP}")
  set(MAPKIT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(MAPKIT_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(MAPKIT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/mapkit.pc.in ${PROJECT_BINARY_DIR}/mapkit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mapkit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
