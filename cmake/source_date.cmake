# SPDX-License-Identifier: MIT
# Sets SOURCE_DATE_EPOCH for everything the build dates. It is the
# environment's value if set, because a distribution's build sets it.
# Otherwise it is the date of the changelog's newest entry, which is the
# release date. string(TIMESTAMP) and CPack both honour it. EFUSE_GET_DATE
# is that day, for the man page.
set(efuse_changelog "${CMAKE_CURRENT_LIST_DIR}/../packaging/changelog")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(EFUSE_GET_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  file(STRINGS "${efuse_changelog}" efuse_trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*>  " "" efuse_release_date "${efuse_trailer}")
  execute_process(COMMAND date -u -d "${efuse_release_date}" +%s
    OUTPUT_VARIABLE EFUSE_GET_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE efuse_date_status)
  if(NOT efuse_date_status EQUAL 0 OR NOT EFUSE_GET_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "cannot read the release date from ${efuse_changelog}; "
      "set SOURCE_DATE_EPOCH")
  endif()
endif()
set(ENV{SOURCE_DATE_EPOCH} "${EFUSE_GET_SOURCE_DATE_EPOCH}")
string(TIMESTAMP EFUSE_GET_DATE "%Y-%m-%d" UTC)
