# The documents that share/doc/texsnip and the manual page directory hold on
# a Unix system, in the forms Debian asks of a package, so that the
# installed tree, the .tar.gz and the .deb are one and the same:
#
#   copyright     the licence of LICENSE, in Debian's machine-readable form
#   changelog.gz  the Debian changelog of this native package: one entry,
#                 this version, dated from its heading in CHANGELOG.md,
#                 which stays the account of what changed
#   texsnip.1.gz  the manual page
#
# The version has no Debian revision (0.1.0, not 0.1.0-1), which makes the
# package a native one: its Debian changelog is changelog.gz, and there is
# no changelog.Debian.gz beside an upstream one.
#
# Both compressed files are made with gzip -9n, which keeps the time and the
# name of the input out of the output, so that building again on another
# day gives the same bytes.
#
# Reads TEXSNIP_MAINTAINER, "Name <address>"; sets TEXSNIP_DEBIAN_DOCUMENTS
# to the files for share/doc/texsnip and TEXSNIP_MANUAL_PAGE to the page.

find_program(TEXSNIP_GZIP gzip REQUIRED)

# copyright: the holder from LICENSE's copyright line, and its permission
# text below that line, each paragraph indented by one space and the
# paragraphs parted by " .", as the format wants.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE texsnip_license)
if(NOT texsnip_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line followed by its text")
endif()
set(texsnip_holder "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" texsnip_license_text "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " texsnip_license_text " ${texsnip_license_text}")
file(CONFIGURE OUTPUT copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${TEXSNIP_MAINTAINER}

Files: *
Copyright: ${texsnip_holder}
License: Expat
${texsnip_license_text}
")

# changelog: dated from "## VERSION (YYYY-MM-DD)" in CHANGELOG.md; a version
# that has no heading there yet is dated when it is configured.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md texsnip_changes)
string(REPLACE "." "\\." texsnip_version_pattern "${PROJECT_VERSION}")
if(texsnip_changes MATCHES
   "\n## ${texsnip_version_pattern} \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)")
  set(texsnip_year ${CMAKE_MATCH_1})
  set(texsnip_month ${CMAKE_MATCH_2})
  set(texsnip_day ${CMAKE_MATCH_3})
  # The day of the week, which the date must name, by Sakamoto's method
  # (0 is Sunday).
  math(EXPR texsnip_month_index "1${texsnip_month} - 101")
  math(EXPR texsnip_day_number "1${texsnip_day} - 100")
  set(texsnip_y ${texsnip_year})
  if(texsnip_month_index LESS 2)
    math(EXPR texsnip_y "${texsnip_year} - 1")
  endif()
  set(texsnip_month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  list(GET texsnip_month_offsets ${texsnip_month_index} texsnip_month_offset)
  math(EXPR texsnip_weekday "(${texsnip_y} + ${texsnip_y} / 4 - ${texsnip_y} / 100 + ${texsnip_y} / 400
    + ${texsnip_month_offset} + ${texsnip_day_number}) % 7")
  set(texsnip_weekday_names Sun Mon Tue Wed Thu Fri Sat)
  set(texsnip_month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET texsnip_weekday_names ${texsnip_weekday} texsnip_weekday_name)
  list(GET texsnip_month_names ${texsnip_month_index} texsnip_month_name)
  set(texsnip_release_date
    "${texsnip_weekday_name}, ${texsnip_day} ${texsnip_month_name} ${texsnip_year} 00:00:00 +0000")
else()
  string(TIMESTAMP texsnip_release_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
file(CONFIGURE OUTPUT changelog CONTENT
"${PROJECT_NAME} (${PROJECT_VERSION}) unstable; urgency=medium

  * Version ${PROJECT_VERSION}; what changed in it, and in each version before it,
    is in CHANGELOG.md next to this file.

 -- ${TEXSNIP_MAINTAINER}  ${texsnip_release_date}
")

foreach(texsnip_input changelog texsnip.1)
  # gzip gives the output the input's modification time; the touch makes it
  # newer than its input, as the build tool wants.
  add_custom_command(OUTPUT ${texsnip_input}.gz
    COMMAND ${TEXSNIP_GZIP} -9nkf ${texsnip_input}
    COMMAND ${CMAKE_COMMAND} -E touch ${texsnip_input}.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${texsnip_input}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    VERBATIM)
endforeach()
add_custom_target(texsnip_debian_documents ALL
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${CMAKE_CURRENT_BINARY_DIR}/texsnip.1.gz)

set(TEXSNIP_DEBIAN_DOCUMENTS
  ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
set(TEXSNIP_MANUAL_PAGE ${CMAKE_CURRENT_BINARY_DIR}/texsnip.1.gz)
