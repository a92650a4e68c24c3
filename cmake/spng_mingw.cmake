# libspng for a mingw-w64 build: Debian ships no Windows form of it, so its Debian source
# (the version installed on the building machine, unpacked by tools/debian-source.sh into
# the build tree) is compiled here as a static library over the static zlib of Debian's
# libz-mingw-w64-dev. The programs linked with it then need no DLL beyond Windows' own.
# Defines the target map_spng when it succeeds; says why not otherwise.
find_path(MAP_MINGW_ZLIB_INCLUDE zlib.h)
find_library(MAP_MINGW_ZLIB NAMES libz.a)
if(NOT MAP_MINGW_ZLIB_INCLUDE OR NOT MAP_MINGW_ZLIB)
  message(STATUS "mingw-w64 zlib not found (Debian: libz-mingw-w64-dev)")
  return()
endif()
# find_package(ZLIB) takes the static library too, not the import library of zlib1.dll.
set(ZLIB_LIBRARY ${MAP_MINGW_ZLIB} CACHE FILEPATH "zlib for the Windows build (static)")
set(ZLIB_INCLUDE_DIR ${MAP_MINGW_ZLIB_INCLUDE} CACHE PATH "zlib's header for the Windows build")

set(MAP_SPNG_SOURCE_DIR "" CACHE PATH "Unpacked libspng source to build for Windows (default: Debian's)")
if(NOT MAP_SPNG_SOURCE_DIR)
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/debian-source.sh ${PROJECT_BINARY_DIR}/debian-source libspng-dev
    OUTPUT_VARIABLE MAP_SPNG_UNPACKED OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE MAP_SPNG_ERROR RESULT_VARIABLE MAP_SPNG_RESULT)
  if(NOT MAP_SPNG_RESULT EQUAL 0 OR NOT EXISTS "${MAP_SPNG_UNPACKED}/spng/spng.c")
    message(STATUS "libspng's Debian source could not be unpacked: ${MAP_SPNG_ERROR}")
    return()
  endif()
  set(MAP_SPNG_SOURCE_DIR ${MAP_SPNG_UNPACKED} CACHE PATH
    "Unpacked libspng source to build for Windows (default: Debian's)" FORCE)
endif()

add_library(map_spng STATIC ${MAP_SPNG_SOURCE_DIR}/spng/spng.c)
set_target_properties(map_spng PROPERTIES C_STANDARD 99 OUTPUT_NAME spng_static)
# Their code, built as its makers build it: our warnings (and -Werror) are not applied to it.
set_property(TARGET map_spng PROPERTY COMPILE_OPTIONS -w)
target_compile_definitions(map_spng PUBLIC SPNG_STATIC)
target_include_directories(map_spng SYSTEM PUBLIC ${MAP_SPNG_SOURCE_DIR}/spng ${MAP_MINGW_ZLIB_INCLUDE})
target_link_libraries(map_spng PUBLIC ${MAP_MINGW_ZLIB})
