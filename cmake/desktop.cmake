# MAP pictures on the desktop: the MIME type, the thumbnailer entry and the magic entry
# (data/), a gdk-pixbuf loader module (src/pixbuf_loader) and a Qt image format plugin for
# Qt 5 and Qt 6 (src/qt_plugin), each built when its development files are found. The
# modules link the static mapkit and export only their entry points, so that a viewer
# loads them with no library of ours beside them.
#
# Install components: mime (MIME type, thumbnailer, magic), pixbuf, qt5, qt6. Destinations
# are relative to the install prefix: each module goes where its library looks, taken from
# the library's own configuration relative to the library's prefix.
option(MAP_PIXBUF_LOADER "Build the gdk-pixbuf loader when gdk-pixbuf is found" ON)
option(MAP_QT_PLUGINS "Build the Qt image plugins for each Qt (5, 6) found" ON)
set(MAP_DESKTOP_BUILT "")
set(MAP_DESKTOP_LEFT_OUT "")
if(WIN32)
  return()
endif()

install(FILES data/map-picture.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
  COMPONENT mime)
install(FILES data/map-picture.thumbnailer DESTINATION ${CMAKE_INSTALL_DATADIR}/thumbnailers
  COMPONENT mime)
install(FILES data/map.magic DESTINATION ${CMAKE_INSTALL_DATADIR}/mapkit COMPONENT mime)

if(CMAKE_CROSSCOMPILING)
  message(STATUS "desktop: the MIME type, thumbnailer and magic entry only (the loaders are built natively)")
  return()
endif()

# What both loaders share; linked into each module and the fuzz target.
add_library(maploaders STATIC src/loaders/picture_load.cpp)
target_include_directories(maploaders PUBLIC src)
target_link_libraries(maploaders PUBLIC mapkit::mapkit_static)
target_compile_options(maploaders PRIVATE ${MAPCORE_FLAGS})
set_target_properties(maploaders PROPERTIES POSITION_INDEPENDENT_CODE ON)

# A sanitized module loads into a program that is not only after the sanitizer's runtime:
# the tests start such programs (gdk-pixbuf-query-loaders, gdk-pixbuf-thumbnailer) with it
# preloaded.
set(MAP_DESKTOP_TOOL_ENV "")
if(MAP_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(MAP_DESKTOP_TOOL_ENV LD_PRELOAD=${asan_runtime} ASAN_OPTIONS=detect_leaks=0)
endif()

# A module of ours: no exports but its entry points, nothing of the C++ runtime it does not
# use.
function(map_desktop_module target)
  target_link_libraries(${target} PRIVATE maploaders)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined -Wl,--as-needed)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# A path under a library's prefix, made relative to it (an install destination).
function(map_relative_to_prefix out prefix path)
  file(RELATIVE_PATH relative "${prefix}" "${path}")
  if(relative MATCHES "^\\.\\.")
    message(WARNING "${path} is not under ${prefix}: installed under lib/ of the prefix")
    set(relative "")
  endif()
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

# gdk-pixbuf
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND AND MAP_PIXBUF_LOADER)
  pkg_check_modules(GDK_PIXBUF QUIET IMPORTED_TARGET gdk-pixbuf-2.0)
endif()
if(TARGET PkgConfig::GDK_PIXBUF)
  pkg_get_variable(GDK_PIXBUF_MODULEDIR gdk-pixbuf-2.0 gdk_pixbuf_moduledir)
  pkg_get_variable(GDK_PIXBUF_PREFIX gdk-pixbuf-2.0 prefix)
  pkg_get_variable(GDK_PIXBUF_QUERY_LOADERS gdk-pixbuf-2.0 gdk_pixbuf_query_loaders)
  map_relative_to_prefix(MAP_PIXBUF_MODULE_DIR "${GDK_PIXBUF_PREFIX}" "${GDK_PIXBUF_MODULEDIR}")
  if(MAP_PIXBUF_MODULE_DIR STREQUAL "")
    set(MAP_PIXBUF_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/gdk-pixbuf-2.0/2.10.0/loaders)
  endif()
  set(MAP_PIXBUF_MODULE_DIR "${MAP_PIXBUF_MODULE_DIR}" CACHE STRING
    "Install folder of the gdk-pixbuf loader, relative to the prefix")
  add_library(pixbufloader_map MODULE src/pixbuf_loader/io-map.cpp)
  target_link_libraries(pixbufloader_map PRIVATE PkgConfig::GDK_PIXBUF)
  target_compile_options(pixbufloader_map PRIVATE ${MAPCORE_FLAGS})
  map_desktop_module(pixbufloader_map)
  set_target_properties(pixbufloader_map PROPERTIES OUTPUT_NAME pixbufloader-map
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/pixbuf-loader)
  install(TARGETS pixbufloader_map LIBRARY DESTINATION ${MAP_PIXBUF_MODULE_DIR} COMPONENT pixbuf)
  list(APPEND MAP_DESKTOP_BUILT "gdk-pixbuf loader")
elseif(MAP_PIXBUF_LOADER)
  list(APPEND MAP_DESKTOP_LEFT_OUT "gdk-pixbuf loader (Debian: libgdk-pixbuf-2.0-dev)")
else()
  list(APPEND MAP_DESKTOP_LEFT_OUT "gdk-pixbuf loader (MAP_PIXBUF_LOADER=OFF)")
endif()

# Qt 5 and Qt 6, one plugin source built for each. The versionless targets (Qt::Gui) would
# be defined by both; only the versioned ones are used.
set(QT_NO_CREATE_VERSIONLESS_TARGETS ON)
set(QT_NO_CREATE_VERSIONLESS_FUNCTIONS ON)
foreach(version 5 6)
  if(NOT MAP_QT_PLUGINS)
    list(APPEND MAP_DESKTOP_LEFT_OUT "Qt ${version} image plugin (MAP_QT_PLUGINS=OFF)")
    continue()
  endif()
  find_package(Qt${version} QUIET COMPONENTS Gui)
  if(NOT TARGET Qt${version}::Gui)
    if(version EQUAL 5)
      list(APPEND MAP_DESKTOP_LEFT_OUT "Qt 5 image plugin (Debian: qtbase5-dev)")
    else()
      list(APPEND MAP_DESKTOP_LEFT_OUT "Qt 6 image plugin (Debian: qt6-base-dev)")
    endif()
    continue()
  endif()
  set(target qmap_qt${version})
  add_library(${target} MODULE src/qt_plugin/map_image_plugin.cpp src/qt_plugin/map_image_plugin.h)
  target_link_libraries(${target} PRIVATE Qt${version}::Gui)
  target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
  map_desktop_module(${target})
  set_target_properties(${target} PROPERTIES AUTOMOC ON OUTPUT_NAME qmap
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/qt${version}-plugins/imageformats)
  # Where this Qt looks for image plugins, relative to its prefix.
  get_target_property(qmake Qt${version}::qmake IMPORTED_LOCATION)
  if(NOT qmake)
    get_target_property(qmake Qt${version}::qmake IMPORTED_LOCATION_RELEASE)
  endif()
  execute_process(COMMAND ${qmake} -query QT_INSTALL_PREFIX OUTPUT_VARIABLE qt_prefix
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${qmake} -query QT_INSTALL_PLUGINS OUTPUT_VARIABLE qt_plugins
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  map_relative_to_prefix(plugin_dir "${qt_prefix}" "${qt_plugins}")
  if(plugin_dir STREQUAL "")
    set(plugin_dir ${CMAKE_INSTALL_LIBDIR}/qt${version}/plugins)
  endif()
  set(MAP_QT${version}_PLUGIN_DIR "${plugin_dir}/imageformats" CACHE STRING
    "Install folder of the Qt ${version} image plugin, relative to the prefix")
  install(TARGETS ${target} LIBRARY DESTINATION ${MAP_QT${version}_PLUGIN_DIR}
    COMPONENT qt${version})
  list(APPEND MAP_DESKTOP_BUILT "Qt ${version} image plugin")
endforeach()

list(JOIN MAP_DESKTOP_BUILT ", " built)
if(NOT built)
  set(built "no loader")
endif()
list(JOIN MAP_DESKTOP_LEFT_OUT ", " left_out)
message(STATUS "desktop: MIME type, thumbnailer and magic entry installed; built: ${built}")
if(left_out)
  message(STATUS "desktop: left out: ${left_out}")
endif()
