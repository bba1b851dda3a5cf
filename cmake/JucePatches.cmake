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

# Copies the system's `module` to juce-patched/`module` in the build folder, with the patches
# after `copy_var` applied in order to its `files` (a list; shipped with CRLF line ends, the
# patches are kept with plain ones). Sets `copy_var` to the copy's folder.
function(tq_patch_juce_module module files copy_var)
  set(src "${_tq_juce_modules}/${module}")
  set(copy "${CMAKE_BINARY_DIR}/juce-patched/${module}")
  file(REMOVE_RECURSE "${copy}")
  file(COPY "${src}/" DESTINATION "${copy}")
  foreach(file IN LISTS files)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}/${file}")
    file(READ "${copy}/${file}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    file(WRITE "${copy}/${file}" "${text}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  foreach(patch IN LISTS ARGN)
    execute_process(
      COMMAND "${TQ_PATCH_PROGRAM}" --forward --batch --silent -p1 -i "${patch}"
      WORKING_DIRECTORY "${copy}"
      RESULT_VARIABLE result
      OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${patch} does not apply to ${src}:\n${output}")
    endif()
  endforeach()
  set(${copy_var} "${copy}" PARENT_SCOPE)
endfunction()

#
# The wrapper answers a bus arrangement it refuses by switching the plug-in to a "next best"
# layout of its own choosing; a host that keeps its buffers (Ardour asks a mono track's
# plug-in for stereo in and mono out, and sends two channels either way) then gets the
# wrapper's blank buffer, exact silence. patches/juce-vst3-bus-arrangement.patch keeps the
# layout last agreed to when a request is refused.
tq_patch_juce_module(juce_audio_plugin_client VST3/juce_VST3_Wrapper.cpp _tq_client_copy
                     "${CMAKE_CURRENT_LIST_DIR}/patches/juce-vst3-private-state.patch"
                     "${CMAKE_CURRENT_LIST_DIR}/patches/juce-vst3-bus-arrangement.patch")
set_property(TARGET juce_audio_plugin_client_VST3 PROPERTY
             INTERFACE_SOURCES "${_tq_client_copy}/juce_audio_plugin_client_VST3.cpp")

# JUCE 7.0.5's WebKitGTK view talks to its web process over two pipes, and both ends
# mishandle them: the plug-in's side polls without waiting, a core kept busy for as long
# as an editor is open, and neither side notices the other end closing, so a web process
# whose host died spins on its dead pipe forever. patches/juce-linux-webview-pipes.patch
# makes the plug-in's side wait in poll, and either side stop reading at the end of the
# pipe (the web process then exits). juce_gui_extra is compiled from a patched copy made
# the same way as the wrapper's above.
#
# In a plug-in the same view forks the host and starts GTK 3 in the copy: a GTK 2 host
# (Ardour) aborts it, a GTK 3 host loses its X connection or hangs, and no toolkit is safe in
# a fork of a threaded host. patches/juce-linux-webview-exec.patch makes every view run in a
# program started fresh (the Standalone app runs itself, a plug-in the web view program it
# ships), with its output in a log file, ending with the host's UI thread and holding none
# of the host's descriptors; the program's window is awaited on the message thread without
# holding it (GTK and WebKit take seconds to start), and a view that cannot start, shows no
# window within 20 s, or whose program ends is reported to the plug-in instead of staying white.
#
# The view embeds the program's window through JUCE's XEmbedComponent, which goes on asking
# things of that window after the program died (a resize it heard of before, run later,
# even after the component itself is gone): each is an X error, and a GTK host exits on any.
# patches/juce-linux-xembed-dead-client.patch swallows the errors of calls that touch the
# embedded window and drops a late resize whose component is gone.
tq_patch_juce_module(juce_gui_extra
                     "native/juce_linux_X11_WebBrowserComponent.cpp;native/juce_linux_XEmbedComponent.cpp"
                     _tq_gui_copy
                     "${CMAKE_CURRENT_LIST_DIR}/patches/juce-linux-webview-pipes.patch"
                     "${CMAKE_CURRENT_LIST_DIR}/patches/juce-linux-webview-exec.patch"
                     "${CMAKE_CURRENT_LIST_DIR}/patches/juce-linux-xembed-dead-client.patch")
get_target_property(_tq_gui_sources juce_gui_extra INTERFACE_SOURCES)
string(REPLACE "${_tq_juce_modules}/juce_gui_extra/" "${_tq_gui_copy}/" _tq_gui_sources "${_tq_gui_sources}")
set_property(TARGET juce_gui_extra PROPERTY INTERFACE_SOURCES "${_tq_gui_sources}")

# JUCE 7.0.5's LV2 hosting loads every bundle of the default folders (~/.lv2 first) as its
# format is made, and of two bundles with one plug-in URI the first loaded wins: a copy
# installed in ~/.lv2 stood in for the bundle a session names. The session host names every
# bundle it loads. patches/juce-lv2-named-bundles.patch leaves the default folders unloaded
# until a host asks for them, as the other formats do. juce_audio_processors is compiled
# from a patched copy made as above.
tq_patch_juce_module(juce_audio_processors format_types/juce_LV2PluginFormat.cpp _tq_processors_copy
                     "${CMAKE_CURRENT_LIST_DIR}/patches/juce-lv2-named-bundles.patch")
get_target_property(_tq_processors_sources juce_audio_processors INTERFACE_SOURCES)
string(REPLACE "${_tq_juce_modules}/juce_audio_processors/" "${_tq_processors_copy}/" _tq_processors_sources
               "${_tq_processors_sources}")
set_property(TARGET juce_audio_processors PROPERTY INTERFACE_SOURCES "${_tq_processors_sources}")
