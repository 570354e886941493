# Formats the manual page as plain text, for a system without man: no bold,
# no underlining, no escape sequences, only the characters and line breaks.
#
#   cmake -DGROFF=groff -DPAGE=texsnip.1 -DTEXT=texsnip.txt -P man_to_text.cmake
execute_process(
  COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-o -P-u ${PAGE}
  OUTPUT_FILE ${TEXT}
  RESULT_VARIABLE result
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT errors STREQUAL "")
  file(REMOVE ${TEXT})
  message(FATAL_ERROR "groff could not format ${PAGE} (${result}): ${errors}")
endif()
