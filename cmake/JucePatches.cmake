# Debian's JUCE 7.0.5 VST3 wrapper reads the size stored just before the "JUCEPrivateData"
# tag at the end of a saved state and trusts it: a corrupted size (one flipped bit in a
# project file is enough) makes it read far outside the state's buffer and takes the host
# down before our own state reader runs. The private block behind it is parsed with
# ValueTree::readFromData, which also trusts the counts inside it. The plug-ins therefore
# compile a copy of the wrapper with patches/juce-vst3-private-state.patch applied: a size
# that does not fit leaves the bytes with the plug-in's own (checked) state reader, and
# the private block is read only in the form the wrapper writes.
#
# The copy is made at configure time from the system's module, so a JUCE update that no
# longer matches the patch fails the configure step instead of silently dropping it.

find_program(TQ_PATCH_PROGRAM patch REQUIRED)

get_target_property(_tq_juce_modules juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
set(_tq_client_src "${_tq_juce_modules}/juce_audio_plugin_client")
set(_tq_client_copy "${CMAKE_BINARY_DIR}/juce-patched/juce_audio_plugin_client")
set(_tq_patch "${CMAKE_CURRENT_LIST_DIR}/patches/juce-vst3-private-state.patch")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${_tq_patch}" "${_tq_client_src}/VST3/juce_VST3_Wrapper.cpp")

file(REMOVE_RECURSE "${_tq_client_copy}")
file(COPY "${_tq_client_src}/" DESTINATION "${_tq_client_copy}")
# The shipped file has CRLF line ends; the patch is kept with plain ones.
file(READ "${_tq_client_copy}/VST3/juce_VST3_Wrapper.cpp" _tq_wrapper)
string(REPLACE "\r\n" "\n" _tq_wrapper "${_tq_wrapper}")
file(WRITE "${_tq_client_copy}/VST3/juce_VST3_Wrapper.cpp" "${_tq_wrapper}")
execute_process(
  COMMAND "${TQ_PATCH_PROGRAM}" --forward --batch --silent -p1 -i "${_tq_patch}"
  WORKING_DIRECTORY "${_tq_client_copy}"
  RESULT_VARIABLE _tq_patch_result
  OUTPUT_VARIABLE _tq_patch_output ERROR_VARIABLE _tq_patch_output)
if(NOT _tq_patch_result EQUAL 0)
  message(FATAL_ERROR "The JUCE VST3 wrapper patch does not apply to ${_tq_client_src}:\n${_tq_patch_output}")
endif()

set_property(TARGET juce_audio_plugin_client_VST3 PROPERTY
             INTERFACE_SOURCES "${_tq_client_copy}/juce_audio_plugin_client_VST3.cpp")
