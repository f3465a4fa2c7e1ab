# Run by cpack once the packages' files are staged (CPACK_PRE_BUILD_SCRIPTS, see
# Packaging.cmake): refuses to make a package without a maintainer who can be written to,
# then writes each package's changelog (Debian's format, gzip -9n), its trailer naming the
# maintainer and the date of packaging (SOURCE_DATE_EPOCH when set, for a reproducible
# package).
set(maintainer "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
if(NOT maintainer MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$" OR maintainer MATCHES "@localhost")
  message(FATAL_ERROR "The Debian packages need a maintainer, 'Name <address>': configure with "
    "-DFTP_PACKAGE_MAINTAINER=\"Name <address>\" (or set DEBFULLNAME and DEBEMAIL); it is '${maintainer}'")
endif()
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(version "${CPACK_PACKAGE_VERSION}")
set(entry "ftp-postencode (${version}) unstable; urgency=medium

  * Release ${version}: the FTP post-encode command module, the reference host's
    libraries and services, and postencode-host. The README in
    /usr/share/doc/ftp-postencode/ says what it does and how to use it.

 -- ${maintainer}  ${date}
")
find_program(gzip gzip REQUIRED)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${component}" upper)
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  set(folder "${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${package}")
  file(MAKE_DIRECTORY "${folder}")
  file(WRITE "${folder}/changelog" "${entry}")
  execute_process(COMMAND "${gzip}" -9 -n -f "${folder}/changelog" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
