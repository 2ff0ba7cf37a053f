# Runs at install time (from cmake/install.cmake): installs what deploy/ and man/ hold now.
# CMAKE_INSTALL_PREFIX is the prefix of this install run.

# Makes an install path absolute: relative ones are below the prefix.
function(qevdrk_absolute out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

qevdrk_absolute(bindir "${QEVDRK_BINDIR}")
qevdrk_absolute(libdir "${QEVDRK_LIBDIR}")
qevdrk_absolute(datadir "${QEVDRK_DATADIR}")
qevdrk_absolute(mandir "${QEVDRK_MANDIR}")
qevdrk_absolute(unitdir "${QEVDRK_SYSTEMD_UNITDIR}")

# The web server configurations, as they are: templates that an operator fills in.
file(GLOB confs "${QEVDRK_SOURCE_DIR}/deploy/*.conf")
file(INSTALL ${confs} DESTINATION "${datadir}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The ClickHouse layouts and the clients' configurations, templates too.
foreach(dir clickhouse clients)
  if(IS_DIRECTORY "${QEVDRK_SOURCE_DIR}/deploy/${dir}")
    file(INSTALL "${QEVDRK_SOURCE_DIR}/deploy/${dir}" DESTINATION "${datadir}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()

# The settings file of the units, every setting commented out with its default, as a template
# for /etc/default/qevdrk (the package installs it there, as a conffile).
if(EXISTS "${QEVDRK_SOURCE_DIR}/deploy/default/qevdrk")
  file(INSTALL "${QEVDRK_SOURCE_DIR}/deploy/default/qevdrk" DESTINATION "${datadir}/default"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# The Prometheus alerting rules (deploy/prometheus/*.rules.yml; their unit tests, *.test.yml,
# stay in the tree).
file(GLOB prometheus_rules "${QEVDRK_SOURCE_DIR}/deploy/prometheus/*.rules.yml")
if(prometheus_rules)
  file(INSTALL ${prometheus_rules} DESTINATION "${datadir}/prometheus"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# file(INSTALL) puts DESTDIR in front of these absolute destinations itself.

# The units, with @QEVDRK_BINDIR@ and @QEVDRK_LIBDIR@ replaced by this install's absolute
# directories (cmake/configure_unit.cmake, which the unit test uses too).
file(GLOB units "${QEVDRK_SOURCE_DIR}/deploy/*.service" "${QEVDRK_SOURCE_DIR}/deploy/*.timer")
include("${QEVDRK_SOURCE_DIR}/cmake/configure_unit.cmake")
# Staged in a directory of this destination's own: installs to several places may run at once.
string(MD5 destination "$ENV{DESTDIR}${unitdir}")
foreach(unit IN LISTS units)
  get_filename_component(name "${unit}" NAME)
  set(staged "${QEVDRK_BINARY_DIR}/qevdrk-units/${destination}/${name}")
  qevdrk_configure_unit("${unit}" "${staged}" "${bindir}" "${libdir}")
  file(INSTALL "${staged}" DESTINATION "${unitdir}" USE_SOURCE_PERMISSIONS)
endforeach()

# The manual pages, by section.
foreach(section 1 8)
  file(GLOB pages "${QEVDRK_SOURCE_DIR}/man/*.${section}")
  if(pages)
    file(INSTALL ${pages} DESTINATION "${mandir}/man${section}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
