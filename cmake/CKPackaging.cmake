# Debian packages with CPack's DEB generator, one per install component:
#   cellkeeper      the service, its units, bus configuration and policy, udev rule, manual page
#   cellprobe       the tool, its manual page and bash completion
#   zeva-glowdrive  the _glowdrive extension for the display application's CPython 3.12
# scripts/package configures, builds and runs cpack for amd64 and arm64.
include(GNUInstallDirs)

option(CK_DEBIAN_DOCS "Install the Debian copyright and changelog files of each package" OFF)
set(CK_DEB_MAINTAINER "ZEVA device software <devices@kovra.example>" CACHE STRING
    "Maintainer field of the Debian packages")
set(CK_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(CK_DEB_DATE "Tue, 15 Dec 2026 00:00:00 +0000" CACHE STRING
    "Date of the packages' changelog entry (RFC 5322)")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(ck_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(ck_deb_arch amd64)
else()
  set(ck_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(ck_deb_components cellkeeper cellprobe)
if(TARGET _glowdrive)
  list(APPEND ck_deb_components glowdrive)
endif()
set(ck_deb_package_cellkeeper cellkeeper)
set(ck_deb_package_cellprobe cellprobe)
set(ck_deb_package_glowdrive zeva-glowdrive)
set(CK_DEB_VERSION "${PROJECT_VERSION}-${CK_DEB_RELEASE}")

# Every package carries its copyright file and a changelog, compressed without a time stamp.
if(CK_DEBIAN_DOCS)
  foreach(component IN LISTS ck_deb_components)
    set(CK_DEB_PACKAGE ${ck_deb_package_${component}})
    set(dir ${CMAKE_BINARY_DIR}/debian-docs/${CK_DEB_PACKAGE})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${dir}/changelog.Debian @ONLY)
    execute_process(COMMAND gzip -9nc ${dir}/changelog.Debian
                    OUTPUT_FILE ${dir}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${dir}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CK_DEB_PACKAGE} COMPONENT ${component})
    # lintian overrides, each with the reason on the line above it.
    set(overrides ${PROJECT_SOURCE_DIR}/packaging/deb/lintian/${CK_DEB_PACKAGE})
    if(EXISTS ${overrides})
      install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
              COMPONENT ${component})
    endif()
  endforeach()
endif()

# Maintainer scripts of cellkeeper.
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/${script}.in
                 ${CMAKE_BINARY_DIR}/debian-scripts/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

# Maintainer scripts of cellprobe: the metrics collector's user, files and timer.
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/cellprobe.${script}.in
                 ${CMAKE_BINARY_DIR}/debian-scripts/cellprobe/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cellkeeper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CK_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL ${ck_deb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CK_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ck_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps (for arm64 it needs DEB_HOST_ARCH=arm64 in the
# environment, which scripts/package sets).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CELLKEEPER_PACKAGE_NAME cellkeeper)
set(CPACK_DEBIAN_CELLKEEPER_PACKAGE_SECTION admin)
# polkitd: logind asks it whether the service's user may power the system off (the rule in
# /usr/share/polkit-1/rules.d); without it logind refuses every user but root.
set(CPACK_DEBIAN_CELLKEEPER_PACKAGE_DEPENDS "dbus, adduser, polkitd")
set(CPACK_DEBIAN_CELLKEEPER_PACKAGE_SUGGESTS "cellprobe")
# Description lines stay within 80 columns.
set(CPACK_DEBIAN_CELLKEEPER_DESCRIPTION "battery-board service of the ZEVA display device
cellkeeper owns the serial line to the device's battery board: it polls the
board, judges the health of the link, lends the panel's 10 A output under
leases that it ends itself, relays power-off requests, feeds the systemd
watchdog and keeps a persistent log. It serves all of this on D-Bus
(org.kovra.Battery1 and the legacy org.battery.ZEVA_6S1P) on the device's
private bus, started by zeva-bus.socket, and on the system bus.")
set(CPACK_DEBIAN_CELLKEEPER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian-scripts/postinst ${CMAKE_BINARY_DIR}/debian-scripts/prerm
    ${CMAKE_BINARY_DIR}/debian-scripts/postrm)

set(CPACK_DEBIAN_CELLPROBE_PACKAGE_NAME cellprobe)
set(CPACK_DEBIAN_CELLPROBE_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CELLPROBE_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_CELLPROBE_PACKAGE_RECOMMENDS "psmisc")
set(CPACK_DEBIAN_CELLPROBE_PACKAGE_SUGGESTS "cellkeeper, prometheus-node-exporter")
set(CPACK_DEBIAN_CELLPROBE_DESCRIPTION "diagnostic tool for the ZEVA battery-board service
cellprobe is the field technicians' tool for the battery board of the display
device: a one-page diagnosis with conclusions in plain language, status,
statistics and protection bits as text or JSON, a live watch, holding the
panel power for measurements, power-off and the service's persistent log.
It talks to cellkeeper over D-Bus.
.
A timer writes the battery and service metrics every 15 seconds for the
textfile collector of prometheus-node-exporter; alert rules for Prometheus
come with it.")
set(CPACK_DEBIAN_CELLPROBE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian-scripts/cellprobe/postinst
    ${CMAKE_BINARY_DIR}/debian-scripts/cellprobe/prerm
    ${CMAKE_BINARY_DIR}/debian-scripts/cellprobe/postrm)

set(CPACK_DEBIAN_GLOWDRIVE_PACKAGE_NAME zeva-glowdrive)
set(CPACK_DEBIAN_GLOWDRIVE_PACKAGE_SECTION python)
set(CPACK_DEBIAN_GLOWDRIVE_DESCRIPTION "LED breathing extension for the ZEVA display application
_glowdrive makes up to eight GPIO LEDs breathe by writing their sysfs
brightness files from a native thread, with software PWM for on/off LEDs.
It is built for the display application's own CPython 3.12 and installed
below its backend directory.")

include(CPack)
