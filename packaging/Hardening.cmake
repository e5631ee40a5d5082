# Every build is hardened the way Debian hardens its packages, so the program a
# test runs is the one the package ships: fortified libc calls, a stack
# protector, format strings checked, and relocations read-only and bound at
# start (PIE is the compiler's default here). The flags are Debian's own, from
# dpkg-buildflags with every hardening feature on; without it, the same set.
#
# A sanitizer build leaves fortification out: the sanitizers check those calls
# themselves, and the checked copies of the libc functions hide them from it.

option(TORVANE_HARDEN "Build with the distribution's hardening flags" ON)
if(NOT TORVANE_HARDEN)
  return()
endif()

set(torvane_hardening_fallback
  "CPPFLAGS=-Wdate-time -D_FORTIFY_SOURCE=2"
  "CXXFLAGS=-fstack-protector-strong -Wformat -Werror=format-security"
  "LDFLAGS=-Wl,-z,relro -Wl,-z,now")

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  set(flags "")
  if(DPKG_BUILDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      set(flags "")
    endif()
  endif()
  if(flags STREQUAL "")
    set(fallback ${torvane_hardening_fallback})
    list(FILTER fallback INCLUDE REGEX "^${kind}=")
    string(REPLACE "${kind}=" "" flags "${fallback}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # Debug information, optimisation and path maps are the build type's to
  # choose; only what hardens is taken.
  list(FILTER flags EXCLUDE REGEX "^-(g|O.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
  set(torvane_hardening_${kind} ${flags})
endforeach()

# The fuzzer's project adds this one with its sanitizers already among the
# folder's options.
get_directory_property(inherited COMPILE_OPTIONS)
if(TORVANE_SANITIZE OR "${CMAKE_CXX_FLAGS};${inherited}" MATCHES "-fsanitize")
  list(FILTER torvane_hardening_CPPFLAGS EXCLUDE REGEX "_FORTIFY_SOURCE")
endif()
# Fortification needs an optimised build; glibc warns of it in every file of
# a Debug build otherwise.
foreach(flag IN LISTS torvane_hardening_CPPFLAGS)
  if(flag MATCHES "_FORTIFY_SOURCE")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(${torvane_hardening_CXXFLAGS})
add_link_options(${torvane_hardening_LDFLAGS})
