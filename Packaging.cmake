# The Debian packages (cpack in a build tree), one per install component:
#   ftp-postencode         (Runtime) the program, the module, the host libraries, the
#                          compressed manual page, the completion, the README, copyright and
#                          changelog; binaries stripped
#   ftp-postencode-dev     (Development) the headers and the host libraries' unversioned
#                          links, for a host or a module of someone else's
#   ftp-postencode-dbgsym  (a .ddeb beside them) the debug symbols that were stripped
# The dependencies of the installed programs and libraries are worked out by
# dpkg-shlibdeps. The maintainer is whoever packages, named at configure time:
#   cmake --preset release -DFTP_PACKAGE_MAINTAINER="Jane Doe <jane@example.org>"
# (DEBFULLNAME and DEBEMAIL in the environment serve when it is not set, as they do for
# Debian's own tools); cpack refuses to make a package without one.
set(FTP_PACKAGE_MAINTAINER "" CACHE STRING "The Debian packages' maintainer: 'Name <address>'")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FTP_PACKAGE_MAINTAINER}")
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER AND DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ftp-postencode)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ftp-postencode developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ftp-postencode)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ftp-postencode-dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# Each package's summary is the first line of its description; lines stay within 80
# columns. CPack would put the project's one-line description before each of them, unless
# the summary is CPack's own default, which it is here for that reason alone.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "upload a media encoder's output files to an FTP server
A post-encode command module that a media-encoding host loads after an
encode to upload the output files to an FTP server: one passive-mode
connection for all files, each upload checked and retried, the uploaded
files optionally moved to the desktop trash.
.
This package also holds postencode-host, a command-line host that loads
the module as a host application does, and the host libraries the module
links against (libpyxbase, libtuqfoundation, libtuqproperties).")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "headers for hosts and modules that work with ftp-postencode
The host's interfaces and the post-encode module's, in the layout their
includes expect, and the unversioned links of the host libraries, for
building a host or a post-encode module of one's own against
ftp-postencode.")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The host libraries come in the runtime package; dpkg-shlibdeps finds them there.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Stripped binaries; their debug symbols in ftp-postencode-dbgsym (from the build's own,
# which the release preset's RelWithDebInfo has).
set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
# The library cache is brought up to date by dpkg's ldconfig trigger, not by maintainer
# scripts. CPack writes a postinst and a postrm that call ldconfig for any package with
# libraries under /usr/lib unless the control files name their own; the two named here do
# not exist, so the package has none.
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/triggers ${PROJECT_BINARY_DIR}/package/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/package/triggers ${PROJECT_BINARY_DIR}/package/none/postinst
  ${PROJECT_BINARY_DIR}/package/none/postrm)
# The changelog, with the maintainer's name and the packaging date in its trailer, and
# the refusal of a package without a maintainer: cmake/package/files.cmake, once the files
# are staged.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package/files.cmake)
# The debug-symbols package put right: cmake/package/debug-symbols.cmake.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package/debug-symbols.cmake)
include(CPack)
