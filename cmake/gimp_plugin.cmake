# file-map, the GIMP 2.10 file plug-in, over the PNG tools: built when gimptool-2.0 and
# GIMP's development files are found. It installs into GIMP's plug-in folder relative to
# the prefix (lib/gimp/2.0/plug-ins under /usr).
set(MAP_GIMP_PLUGIN OFF)
if(NOT CMAKE_CROSSCOMPILING)
  find_program(MAP_GIMPTOOL gimptool-2.0)
endif()
if(MAP_GIMPTOOL AND PkgConfig_FOUND)
  pkg_check_modules(GIMP QUIET IMPORTED_TARGET gimp-2.0 gimpui-2.0)
endif()
if(MAP_GIMPTOOL AND TARGET PkgConfig::GIMP)
  execute_process(COMMAND ${MAP_GIMPTOOL} --gimpplugindir
    OUTPUT_VARIABLE MAP_GIMP_PLUGIN_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  pkg_get_variable(MAP_GIMP_PREFIX gimp-2.0 prefix)
  file(RELATIVE_PATH MAP_GIMP_PLUGIN_RELATIVE_DIR ${MAP_GIMP_PREFIX} ${MAP_GIMP_PLUGIN_DIR})
  set(MAP_GIMP_PLUGIN_INSTALL_DIR ${MAP_GIMP_PLUGIN_RELATIVE_DIR}/plug-ins)
  add_executable(file-map src/file-map/main.cpp)
  target_link_libraries(file-map PRIVATE pngtools PkgConfig::GIMP)
  install(TARGETS file-map RUNTIME DESTINATION ${MAP_GIMP_PLUGIN_INSTALL_DIR})
  set(MAP_GIMP_PLUGIN ON)
  message(STATUS "GIMP 2.10 found: the file-map plug-in is built (installed into "
                 "PREFIX/${MAP_GIMP_PLUGIN_INSTALL_DIR})")
else()
  message(STATUS "gimptool-2.0 or GIMP's development files not found (Debian: libgimp2.0-dev): "
                 "the GIMP plug-in is not built")
endif()
