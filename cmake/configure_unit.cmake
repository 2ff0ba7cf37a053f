# Fills in a systemd unit from deploy/: @QEVDRK_BINDIR@ becomes the directory of the operator
# tools, @QEVDRK_LIBDIR@ that of the runners and the plug-in, both absolute. Used when
# installing (cmake/install_files.cmake) and, as a script, by the unit test:
#   cmake -DIN=unit -DOUT=file -DBINDIR=dir -DLIBDIR=dir -P cmake/configure_unit.cmake
function(qevdrk_configure_unit in out bindir libdir)
  set(QEVDRK_BINDIR "${bindir}")
  set(QEVDRK_LIBDIR "${libdir}")
  configure_file("${in}" "${out}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  qevdrk_configure_unit("${IN}" "${OUT}" "${BINDIR}" "${LIBDIR}")
endif()
