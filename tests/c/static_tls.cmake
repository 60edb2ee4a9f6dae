# Fails when BINARY's thread-local block (the PT_TLS segment's size in
# memory) exceeds LIMIT bytes. The library and the module read their
# thread-local pointers with the initial-exec model, so once either is loaded
# with dlopen its whole block is carved out of the little static TLS space
# glibc keeps spare for all such modules together (glibc.rtld.optional_static_tls,
# 512 bytes by default); a large block would make loading fail with "cannot
# allocate memory in static TLS block" beside other extension modules.
execute_process(COMMAND readelf -lW ${BINARY} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf failed on ${BINARY}")
endif()
set(hex "0x[0-9a-f]+")
if(NOT headers MATCHES "\n +TLS +${hex} +${hex} +${hex} +${hex} +(${hex})")
  message(STATUS "${BINARY} has no TLS segment")
  return()
endif()
math(EXPR size "${CMAKE_MATCH_1}")
if(size GREATER LIMIT)
  message(FATAL_ERROR "${BINARY} has ${size} bytes of TLS, more than ${LIMIT}:\n${headers}")
endif()
message(STATUS "${BINARY}: ${size} bytes of TLS")
