# The command-line host on Windows under wine, end to end without a server: show, set (the
# password from the environment), a connection test that cannot connect, show again (the
# settings came back from the block store on disk), texts and a file name beyond ASCII in
# the arguments and the environment, and the key file made under %APPDATA%.
# Arguments: -DEMULATOR=... (a list) -DHOST=postencode-host.exe -DWORK=<directory>
#            -DPREFIX=<the wine prefix>
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(store ${WORK}/store)
string(REPLACE "|" ";" emulator "${EMULATOR}")

function(run expected_status)
  # Wine reads the Linux side's arguments and environment in the locale's character set.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 FTP_TEST_PASSWORD=secret-Pa55
                          "FTP_TEST_PASSWORD_BEYOND_ASCII=sécret-Pä55" ${emulator} ${HOST}
                          --store ${store} ${ARGN}
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 120)
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "postencode-host ${ARGN}: status ${status}, expected ${expected_status}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# What the last run printed: that it could not connect (nothing listens on its port), with
# what it was doing; and no clear password.
function(expect_no_connection doing)
  if(NOT err MATCHES "Cannot connect to the remote server")
    message(FATAL_ERROR "${doing}:\n${err}")
  endif()
endfunction()
function(expect_hidden password)
  if(out MATCHES "${password}" OR err MATCHES "${password}")
    message(FATAL_ERROR "the clear password was shown")
  endif()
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
expect_no_connection("test did not report the connection failure")

run(0 show)
if(NOT out MATCHES "127\\.0\\.0\\.1" OR NOT out MATCHES "encoder")
  message(FATAL_ERROR "the settings did not come back from the store:\n${out}")
endif()
expect_hidden("secret-Pa55")

# Texts beyond ASCII in the arguments and in the environment reach the program as they were
# typed: Windows hands main() its arguments in the ANSI code page, where they are lost.
run(0 set "dir=incoming/dé" "user=encodér 日本" --password-env FTP_TEST_PASSWORD_BEYOND_ASCII)
run(0 show --json)
if(NOT out MATCHES "\"incoming/dé\"" OR NOT out MATCHES "\"encodér 日本\"")
  message(FATAL_ERROR "set did not keep the texts as typed:\n${out}")
endif()
expect_hidden("sécret-Pä55")
# A file with such a name passes upload's checks, and the upload fails only for want of a server.
file(WRITE "${WORK}/vidéo 日本.mp4" "an encoded file\n")
run(1 upload "vidéo 日本.mp4")
expect_no_connection("upload did not get as far as connecting")

# A path that begins with "/" is a file, not an option.
file(WRITE "${WORK}/plain.mp4" "an encoded file\n")
run(1 upload "${WORK}/plain.mp4")
expect_no_connection("upload did not take ${WORK}/plain.mp4 for a file")

file(GLOB_RECURSE keys ${PREFIX}/drive_c/users/*/passphrase)
if(NOT keys)
  message(FATAL_ERROR "no key file under the prefix's %APPDATA%")
endif()
message(STATUS "postencode-host.exe: show, set, test and the store work; key file ${keys}")
