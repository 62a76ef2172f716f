# SPDX-License-Identifier: MIT
# Compiler and linker settings for everything built here: the program, the
# host tools and the tests. They apply to a native build, to a cross build,
# and to the host-side part of a cross build (tests/e2e).

# One set of warnings. A distribution turns -Werror off, so that a newer
# compiler's new warning does not break its build.
option(EFUSE_GET_WERROR "Treat warnings as errors" ON)
set(efuse_warnings -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  $<$<BOOL:${EFUSE_GET_WERROR}>:-Werror>)

# Hardening, as Debian's hardening=+all does it. _FORTIFY_SOURCE needs an
# optimised build. When the environment sets a level (in CPPFLAGS or
# CXXFLAGS), that level is left as it is.
option(EFUSE_GET_HARDEN "Stack protector, fortified libc calls, RELRO, CET or PAC" ON)
if(EFUSE_GET_HARDEN)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_compile_options(-fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    # Return-address signing, and BTI landing pads. The landing pads take
    # effect only when every object has them, and Debian's static libraries
    # do not. So BTI is never forced on with -z force-bti: a program built
    # that way dies with SIGILL.
    add_compile_options(-mbranch-protection=standard)
  endif()
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_options(
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
  endif()
  add_link_options(LINKER:-z,relro,-z,now)
endif()

# Keep build paths out of what is built, so that two checkouts give the
# same bytes.
get_filename_component(efuse_top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
add_compile_options("-ffile-prefix-map=${efuse_top}=." "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
