# Configures and builds tests/subproject/parent, which adds this project with
# add_subdirectory, in a scratch folder: the module, the host libraries and the parent's own
# program build there, the program runs, and our tests stay out of the parent's build.
#   cmake -DPROJECT_DIR=<this project> -DWORK=<scratch folder> -P check_subproject.cmake
file(REMOVE_RECURSE ${WORK})
set(parent ${CMAKE_CURRENT_LIST_DIR}/parent)

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${output}")
  endif()
endfunction()

step(${CMAKE_COMMAND} -S ${parent} -B ${WORK} -DFTP_PROJECT_DIR=${PROJECT_DIR} -DCMAKE_BUILD_TYPE=Debug)
step(${CMAKE_COMMAND} --build ${WORK} --target parent_host -j 4)
step(${WORK}/parent_host)
if(NOT EXISTS ${WORK}/ftp-postencode/lib/libftp_postencode.so)
  message(FATAL_ERROR "the module was not built in the added project's folder")
endif()
if(EXISTS ${WORK}/ftp-postencode/tests)
  message(FATAL_ERROR "the added project configured its own tests inside the parent")
endif()
file(REMOVE_RECURSE ${WORK})
