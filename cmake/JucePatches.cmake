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

# JUCE 7.0.5's WebKitGTK view talks to its web process over two pipes, and both ends
# mishandle them: the plug-in's side polls without waiting, a core kept busy for as long
# as an editor is open, and neither side notices the other end closing, so a web process
# whose host died spins on its dead pipe forever. patches/juce-linux-webview-pipes.patch
# makes the plug-in's side wait in poll, and either side stop reading at the end of the
# pipe (the web process then exits). juce_gui_extra is compiled from a patched copy made
# the same way as the wrapper's above.
set(_tq_gui_src "${_tq_juce_modules}/juce_gui_extra")
set(_tq_gui_copy "${CMAKE_BINARY_DIR}/juce-patched/juce_gui_extra")
set(_tq_gui_patch "${CMAKE_CURRENT_LIST_DIR}/patches/juce-linux-webview-pipes.patch")
set(_tq_gui_file "native/juce_linux_X11_WebBrowserComponent.cpp")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tq_gui_patch}" "${_tq_gui_src}/${_tq_gui_file}")

file(REMOVE_RECURSE "${_tq_gui_copy}")
file(COPY "${_tq_gui_src}/" DESTINATION "${_tq_gui_copy}")
file(READ "${_tq_gui_copy}/${_tq_gui_file}" _tq_view)
string(REPLACE "\r\n" "\n" _tq_view "${_tq_view}")
file(WRITE "${_tq_gui_copy}/${_tq_gui_file}" "${_tq_view}")
execute_process(
  COMMAND "${TQ_PATCH_PROGRAM}" --forward --batch --silent -p1 -i "${_tq_gui_patch}"
  WORKING_DIRECTORY "${_tq_gui_copy}"
  RESULT_VARIABLE _tq_patch_result
  OUTPUT_VARIABLE _tq_patch_output ERROR_VARIABLE _tq_patch_output)
if(NOT _tq_patch_result EQUAL 0)
  message(FATAL_ERROR "The JUCE web view patch does not apply to ${_tq_gui_src}:\n${_tq_patch_output}")
endif()

get_target_property(_tq_gui_sources juce_gui_extra INTERFACE_SOURCES)
string(REPLACE "${_tq_gui_src}/" "${_tq_gui_copy}/" _tq_gui_sources "${_tq_gui_sources}")
set_property(TARGET juce_gui_extra PROPERTY INTERFACE_SOURCES "${_tq_gui_sources}")
