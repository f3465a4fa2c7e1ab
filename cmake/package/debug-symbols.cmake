# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS, see
# Packaging.cmake): the debug-symbols package that CPack makes (.ddeb) lists its files in
# md5sums by their paths in CPack's staging folder and has no documents; this puts the
# paths as the package holds them, gives it the documents of the package it serves, and
# builds it again.
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package_file MATCHES "\\.ddeb$")
    continue()
  endif()
  set(root "${package_file}.root")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND "${dpkg_deb}" --raw-extract "${package_file}" "${root}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${dpkg_deb}" --field "${package_file}" Package OUTPUT_VARIABLE name
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  # As Debian's own debug-symbols packages: the documents are those of the package it
  # serves, which it depends on.
  file(MAKE_DIRECTORY "${root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc")
  file(CREATE_LINK "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}" "${root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${name}"
    SYMBOLIC)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(sums "")
  foreach(path IN LISTS files)
    if(IS_SYMLINK "${root}/${path}")
      continue()  # md5sums lists files alone
    endif()
    file(MD5 "${root}/${path}" sum)
    string(APPEND sums "${sum}  ${path}\n")
    if(path MATCHES "\\.debug$")
      # Data, not programs.
      file(CHMOD "${root}/${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${sums}")
  execute_process(COMMAND "${dpkg_deb}" --root-owner-group --build "${root}" "${package_file}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()
