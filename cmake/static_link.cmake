# SPDX-License-Identifier: MIT
# Decides how a static efuse-get is linked. Sets efuse_static_link to the
# link options, and EFUSE_GET_STATIC_LINK_USED to "static" or "static-pie".
#
# A query costs little more than starting a process, so the start-up is
# most of its cost. Which link starts faster depends on the toolchain, not
# on the program:
# - static (non-PIE) has no relocations. But its start-up code registers
#   the program's .eh_frame with libgcc, and newer libgcc (14, as on
#   Debian 13) reads every entry at that point. For efuse-get that is over
#   100,000 instructions, five times all the rest. Older libgcc (12) reads
#   the entries only at the first unwind.
# - static-pie relocates itself first (about 15,000 instructions here, and
#   fewer with packed relative relocations), and registers nothing. The
#   unwinder finds the frames through the program header.
# AUTO picks static-pie when the static start-up reads the frames, and
# static otherwise. A probe program (cmake/probes/frame_walk.cpp) finds
# out. A cross build runs the probe through its emulator. Without an
# emulator, AUTO picks static.

set(EFUSE_GET_STATIC_LINK AUTO CACHE STRING
  "How a static efuse-get is linked: AUTO (the cheaper start-up), static, static-pie")
set_property(CACHE EFUSE_GET_STATIC_LINK PROPERTY STRINGS AUTO static static-pie)

set(efuse_probes ${CMAKE_CURRENT_LIST_DIR}/probes)
set(efuse_can_run_probes ON)
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(efuse_can_run_probes OFF)
endif()

# efuse_probe_runs(VAR SOURCE LINK_OPTION...): builds the probe SOURCE with
# those link options and runs it. Sets VAR to its exit status, or to "" when
# it cannot be built or run.
function(efuse_probe_runs var source)
  if(DEFINED ${var})
    return()
  endif()
  set(status "")
  if(efuse_can_run_probes)
    try_run(run_status compiled ${CMAKE_BINARY_DIR}/probes/${var} ${efuse_probes}/${source}
      CMAKE_FLAGS -DCMAKE_POSITION_INDEPENDENT_CODE=ON LINK_OPTIONS ${ARGN})
    if(compiled AND run_status MATCHES "^[0-9]+$")
      set(status ${run_status})
    endif()
  endif()
  set(${var} "${status}" CACHE INTERNAL "exit status of probe ${source} linked ${ARGN}")
endfunction()

if(EFUSE_GET_STATIC_PIE)
  set(efuse_kind static-pie)
elseif(NOT EFUSE_GET_STATIC)
  set(efuse_kind "")
elseif(EFUSE_GET_STATIC_LINK STREQUAL "AUTO")
  efuse_probe_runs(EFUSE_PROBE_STATIC_WALKS_FRAMES frame_walk.cpp -static)
  efuse_probe_runs(EFUSE_PROBE_STATIC_PIE empty.cpp -static-pie)
  if(EFUSE_PROBE_STATIC_WALKS_FRAMES STREQUAL "1" AND EFUSE_PROBE_STATIC_PIE STREQUAL "0")
    set(efuse_kind static-pie)
    set(why "this toolchain's static start-up reads the whole .eh_frame")
  elseif(EFUSE_PROBE_STATIC_WALKS_FRAMES STREQUAL "")
    set(efuse_kind static)
    set(why "no probe could run (a cross build without an emulator)")
  else()
    set(efuse_kind static)
    set(why "this toolchain's static start-up does not read the .eh_frame")
  endif()
  message(STATUS "efuse-get is linked ${efuse_kind}: ${why}")
elseif(EFUSE_GET_STATIC_LINK MATCHES "^(static|static-pie)$")
  set(efuse_kind ${EFUSE_GET_STATIC_LINK})
else()
  message(FATAL_ERROR "EFUSE_GET_STATIC_LINK is AUTO, static or static-pie, not ${EFUSE_GET_STATIC_LINK}")
endif()

set(efuse_static_link "")
if(efuse_kind STREQUAL "static-pie")
  # Packed relative relocations (DT_RELR) take a third fewer instructions to
  # apply. Use them when the linker makes them and the C library's start-up
  # reads them.
  efuse_probe_runs(EFUSE_PROBE_STATIC_PIE_RELR empty.cpp -static-pie
    LINKER:-z,pack-relative-relocs)
  set(efuse_static_link -static-pie)
  if(EFUSE_PROBE_STATIC_PIE_RELR STREQUAL "0")
    list(APPEND efuse_static_link LINKER:-z,pack-relative-relocs)
  endif()
elseif(efuse_kind STREQUAL "static")
  set(efuse_static_link -static)
endif()
set(EFUSE_GET_STATIC_LINK_USED "${efuse_kind}" CACHE INTERNAL "how efuse-get was linked")
