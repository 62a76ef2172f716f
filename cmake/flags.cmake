# SPDX-License-Identifier: MIT
# Compiler and linker settings for everything built here: the program, the
# host tools and the tests, natively or cross, in this project or in the
# host-side build of a cross build (tests/e2e).

# One set of warnings. A distribution turns -Werror off, so that a newer
# compiler's new warning does not break its build.
option(EFUSE_GET_WERROR "Treat warnings as errors" ON)
set(efuse_warnings -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  $<$<BOOL:${EFUSE_GET_WERROR}>:-Werror>)

# Hardening, as Debian's hardening=+all does. _FORTIFY_SOURCE needs an
# optimised build, and a level the environment sets (CPPFLAGS, CXXFLAGS)
# is left as it is.
option(EFUSE_GET_HARDEN "Stack protector, fortified libc calls, RELRO, CET or PAC" ON)
if(EFUSE_GET_HARDEN)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_compile_options(-fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    # Return-address signing, and BTI landing pads that only take effect
    # when every object has them. Debian's static libraries do not, so BTI
    # is never forced on (-z force-bti): such a program dies with SIGILL.
    add_compile_options(-mbranch-protection=standard)
  endif()
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_options(
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
  endif()
  add_link_options(LINKER:-z,relro,-z,now)
endif()

# No build path in what is built: two checkouts give the same bytes.
get_filename_component(efuse_top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
add_compile_options("-ffile-prefix-map=${efuse_top}=." "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
