# Fails unless LIBRARY's dynamic symbol table defines exactly the C functions.
set(expected
  quorvel_auto_record quorvel_free quorvel_new quorvel_on quorvel_on_audio quorvel_record
  quorvel_set_echo_removal quorvel_set_format quorvel_set_output_dir quorvel_set_sample_rate quorvel_start quorvel_stop quorvel_version)

execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(defined "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" symbol "${line}")
  list(APPEND defined ${symbol})
endforeach()
list(SORT defined)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} exports:\n  ${defined}\nexpected:\n  ${expected}")
endif()
