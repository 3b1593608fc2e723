# Installation and the Debian package.
#
#   cmake --install build --prefix /usr/local      # install from the tree
#   cmake --build build --target package           # build/quillon_<version>_amd64.deb
#
# Included by the top-level CMakeLists.txt after add_subdirectory(src).
include(GNUInstallDirs)

set(QUILLON_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(QUILLON_STAGED_DIR "${PROJECT_BINARY_DIR}/packaging")

install(TARGETS quillon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The window's module, where the program looks for it: ../lib/quillon beside its folder.
if(TARGET quillon_window)
  install(TARGETS quillon_window LIBRARY DESTINATION lib/quillon)
endif()

install(FILES "${QUILLON_PACKAGING_DIR}/quillon.desktop"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${QUILLON_PACKAGING_DIR}/quillon.svg"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The licence, in the machine-readable form Debian reads from
# /usr/share/doc/<package>/copyright (the text of LICENSE, as Expat).
install(FILES "${QUILLON_PACKAGING_DIR}/debian/copyright"
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page, with the version filled in, compressed the way Debian wants
# it: best compression, no name and no time stamp in the header.
find_program(QUILLON_GZIP gzip REQUIRED)
configure_file("${QUILLON_PACKAGING_DIR}/quillon.1" "${QUILLON_STAGED_DIR}/quillon.1" @ONLY)
add_custom_command(
  OUTPUT "${QUILLON_STAGED_DIR}/quillon.1.gz"
  COMMAND "${QUILLON_GZIP}" -9nkf quillon.1
  WORKING_DIRECTORY "${QUILLON_STAGED_DIR}"
  DEPENDS "${QUILLON_STAGED_DIR}/quillon.1"
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(quillon_manpage ALL DEPENDS "${QUILLON_STAGED_DIR}/quillon.1.gz")
install(FILES "${QUILLON_STAGED_DIR}/quillon.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The systemd template unit. Its ExecStart= names the program where this
# installation puts it; the prefix is known only when installing (cpack
# installs under /usr whatever CMAKE_INSTALL_PREFIX says), so the unit is
# written then.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(QUILLON_UNIT_BINDIR_CODE "${CMAKE_INSTALL_BINDIR}")
else()
  set(QUILLON_UNIT_BINDIR_CODE "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
install(CODE "
  set(QUILLON_UNIT_BINDIR \"${QUILLON_UNIT_BINDIR_CODE}\")
  configure_file(\"${QUILLON_PACKAGING_DIR}/quillon@.service.in\"
                 \"${QUILLON_STAGED_DIR}/quillon@.service\" @ONLY)
")
install(FILES "${QUILLON_STAGED_DIR}/quillon@.service" DESTINATION lib/systemd/system)

# The Debian package.
set(QUILLON_PACKAGE_MAINTAINER "Quillon developers <quillon@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quillon developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay between TCP/IP and one RS-232C serial port")
# The long description, one line of the control file per line here.
set(CPACK_PACKAGE_DESCRIPTION [[
Quillon relays raw bytes between a TCP/IP network and one serial port,
as a TCP server for up to 100 clients or as a TCP client that reconnects.
It drives DTR and RTS, shows CTS, DSR, RING and RLSD, and keeps a trace
log of every byte that crossed, as text with named control characters
or in hexadecimal, with a daily log file in CP932.

It runs as a window (Japanese user interface) or without one: the
systemd template unit quillon@.service runs one relay per instance as a
service that logs to the journal.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLON_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps turns the libraries the program and its window link (Qt, the
# C++ and C libraries) into Depends, added to the ones named here: Qt's own
# texts in the window (save-as box, edit menus) come from Qt's Japanese
# translation. Building needs qt6-base-dev (scripts/install-deps.sh). The
# window's Japanese text needs the IPA fonts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-ipafont-gothic, fonts-ipafont-mincho")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "socat")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${QUILLON_PACKAGING_DIR}/debian/postinst"
    "${QUILLON_PACKAGING_DIR}/debian/prerm"
    "${QUILLON_PACKAGING_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
