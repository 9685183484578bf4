# tavrix_embed_version(<target> [VERSION a.b.c.d])
#
# Gives an executable its four-part version (default: the project's):
#  - in the ELF section ".tavrix_version" of the file, as the text
#    "TAVRIX-VERSION:a.b.c.d", which readFileVersion() reads without running
#    the program;
#  - to its sources, as kTavrixVersionText in the generated header
#    "tavrix_version.h".
# Include this file from any CMakeLists that builds an executable.
set(TAVRIX_VERSION_TEMPLATES ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

function(tavrix_embed_version target)
  cmake_parse_arguments(V "" "VERSION" "" ${ARGN})
  if(NOT V_VERSION)
    set(V_VERSION ${PROJECT_VERSION})
  endif()
  string(REPLACE "." ";" parts "${V_VERSION}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    list(LENGTH parts count)
  endwhile()
  list(JOIN parts "." TAVRIX_EMBEDDED_VERSION)
  if(NOT TAVRIX_EMBEDDED_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "tavrix_embed_version: ${V_VERSION} is not a four-part version")
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_version)
  configure_file(${TAVRIX_VERSION_TEMPLATES}/version_marker.cpp.in ${dir}/version_marker.cpp @ONLY)
  configure_file(${TAVRIX_VERSION_TEMPLATES}/tavrix_version.h.in ${dir}/tavrix_version.h @ONLY)
  target_sources(${target} PRIVATE ${dir}/version_marker.cpp)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
