# Turns a manual page into plain text with Windows line ends, for systems without man:
#   cmake -DGROFF=groff -DPAGE=doc/map.1 -DTEXT=map.txt -P manual_text.cmake
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${PAGE}
  OUTPUT_VARIABLE text RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR text STREQUAL "")
  message(FATAL_ERROR "groff could not lay out ${PAGE}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
