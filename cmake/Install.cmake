# Installation: programs, systemd unit, manual page, sample files, and the
# Debian package (cpack -G DEB).
#
#   cmake --install BUILD [--prefix /usr]      (DESTDIR is honoured)
#
# The sample configuration, rule file and message directory go to
# share/pelvad/examples and, for a plain install, are copied to /etc/nax only
# where no such file exists yet: an operator's files are never replaced.  The
# Debian package carries the examples only; its postinst copies them to
# /etc/nax in the same way (see packaging/postinst).

include(GNUInstallDirs)

# The daemon's built-in paths name this directory; so do the unit and the
# package's maintainer scripts.
set(PELVAD_SYSCONFDIR "/etc/nax")

# --- Programs -----------------------------------------------------------------
install(TARGETS pelvad RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS pelvad-check naxd-sim modem-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# --- Sample files -------------------------------------------------------------
set(PELVAD_SAMPLE_DIR ${PROJECT_SOURCE_DIR}/etc)
set(PELVAD_ETC_FILES pelvadriver.conf pelvadriver.xml gsmconnections.xml)
file(GLOB PELVAD_EXAMPLES CONFIGURE_DEPENDS ${PELVAD_SAMPLE_DIR}/*)
install(FILES ${PELVAD_EXAMPLES} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/pelvad/examples)
# A sample that went missing fails the configuration, not the site.
foreach(f IN LISTS PELVAD_ETC_FILES)
  if(NOT EXISTS ${PELVAD_SAMPLE_DIR}/${f})
    message(FATAL_ERROR "Sample file etc/${f} is missing")
  endif()
endforeach()

# Copied at install time, and only where the destination is missing.  The
# configuration holds the SIM PIN and the directory the operators' phone
# numbers, so neither is world-readable.  Component "config" is left out of
# the Debian package, which does this in its postinst instead.
install(CODE "
  set(_src \"${PELVAD_SAMPLE_DIR}\")
  set(_dir \"${PELVAD_SYSCONFDIR}\")
  set(_files \"${PELVAD_ETC_FILES}\")
" COMPONENT config)
install(CODE [[
  foreach(_f IN LISTS _files)
    set(_dst "$ENV{DESTDIR}${_dir}/${_f}")
    if(EXISTS "${_dst}" OR IS_SYMLINK "${_dst}")
      message(STATUS "Kept (exists): ${_dst}")
      continue()
    endif()
    if(_f STREQUAL "pelvadriver.xml")
      set(_perm OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    else()
      set(_perm OWNER_READ OWNER_WRITE GROUP_READ)
    endif()
    # file(INSTALL) adds DESTDIR itself and records the file in the manifest.
    file(INSTALL DESTINATION "${_dir}" TYPE FILE PERMISSIONS ${_perm}
         FILES "${_src}/${_f}")
  endforeach()
]] COMPONENT config)

# --- systemd unit -------------------------------------------------------------
# ExecStart names the installed daemon, so the unit is filled in at install
# time, when the prefix is known (cpack installs under /usr, a plain install
# under whatever --prefix says).
set(PELVAD_UNIT_OUT ${PROJECT_BINARY_DIR}/packaging/pelvad.service)
install(CODE "
  set(PELVAD_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(PELVAD_SYSCONFDIR \"${PELVAD_SYSCONFDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/pelvad.service.in\"
                 \"${PELVAD_UNIT_OUT}\" @ONLY)
")
install(FILES ${PELVAD_UNIT_OUT} DESTINATION lib/systemd/system)

# --- Manual page --------------------------------------------------------------
# Debian installs manual pages compressed; gzip -n keeps the file reproducible.
set(PELVAD_MAN_GZ ${PROJECT_BINARY_DIR}/packaging/pelvad.8.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${PELVAD_MAN_GZ}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/pelvad.8 > ${PELVAD_MAN_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/pelvad.8
  COMMENT "Compressing the manual page")
add_custom_target(pelvad-man ALL DEPENDS ${PELVAD_MAN_GZ})
install(FILES ${PELVAD_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# --- Debian package -----------------------------------------------------------
set(PELVAD_MAINTAINER "pelvad maintainers <pelvad@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelvad)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PELVAD_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "I/O-linking and GSM alarm daemon for nax I/O boards")
# The generator puts the summary first and indents the body itself.
set(CPACK_PACKAGE_DESCRIPTION "pelvad links the board's inputs to its outputs by XML rules through the
board's object server, sends alarm SMS through a GSM modem on a serial
line and obeys SMS commands (ON, OFF, QUERY) from known numbers.

The package also carries the configuration checker pelvad-check and the
simulators naxd-sim and modem-sim.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps (libxml2, liblog4cpp5v5, the
# C++ runtime), with the versions the binaries need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A cross build packages for its target.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "aarch64-linux-gnu")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
endif()

# One package of every component but "config" (see above).  Install rules
# without a component land in "Unspecified".
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified)

include(CPack)
