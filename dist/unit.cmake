# pelorus_unit(PREFIX BINDIR DOCDIR OUT) writes pelorus@.service for an install under
# PREFIX to OUT and sets PELORUS_ETC, the configuration directory, in the caller:
# /etc/pelorus for the prefix /usr, PREFIX/etc/pelorus otherwise. Used when configuring
# (the unit the tests check) and when installing (the unit installed, for the prefix of
# that install).
function(pelorus_etc prefix var)
  if(prefix STREQUAL "/usr")
    set(${var} /etc/pelorus PARENT_SCOPE)
  else()
    set(${var} "${prefix}/etc/pelorus" PARENT_SCOPE)
  endif()
endfunction()

function(pelorus_unit prefix bindir docdir out)
  pelorus_etc("${prefix}" PELORUS_ETC)
  set(PELORUS_BIN "${prefix}/${bindir}")
  set(PELORUS_DOC "${prefix}/${docdir}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/systemd/pelorus@.service.in" "${out}" @ONLY)
  set(PELORUS_ETC "${PELORUS_ETC}" PARENT_SCOPE)
endfunction()

# pelorus_console_unit(PREFIX BINDIR DOCDIR OUT): pelorus-console.service, as above.
function(pelorus_console_unit prefix bindir docdir out)
  pelorus_etc("${prefix}" PELORUS_ETC)
  set(PELORUS_BIN "${prefix}/${bindir}")
  set(PELORUS_DOC "${prefix}/${docdir}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/systemd/pelorus-console.service.in" "${out}" @ONLY)
endfunction()
