# SPDX-License-Identifier: MIT
# What is installed, and the Debian package made of it (cpack -G DEB). The
# install holds the program, its man page and bash completion, the
# copyright file and the changelog. The package adds lintian overrides
# (cmake/deb_stage.cmake.in).
include(GNUInstallDirs)

configure_file(doc/efuse-get.1.in efuse-get.1 @ONLY)
set(efuse_gzipped)
foreach(pair "${PROJECT_BINARY_DIR}/efuse-get.1|efuse-get.1.gz"
             "${PROJECT_SOURCE_DIR}/packaging/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 in)
  list(GET pair 1 out)
  # -n leaves the name and time stamp out of the gzip header, so every
  # build gives the same bytes.
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${in} ${PROJECT_BINARY_DIR}/${out}
    DEPENDS ${in} VERBATIM)
  list(APPEND efuse_gzipped ${PROJECT_BINARY_DIR}/${out})
endforeach()
add_custom_target(gzipped_docs ALL DEPENDS ${efuse_gzipped})

install(TARGETS efuse-get RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/efuse-get.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completion/efuse-get
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(EFUSE_GET_MAINTAINER "efuse-get maintainers <efuse-get@example.invalid>" CACHE STRING
  "Maintainer named in the Debian package")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_PACKAGE_NAME efuse-get)
set(CPACK_PACKAGE_VENDOR "The efuse-get authors")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${EFUSE_GET_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Reads one eFuse field by name, from the kernel's device-tree view and the eFuse\n driver's nvmem file, and writes its raw bytes to standard output.")
# A static program depends on no package. A dynamic one depends on the
# libraries it links.
if(NOT EFUSE_GET_STATIC AND NOT EFUSE_GET_STATIC_PIE AND NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The lintian tags that may pass, each under its one-line reason.
if(EFUSE_GET_STATIC_LINK_USED STREQUAL "static-pie")
  set(efuse_lintian_overrides_text
    "# A static-pie: it needs no library, not even the C library.
efuse-get: shared-library-lacks-prerequisites [usr/bin/efuse-get]")
elseif(EFUSE_GET_STATIC_LINK_USED STREQUAL "static")
  set(efuse_lintian_overrides_text
    "# Static on purpose: it runs on any Linux of its architecture.
efuse-get: statically-linked-binary [usr/bin/efuse-get]")
else()
  # A static program carries glibc's checked functions. A dynamic one
  # imports none, because none of its calls has a size known at compile
  # time.
  set(efuse_lintian_overrides_text
    "# Buffers are sized at run time: nothing for fortify to check.
efuse-get: hardening-no-fortify-functions [usr/bin/efuse-get]")
endif()
set(efuse_lintian_overrides "${PROJECT_BINARY_DIR}/lintian-overrides")
file(WRITE "${efuse_lintian_overrides}" "${efuse_lintian_overrides_text}\n")
configure_file(cmake/deb_stage.cmake.in deb_stage.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_BINARY_DIR}/deb_stage.cmake")
# cpack runs later, in a process of its own, so it reads the date from
# this file.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackDate.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}"
  "set(ENV{SOURCE_DATE_EPOCH} \"${EFUSE_GET_SOURCE_DATE_EPOCH}\")\n")
include(CPack)
