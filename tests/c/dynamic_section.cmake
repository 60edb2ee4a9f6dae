# Fails unless LIBRARY needs no libpython (C programs must not drag an
# interpreter in) and its SONAME changes exactly when the CMake package's
# compatibility does: with the minor below 1.0 (libquorvel.so.0.<minor>),
# with the major from 1.0.
execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE section RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(section MATCHES "libpython")
  message(FATAL_ERROR "${LIBRARY} links libpython:\n${section}")
endif()
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" soversion "${VERSION}")
if(CMAKE_MATCH_1 GREATER 0)
  set(soversion ${CMAKE_MATCH_1})
endif()
string(REPLACE "." "\\." soversion_pattern "${soversion}")
if(NOT section MATCHES "\\(SONAME\\)[^\n]*\\[libquorvel\\.so\\.${soversion_pattern}\\]")
  message(FATAL_ERROR "${LIBRARY} lacks the SONAME libquorvel.so.${soversion}:\n${section}")
endif()
