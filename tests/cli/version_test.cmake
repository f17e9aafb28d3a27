# SPDX-License-Identifier: MIT
# cmake -DBIN=DIR -DVERSION=X.Y.Z -DSOURCE=TOP -P version_test.cmake: both
# tools print "NAME X.Y.Z" for --version and exit 0, and the man pages'
# footers name the same version.
set(failed 0)
foreach(tool lm48560 nvram)
  execute_process(COMMAND ${BIN}/${tool} --version OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${tool} ${VERSION}\n")
    message(SEND_ERROR "${tool} --version: exit ${rc}, printed \"${out}\"; expected \"${tool} ${VERSION}\"")
  endif()
endforeach()
foreach(page lm48560_cli/lm48560.8 nvram/nvram.8 lm48560_api/lm48560.3)
  file(STRINGS ${SOURCE}/${page} title REGEX "^\\.TH ")
  if(NOT title MATCHES "\"lm48560 ${VERSION}\"")
    message(SEND_ERROR "${page}: ${title}: not the version ${VERSION}")
  endif()
endforeach()
