# libFuzzer targets, built by scripts/fuzz.sh in a configuration of their own: clang, and
# every library compiled with -fsanitize=fuzzer-no-link,address,undefined (FTP_SANITIZE),
# so that the fuzzer sees the coverage of the code under test and not only of the target.
# Included by the top-level CMakeLists when FTP_BUILD_FUZZ is on.
set(FTP_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "the fuzz targets need clang's libFuzzer: configure with CXX=clang++")
endif()

function(ftp_fuzz_target name source)
  add_executable(${name} ${FTP_FUZZ_DIR}/${source})
  target_include_directories(${name} PRIVATE ${FTP_FUZZ_DIR}/.. ${PROJECT_SOURCE_DIR}/reference-host)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARGN})
  set_property(GLOBAL APPEND PROPERTY FTP_FUZZ_TARGETS ${name})
endfunction()

ftp_fuzz_target(fuzz_settings_block SettingsBlockFuzz.cpp ftp_module_static host_services)
ftp_fuzz_target(fuzz_stored_text StoredTextFuzz.cpp ftp_module_static host_services)
ftp_fuzz_target(fuzz_preset PresetFuzz.cpp postencode_preset)

get_property(targets GLOBAL PROPERTY FTP_FUZZ_TARGETS)
add_custom_target(fuzz_targets DEPENDS ${targets})
