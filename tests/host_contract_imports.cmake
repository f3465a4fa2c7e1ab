# What the module may take from the host's libraries (pyxbase, tuqfoundation,
# tuqproperties) by name: what the host contract gives as exported functions. Everything
# else of the host's it reaches through tables: the services through the services manager,
# and every property, vault and mediator through its slots, never through a member
# function of the library's classes (a host whose library offers only the slots could not
# load a module that names them). Names as the linker sees them (Itanium C++ names, the
# same on Linux and in mingw-w64's DLLs).
set(HOST_CONTRACT_IMPORTS
  # The constructors of the property classes, the vault and the mediator (complete object).
  "^_ZN8Marigold(15CVGroupProperty|17CVWStringProperty|14CVLongProperty|14CVBoolProperty|19CVCmdButtonProperty|15CVPropertyVault|18CVPropertyMediator)C1E"
  # The foundation library's text helpers, the stored texts' encoding and the trash.
  "^_ZN8Marigold11StringUtils(5VWLen|6VWCopy|13VAsciiToUTF16)E"
  "^_ZN8Marigold6(Encode|Decode)E"
  "^_ZN8Marigold13PathUtilities14TUQMoveToTrashE"
  # The core library's string and output string stream, with their usual operations.
  "^_ZNK?8Marigold11UTF16String"
  "^_ZNK?8Marigold18oUTF16StringStream")

# Fails unless every name in the list is one the host contract exports; prints the list.
function(check_host_imports names)
  set(refused "")
  foreach(name ${names})
    set(allowed FALSE)
    foreach(pattern ${HOST_CONTRACT_IMPORTS})
      if(name MATCHES "${pattern}")
        set(allowed TRUE)
      endif()
    endforeach()
    if(NOT allowed)
      list(APPEND refused ${name})
    endif()
  endforeach()
  list(JOIN names "\n  " shown)
  message(STATUS "the module takes from the host's libraries:\n  ${shown}")
  if(refused)
    list(JOIN refused "\n  " shown)
    message(FATAL_ERROR "the module takes from the host's libraries what the host contract does not export "
                        "(call the object's slot instead, or bring the code into the module):\n  ${shown}")
  endif()
endfunction()
