# The Debian package (cpack -G DEB in a build tree): what the install rules put under the
# prefix, with the dependencies of the installed programs and libraries worked out by
# dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ftp-postencode)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ftp-postencode developers")
set(CPACK_PACKAGE_CONTACT "ftp-postencode developers <ftp-postencode@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "A post-encode command module that uploads a media encoder's output files to an FTP server, the host libraries it links against, and postencode-host, a command-line host that loads it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The host libraries come in the same package; dpkg-shlibdeps finds them here.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
