# Fails unless the module DLL's export table is exactly the entry function and the members
# of Marigold::VCustomData, and its import table names only system DLLs and the host's own
# (the C and C++ run-times are linked in, so no run-time DLL of the compiler's may appear).
cmake_policy(SET CMP0057 NEW)
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(allowed_imports
  kernel32.dll advapi32.dll wininet.dll shell32.dll ole32.dll crypt32.dll bcrypt.dll msvcrt.dll
  user32.dll ws2_32.dll
  pyxbase.dll tuqfoundation.dll tuqproperties.dll)
set(in_names FALSE)
set(exports "")
set(imports "")
foreach(line ${lines})
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    string(TOLOWER "${CMAKE_MATCH_1}" dll)
    list(APPEND imports ${dll})
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^[ \t]*\\[[ 0-9]+\\] (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(in_names AND NOT line MATCHES "^[ \t]*$")
    set(in_names FALSE)
  endif()
endforeach()

set(found_entry FALSE)
set(record_members 0)
foreach(name ${exports})
  if(name STREQUAL "VGetPostEncodeCmdIterator")
    set(found_entry TRUE)
  elseif(name MATCHES "^_ZN?K?8Marigold11VCustomData")
    math(EXPR record_members "${record_members} + 1")
  else()
    message(FATAL_ERROR "unexpected export: ${name}")
  endif()
endforeach()
if(NOT found_entry)
  message(FATAL_ERROR "VGetPostEncodeCmdIterator is not exported")
endif()
# The length parameters of GetName and GetData are unsigned long* ("Pm") on Windows.
foreach(member _ZNK8Marigold11VCustomData7GetNameEPtPm _ZNK8Marigold11VCustomData7GetDataEPtPm
               _ZN8Marigold11VCustomData7SetNameEPKt _ZN8Marigold11VCustomData7SetDataEPKt
               _ZN8Marigold11VCustomDataaSERKS0_ _ZN8Marigold11VCustomDataC1Ev _ZN8Marigold11VCustomDataD1Ev)
  if(NOT member IN_LIST exports)
    message(FATAL_ERROR "${member} is not exported")
  endif()
endforeach()

if(NOT imports)
  message(FATAL_ERROR "no import table found in ${MODULE}")
endif()
foreach(dll ${imports})
  if(NOT dll IN_LIST allowed_imports)
    message(FATAL_ERROR "the module imports from ${dll}, which is neither a system DLL nor the host's")
  endif()
endforeach()
message(STATUS "exports: the entry function and ${record_members} members of VCustomData; imports: ${imports}")
