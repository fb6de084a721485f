# Writes the build stamps source. Runs at every build; the file is rewritten only when a stamp
cmake_minimum_required(VERSION 3.25)
# changed, so an unchanged tree does not relink.
#   -DSOURCE_DIR=... -DOUTPUT=... -DRELEASE=... -DLABEL=...
set(revision "0000000000000000000000000000000000000000")
set(digest "0000000000000000000000000000000000000000000000000000000000000000")
set(epoch "")

find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE rev RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$" AND NOT rev STREQUAL "")
    string(LENGTH "${rev}" revlen)
    if(revlen EQUAL 40)
      set(revision "${rev}")
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct WORKING_DIRECTORY "${SOURCE_DIR}"
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" ls-files WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE files RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND NOT files STREQUAL "")
    # The digest covers every tracked path and the current content of each file.
    string(REPLACE "\n" ";" files "${files}")
    list(SORT files)
    set(manifest "")
    foreach(f IN LISTS files)
      if(f STREQUAL "")
        continue()
      endif()
      if(EXISTS "${SOURCE_DIR}/${f}" AND NOT IS_DIRECTORY "${SOURCE_DIR}/${f}")
        file(SHA256 "${SOURCE_DIR}/${f}" h)
      else()
        set(h "missing")
      endif()
      string(APPEND manifest "${f}\n${h}\n")
    endforeach()
    string(SHA256 digest "${manifest}")
  endif()
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
endif()
if(epoch MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
# With SOURCE_DATE_EPOCH set, TIMESTAMP uses it; otherwise the current time.
string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
string(TIMESTAMP build_date "%Y%m%d" UTC)
set(version "${RELEASE}-${build_date}-${LABEL}")

set(content "// Generated at build time; do not edit.
#include \"buildinfo/buildinfo.h\"

namespace slot::buildinfo::generated {
const char* const kSourceRevision = \"${revision}\";
const char* const kSourceDigest = \"${digest}\";
const char* const kBuildTime = \"${build_time}\";
const char* const kVersion = \"${version}\";
}  // namespace slot::buildinfo::generated
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
