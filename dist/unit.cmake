# pelorus_unit(PREFIX BINDIR DOCDIR OUT) writes pelorus@.service for an install under
# PREFIX to OUT and sets PELORUS_ETC, the configuration directory, in the caller:
# /etc/pelorus for the prefix /usr, PREFIX/etc/pelorus otherwise. Used when configuring
# (the unit the tests check) and when installing (the unit installed, for the prefix of
# that install).
function(pelorus_unit prefix bindir docdir out)
  if(prefix STREQUAL "/usr")
    set(PELORUS_ETC /etc/pelorus)
  else()
    set(PELORUS_ETC "${prefix}/etc/pelorus")
  endif()
  set(PELORUS_BIN "${prefix}/${bindir}")
  set(PELORUS_DOC "${prefix}/${docdir}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/systemd/pelorus@.service.in" "${out}" @ONLY)
  set(PELORUS_ETC "${PELORUS_ETC}" PARENT_SCOPE)
endfunction()
