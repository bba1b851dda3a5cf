# cmake -DTTL=<bundle>/dsp.ttl -P DropEmptyMbox.cmake
# Removes an empty maker address ("foaf:mbox <> ;") from an LV2 plug-in description.
file(READ "${TTL}" text)
string(REGEX REPLACE "[ \t]*foaf:mbox <> ;\n" "" fixed "${text}")
if(NOT fixed STREQUAL text)
  file(WRITE "${TTL}" "${fixed}")
endif()
