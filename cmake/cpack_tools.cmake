# Read by CPack before each package it makes. The Debian package takes its
# Depends from dpkg-shlibdeps, which CPack runs on the files that `file`
# calls ELF; without either, CPack stops with a message that names neither
# package, so this names both.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(TEXSNIP_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(TEXSNIP_FILE file)
  set(texsnip_missing)
  if(NOT TEXSNIP_DPKG_SHLIBDEPS)
    list(APPEND texsnip_missing dpkg-dev)
  endif()
  if(NOT TEXSNIP_FILE)
    list(APPEND texsnip_missing file)
  endif()
  if(texsnip_missing)
    list(JOIN texsnip_missing " " texsnip_missing)
    message(FATAL_ERROR "The Debian package is made with tools that these packages hold, "
      "missing here: ${texsnip_missing}. As root:\n"
      "  apt-get install --no-install-recommends ${texsnip_missing}")
  endif()
endif()
