# The command-line host on Windows under wine, end to end without a server: show, set (the
# password from the environment), a connection test that cannot connect, show again (the
# settings came back from the block store on disk), and the key file made under %APPDATA%.
# Arguments: -DEMULATOR=... (a list) -DHOST=postencode-host.exe -DWORK=<directory>
#            -DPREFIX=<the wine prefix>
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(store ${WORK}/store)
string(REPLACE "|" ";" emulator "${EMULATOR}")

function(run expected_status)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env FTP_TEST_PASSWORD=secret-Pa55 ${emulator} ${HOST}
                          --store ${store} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "postencode-host ${ARGN}: status ${status}, expected ${expected_status}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

run(0 show --json)
if(NOT out MATCHES "\"properties\"")
  message(FATAL_ERROR "show --json printed no properties:\n${out}")
endif()

# Port 9 of 127.0.0.1: nothing listens there.
run(0 set server=127.0.0.1 port=9 user=encoder retries=0 --password-env FTP_TEST_PASSWORD)
file(GLOB blocks ${store}/*.block)
if(NOT blocks)
  message(FATAL_ERROR "set left no block in the store ${store}")
endif()

run(1 test)
if(NOT err MATCHES "Cannot connect to the remote server")
  message(FATAL_ERROR "test did not report the connection failure:\n${err}")
endif()

run(0 show)
if(NOT out MATCHES "127\\.0\\.0\\.1" OR NOT out MATCHES "encoder")
  message(FATAL_ERROR "the settings did not come back from the store:\n${out}")
endif()
if(out MATCHES "secret-Pa55" OR err MATCHES "secret-Pa55")
  message(FATAL_ERROR "the clear password was shown")
endif()

file(GLOB_RECURSE keys ${PREFIX}/drive_c/users/*/passphrase)
if(NOT keys)
  message(FATAL_ERROR "no key file under the prefix's %APPDATA%")
endif()
message(STATUS "postencode-host.exe: show, set, test and the store work; key file ${keys}")
