# Windows only.
# The command-line host on Windows under wine, end to end without a server: show, set (the
# password from the environment), a connection test that cannot connect, show again (the
# settings came back from the block store on disk), texts and a file name beyond ASCII in
# the arguments and the environment, the key file made under %APPDATA%, settings for one
# run that are not saved, and sealed presets: one sealed on Linux opens here, one sealed
# here opens again, one changed does not.
# Arguments: -DEMULATOR=... (a list) -DHOST=postencode-host.exe -DWORK=<directory>
#            -DPREFIX=<the wine prefix> -DFIXTURES=<tests/fixtures>
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(store ${WORK}/store)
string(REPLACE "|" ";" emulator "${EMULATOR}")

function(run expected_status)
  run_in(C.UTF-8 ${expected_status} ${ARGN})
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# The same in another locale: wine takes the user's display language from it, which the
# program asks for (GetUserDefaultUILanguage).
function(run_in locale expected_status)
  # Wine reads the Linux side's arguments and environment in the locale's character set.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LC_ALL --unset=LC_MESSAGES --unset=LANGUAGE
                          LANG=${locale} FTP_TEST_PASSWORD=secret-Pa55
                          "FTP_TEST_PASSWORD_BEYOND_ASCII=sécret-Pä55" ${extra_env} ${emulator} ${HOST}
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

# In French and German the module's texts and the host's words come from the catalogues
# beside the program; the code stays as it is.
run_in(fr_FR.UTF-8 1 test)
if(NOT err MATCHES "erreur 0xC0160001..: Impossible de se connecter au serveur distant")
  message(FATAL_ERROR "test under a French locale did not report in French:\n${err}")
endif()
run_in(de_DE.UTF-8 0 show --sheet)
if(NOT out MATCHES "\\[5500\\] Servername" OR NOT out MATCHES "Lokale Datei in den Papierkorb verschieben")
  message(FATAL_ERROR "show under a German locale is not in German:\n${out}")
endif()
run_in(de_DE.UTF-8 0 --help)
if(NOT out MATCHES "Zeigt diese Hilfe an")
  message(FATAL_ERROR "--help under a German locale is not in German:\n${out}")
endif()

run(0 show)
if(NOT out MATCHES "server=127\\.0\\.0\\.1" OR NOT out MATCHES "user=encoder")
  message(FATAL_ERROR "the settings did not come back from the store:\n${out}")
endif()
# Windows keeps the module's own name for the flag.
if(NOT out MATCHES "recycle=off +Send local file to Recycle Bin")
  message(FATAL_ERROR "show does not name the flag for the Recycle Bin:\n${out}")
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

# A folder's tree is walked before anything connects; names that can be sent pass, and the
# upload fails only for want of a server.
file(WRITE "${WORK}/tree/sub/vidéo 日本.mp4" "an encoded file\n")
file(WRITE "${WORK}/tree/index.m3u8" "#EXTM3U\n")
run(1 upload tree)
expect_no_connection("upload of a folder did not get as far as connecting")
# A text with a character that reverses what follows it (U+202E) is refused, as a control
# character is.
run(2 set "user=a‮b")
if(NOT err MATCHES "control character")
  message(FATAL_ERROR "set took a bidirectional override:\n${err}")
endif()

# Settings given for one run are used by it and never saved: the block stays byte for byte.
file(GLOB blocks ${store}/*.block)
file(READ ${blocks} saved HEX)
run(1 upload --dir elsewhere --server 127.0.0.1 --port 10 --user someone "${WORK}/plain.mp4")
expect_no_connection("upload --port 10 did not get as far as connecting")
if(NOT err MATCHES "127\\.0\\.0\\.1:10")
  message(FATAL_ERROR "upload --port 10 did not connect to port 10:\n${err}")
endif()
file(READ ${blocks} after HEX)
if(NOT after STREQUAL saved)
  message(FATAL_ERROR "a run with --dir, --server, --port and --user changed the saved block")
endif()

file(GLOB_RECURSE keys ${PREFIX}/drive_c/users/*/passphrase)
if(NOT keys)
  message(FATAL_ERROR "no key file under the prefix's %APPDATA%")
endif()
# A preset sealed by the Linux build under this passphrase (with server 127.0.0.1, folder
# from-linux, user linux-user) opens here: the seal is the same on both platforms.
set(extra_env FTP_POSTENCODE_PASSPHRASE=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0)
set(store ${WORK}/preset-store)
run(0 preset load ${FIXTURES}/linux-sealed.preset)
run(0 show --json)
if(NOT out MATCHES "\"from-linux\"" OR NOT out MATCHES "\"linux-user\"")
  message(FATAL_ERROR "the preset sealed on Linux did not load:\n${out}")
endif()
run(0 preset save ${WORK}/windows.preset)
file(READ ${WORK}/windows.preset sealed)
if(NOT sealed MATCHES "\"format\": 2" OR sealed MATCHES "from-linux|linux-user|VwBJAE4A")
  message(FATAL_ERROR "preset save wrote no sealed preset:\n${sealed}")
endif()
set(store ${WORK}/second-store)
run(0 preset load ${WORK}/windows.preset)
run(0 show)
if(NOT out MATCHES "from-linux")
  message(FATAL_ERROR "the preset sealed here did not load again:\n${out}")
endif()
# One digit of its seal changed, and it is refused with nothing changed.
string(FIND "${sealed}" "\"sealed\": \"" at)
math(EXPR at "${at} + 15")
string(SUBSTRING "${sealed}" ${at} 1 digit)
if(digit STREQUAL "0")
  set(digit 1)
else()
  set(digit 0)
endif()
string(SUBSTRING "${sealed}" 0 ${at} head)
math(EXPR at "${at} + 1")
string(SUBSTRING "${sealed}" ${at} -1 tail)
set(changed "${head}${digit}${tail}")
file(WRITE ${WORK}/changed.preset "${changed}")
run(0 set dir=kept)
run(2 preset load ${WORK}/changed.preset)
if(NOT err MATCHES "changed or damaged")
  message(FATAL_ERROR "a changed preset was not refused as changed:\n${err}")
endif()
run(0 show)
if(NOT out MATCHES "kept")
  message(FATAL_ERROR "a refused preset changed the settings:\n${out}")
endif()
set(extra_env "")

message(STATUS "postencode-host.exe: show, set, test, the store and sealed presets work; key file ${keys}")
