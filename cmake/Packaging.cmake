# Man pages, the Debian documentation files and the Debian package.
#
# The package is made by `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr, which gives the Debian layout (the library and
# the CMake and pkg-config files in lib/<multiarch>); scripts/package.sh
# configures, builds and packages that way with Debian's build flags.

set(IEC104_PACKAGE_NAME iec104-master-driver)
set(IEC104_PACKAGE_CONTACT "IEC 60870-5-104 master driver team <iec104-master-driver@example.org>")

# The programs this project installs, with the one-line description their man
# page carries. A tool that is not built is left out.
set(IEC104_TOOLS
  "iec104-monitor=show the tags of an IEC 60870-5-104 master driver live"
  "iec104-sim=simulate IEC 60870-5-104 outstations on this machine"
  "iec104-check=check an IEC 60870-5-104 master driver configuration file")

# Man pages: generated from each tool's --help and --version by help2man when
# it is installed (scripts/install-deps.sh test), never committed. Sanitized
# builds make none (their programs are not installed anyway).
find_program(IEC104_HELP2MAN help2man)
find_program(IEC104_GZIP gzip)
set(IEC104_MAN_PAGES "")
if(IEC104_HELP2MAN AND IEC104_GZIP AND NOT IEC104_SANITIZE)
  foreach(entry ${IEC104_TOOLS})
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 tool)
    list(GET entry 1 description)
    if(NOT TARGET ${tool})
      continue()
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${IEC104_HELP2MAN} --no-info --section=1 --name=${description}
              --source=${IEC104_PACKAGE_NAME}\ ${PROJECT_VERSION} --output=${page} $<TARGET_FILE:${tool}>
      COMMAND ${IEC104_GZIP} -9nf ${page}
      DEPENDS ${tool}
      COMMENT "Man page of ${tool}"
      VERBATIM)
    list(APPEND IEC104_MAN_PAGES ${page}.gz)
  endforeach()
  add_custom_target(iec104_man_pages ALL DEPENDS ${IEC104_MAN_PAGES})
  install(FILES ${IEC104_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
elseif(NOT IEC104_SANITIZE)
  message(STATUS "help2man not found: no man pages (scripts/install-deps.sh test installs it)")
endif()

# Documentation: README, the examples, and the licence as a Debian copyright
# file (machine-readable format, the licence text taken from LICENSE).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE iec104_license)
string(REGEX REPLACE "^MIT License\n\n(Copyright [^\n]*)\n\n" "" iec104_license_body "${iec104_license}")
set(iec104_copyright_line "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^Copyright \\(c\\) " "" iec104_copyright_line "${iec104_copyright_line}")
string(REGEX REPLACE "\n+$" "" iec104_license_body "${iec104_license_body}")
string(REPLACE "\n\n" "\n.\n" iec104_license_body "${iec104_license_body}")
string(REPLACE "\n" "\n " iec104_license_body "${iec104_license_body}")
file(WRITE ${PROJECT_BINARY_DIR}/doc/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${IEC104_PACKAGE_NAME}\n"
  "Upstream-Contact: ${IEC104_PACKAGE_CONTACT}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${iec104_copyright_line}\n"
  "License: Expat\n"
  " ${iec104_license_body}\n")
install(FILES README.md ${PROJECT_BINARY_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian reports about the package and is so on purpose (explained in the file).
install(FILES cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME ${IEC104_PACKAGE_NAME})

# A Debian package carries a changelog; this one says which version it is.
string(TIMESTAMP iec104_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/doc/changelog
  "${IEC104_PACKAGE_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Version ${PROJECT_VERSION}.\n\n"
  " -- ${IEC104_PACKAGE_CONTACT}  ${iec104_changelog_date}\n")
if(IEC104_GZIP)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
    COMMAND ${IEC104_GZIP} -9nkf ${PROJECT_BINARY_DIR}/doc/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog
    VERBATIM)
  add_custom_target(iec104_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME ${IEC104_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${IEC104_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VENDOR "IEC 60870-5-104 master driver team")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IEC 60870-5-104 master driver plug-in for SCADA hosts")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A plug-in (libIEC60870_5_104_Master_Driver.so) that a SCADA host loads with
dlopen and starts with an XML configuration file. It keeps one TCP connection
per outstation, runs the IEC 60870-5-104 link procedures, interrogates each
outstation and decodes its monitoring data into tags the host reads by index.

The package also holds the header and the CMake and pkg-config files a host
is built with, iec104-monitor (a host that shows the tags live),
iec104-sim (an outstation simulator), iec104-check (a configuration checker)
and example configurations.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Dependencies as Debian computes them, from the libraries the binaries use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped binaries; their debug information goes to a -dbgsym package,
# found by build id. (CPack strips them itself after taking the debug
# information out, so it must get them unstripped.)
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The library folder's cache is refreshed by dpkg's ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
# Checked when cpack runs: a package of a /usr/local build would put files
# where Debian never looks.
set(IEC104_CONFIGURED_PREFIX ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake.in ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake
  @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
include(CPack)
