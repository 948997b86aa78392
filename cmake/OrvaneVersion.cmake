# Writes the version text of the commit being built into OUTPUT (a C++ source made from TEMPLATE), and the
# Debian package version into PACKAGE_OUTPUT. Runs at every build; a file is rewritten only when its content
# changes, so an unchanged commit recompiles nothing.
#
# Version text: "<branch>-<seven hex digits>" inside a git checkout, else empty.
# Package version: "<project version>+git<commit time>.<seven hex digits>", else the project version; it starts
# with a digit and grows with the commit time, as Debian versions must.
#
# Inputs: SOURCE_DIR, TEMPLATE, OUTPUT, PACKAGE_OUTPUT, PROJECT_VERSION, GIT_EXECUTABLE (may be empty).

set(ORVANE_VERSION "")
set(ORVANE_PACKAGE_VERSION "${PROJECT_VERSION}")
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE branch RESULT_VARIABLE rc1
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%h%n%cd --abbrev=7 --date=format:%Y%m%d%H%M%S
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE head RESULT_VARIABLE rc2
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc1 EQUAL 0 AND rc2 EQUAL 0 AND branch AND head)
    string(REPLACE "\n" ";" head "${head}")
    list(GET head 0 hash)
    list(GET head 1 stamp)
    string(SUBSTRING "${hash}" 0 7 hash)
    # A branch name may hold a double quote; it goes into a C++ string literal.
    string(REPLACE "\"" "\\\"" branch "${branch}")
    set(ORVANE_VERSION "${branch}-${hash}")
    set(ORVANE_PACKAGE_VERSION "${PROJECT_VERSION}+git${stamp}.${hash}")
  endif()
endif()

function(orvane_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

file(READ "${TEMPLATE}" template)
string(CONFIGURE "${template}" source @ONLY)
orvane_write_if_changed("${OUTPUT}" "${source}")
orvane_write_if_changed("${PACKAGE_OUTPUT}" "set(ORVANE_PACKAGE_VERSION \"${ORVANE_PACKAGE_VERSION}\")\n")
