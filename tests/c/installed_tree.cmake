# Fails unless everything installed under ROOT lies in include/, lib*/ or
# share/: an install must not scatter files (a Python module, stubs) beside
# them.
file(GLOB entries RELATIVE ${ROOT} ${ROOT}/*)
list(FILTER entries EXCLUDE REGEX "^(include|lib[^/]*|share)$")
if(entries)
  message(FATAL_ERROR "installed outside include/, lib*/ and share/ under ${ROOT}: ${entries}")
endif()
file(GLOB_RECURSE headers RELATIVE ${ROOT} ${ROOT}/include/*)
if(NOT headers STREQUAL "include/quorvel.h")
  message(FATAL_ERROR "the only header installed must be include/quorvel.h, not: ${headers}")
endif()
