# `make install` (cmake --install): the installed layout, listed file by file in
# docs/install.md. Paths below are relative to CMAKE_INSTALL_PREFIX (default /usr/local;
# `make deb` installs with /usr) and honour DESTDIR.
#   bin/                         the operator tools, qevdrk-token and qevdrk-spool
#   lib/qevdrk/                  the runners and the plug-in: not commands, so on no PATH. The
#                                runners load metric_cgi.so from the directory of their own
#                                executable, so the three stay together here.
#   share/qevdrk/                the web server configurations (deploy/*.conf) and, when
#                                present, deploy/clickhouse/ and deploy/clients/
#   lib/systemd/system/          the systemd units, deploy/*.service and deploy/*.timer, with
#                                the install paths filled in (QEVDRK_SYSTEMD_UNITDIR)
#   share/man/man1, man8         the manual pages (man/*.1, man/*.8)
# What deploy/ and man/ hold is globbed when installing, not when configuring, so that a file
# added there is installed without a change here.
include(GNUInstallDirs)

# Not CMAKE_INSTALL_LIBDIR: on Debian that is the multiarch directory for shared libraries,
# and these are a program's private files.
set(QEVDRK_LIBDIR "lib/qevdrk" CACHE STRING "Directory of the runners and the plug-in, relative to the prefix")
set(QEVDRK_DATADIR "${CMAKE_INSTALL_DATADIR}/qevdrk" CACHE STRING "Directory of the web server configurations, relative to the prefix")
# systemd reads /usr/local/lib/systemd/system as well as /usr/lib/systemd/system; the Debian
# package sets /lib/systemd/system, where Debian 12 keeps its packages' units.
set(QEVDRK_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING "Directory of the systemd units, relative to the prefix or absolute")

install(TARGETS qevdrk-token qevdrk-spool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS qevdrk-cgi qevdrk-fcgi RUNTIME DESTINATION ${QEVDRK_LIBDIR})
install(TARGETS metric_cgi LIBRARY DESTINATION ${QEVDRK_LIBDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The rest at install time, so that the prefix given to `cmake --install --prefix` counts.
install(CODE "
  set(QEVDRK_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(QEVDRK_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(QEVDRK_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(QEVDRK_LIBDIR \"${QEVDRK_LIBDIR}\")
  set(QEVDRK_DATADIR \"${QEVDRK_DATADIR}\")
  set(QEVDRK_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(QEVDRK_SYSTEMD_UNITDIR \"${QEVDRK_SYSTEMD_UNITDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_files.cmake\")
")
