# The hardening flags of a Debian package build, for every build that is not
# a sanitizer or fuzzing build (those bring their own instrumentation): what
# dpkg-buildflags gives with every hardening feature on (_FORTIFY_SOURCE,
# -fstack-protector-strong, format checks, RELRO and BIND_NOW), plus
# -fcf-protection, which this dpkg does not add yet, and PIE.
#
# Optimisation and debug info stay the build type's (-O2 -g of
# dpkg-buildflags are dropped); _FORTIFY_SOURCE needs optimisation, so a Debug
# build goes without it. The package test checks the packaged binaries with
# hardening-check, so the developer build is hardened like the package.
option(TAVRIX_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)

function(tavrix_dpkg_buildflags variable out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${TAVRIX_DPKG_BUILDFLAGS} --get ${variable}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(g|O[0-9s]?|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

if(TAVRIX_HARDENING AND NOT TAVRIX_SANITIZE AND NOT TAVRIX_BUILD_FUZZ)
  find_program(TAVRIX_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  tavrix_dpkg_buildflags(CPPFLAGS cppflags)
  tavrix_dpkg_buildflags(CXXFLAGS cxxflags)
  tavrix_dpkg_buildflags(LDFLAGS ldflags)
  foreach(flag IN LISTS cppflags)
    if(flag MATCHES "^-D_FORTIFY_SOURCE")
      add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${flag}>")
    else()
      add_compile_options("${flag}")
    endif()
  endforeach()
  add_compile_options(${cxxflags})
  add_link_options(${ldflags})

  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fcf-protection TAVRIX_HAS_CF_PROTECTION)
  if(TAVRIX_HAS_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()

  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
