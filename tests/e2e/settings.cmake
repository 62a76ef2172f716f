# SPDX-License-Identifier: MIT
# The settings of the end-to-end drivers (tests/e2e_support.cpp has one
# line for each): a native build compiles them in, a cross build hands them
# to its host-side drivers through the environment.
set(e2e_setting_names
  EFUSE_GET EFUSE_GET_LAUNCHER EFUSE_GET_SANITIZED EFUSE_GET_VERSION
  EFUSE_GET_SOURCE EFUSE_GET_HOST_TOOLS EFUSE_GET_MANIFEST)

# e2e_define(TARGET): each setting as E2E_<NAME>, from e2e_<NAME> (empty
# when unset).
function(e2e_define target)
  foreach(name IN LISTS e2e_setting_names)
    target_compile_definitions(${target} PRIVATE "E2E_${name}=\"${e2e_${name}}\"")
  endforeach()
endfunction()
