# Fails unless LIBRARY carries the SONAME libquorvel.so.<major> and needs no
# libpython: C programs must not drag an interpreter in.
execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE section RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(section MATCHES "libpython")
  message(FATAL_ERROR "${LIBRARY} links libpython:\n${section}")
endif()
if(NOT section MATCHES "\\(SONAME\\)[^\n]*\\[libquorvel\\.so\\.${MAJOR}\\]")
  message(FATAL_ERROR "${LIBRARY} lacks the SONAME libquorvel.so.${MAJOR}:\n${section}")
endif()
