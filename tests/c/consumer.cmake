# Installs BUILD_DIR into WORK_DIR/prefix, checks that the tree holds the C
# library's files only, then builds and runs LISTEN_SOURCE against it twice:
# through pkg-config and through find_package(quorvel). Both packages, the
# library and the header must carry VERSION.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "failed (${failed}): ${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect_listen_runs program)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${program} 0.2)
  string(REPLACE "." "\\." version_pattern "${VERSION}")
  if(NOT output MATCHES "quorvel ${version_pattern},.*permissions granted.*stopped")
    message(FATAL_ERROR "${program} printed:\n${output}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -DROOT=${prefix} -P ${CMAKE_CURRENT_LIST_DIR}/installed_tree.cmake)

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --modversion quorvel)
if(NOT output STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "quorvel.pc has version ${output}, the project ${VERSION}")
endif()
run(pkg-config --cflags --libs quorvel)
separate_arguments(flags UNIX_COMMAND "${output}")
run(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${LISTEN_SOURCE} ${flags} -o ${WORK_DIR}/listen-pkg-config)
expect_listen_runs(${WORK_DIR}/listen-pkg-config)

run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${WORK_DIR}/cmake-build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DLISTEN_SOURCE=${LISTEN_SOURCE} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DVERSION=${VERSION})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
expect_listen_runs(${WORK_DIR}/cmake-build/listen)
