# How our plug-ins are built and installed.
#
# `cmake --install` puts the programs under <prefix>/bin and the plug-ins in the formats' own
# Linux folders under the prefix, <prefix>/lib/vst3 and <prefix>/lib/lv2 (/usr/lib/vst3,
# /usr/local/lib/lv2, ...), and honours DESTDIR. The plug-ins are the "plugins" component and
# everything else "programs", so an install for one user (./tq install) can put each where a
# user's own belong: the programs under ~/.local, the plug-ins in ~/.vst3 and ~/.lv2.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME programs)
set(TQ_VST3_INSTALL_DIR lib/vst3)
set(TQ_LV2_INSTALL_DIR lib/lv2)

# A plug-in in VST3, LV2 and Standalone formats around one of our libraries:
#   tq_add_plugin(TonequillMaster NAME "Tonequill Master" CODE TqMs LIBRARY master URI_NAME master
#                 VST3_CATEGORIES Fx Analyzer EDITOR_WANTS_KEYBOARD_FOCUS TRUE)
# The target is also the product's and the bundles' name; URI_NAME ends the LV2 URI and the
# bundle id.
function(tq_add_plugin target)
  cmake_parse_arguments(ARG "" "NAME;CODE;LIBRARY;URI_NAME;EDITOR_WANTS_KEYBOARD_FOCUS" "VST3_CATEGORIES" ${ARGN})
  set(uri "https://tonequill.org/plugins/${ARG_URI_NAME}")
  # The support address, when the build has one, is the maker's address in the VST3 factory
  # and the LV2 description.
  set(email_option "")
  if(TQ_SUPPORT_EMAIL)
    set(email_option COMPANY_EMAIL "mailto:${TQ_SUPPORT_EMAIL}")
  endif()

  juce_add_plugin(${target}
    PLUGIN_NAME "${ARG_NAME}"
    PRODUCT_NAME ${target}          # no spaces: LV2 manifests break on them
    COMPANY_NAME "Tonequill"
    COMPANY_WEBSITE "https://tonequill.org"
    ${email_option}
    BUNDLE_ID org.tonequill.${ARG_URI_NAME}
    PLUGIN_MANUFACTURER_CODE Tnql
    PLUGIN_CODE ${ARG_CODE}
    VERSION ${PROJECT_VERSION}
    FORMATS VST3 LV2 Standalone
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS ${ARG_EDITOR_WANTS_KEYBOARD_FOCUS}
    VST3_CATEGORIES ${ARG_VST3_CATEGORIES}
    LV2URI ${uri}
    COPY_PLUGIN_AFTER_BUILD FALSE)

  target_compile_definitions(${target} PUBLIC
    # Debian's JUCE 7.0.5 otherwise writes the plug-in name into the LV2 manifest as its URI.
    JucePlugin_LV2URI="${uri}"
    JUCE_VST3_CAN_REPLACE_VST2=0)

  # Public, so the format wrappers compile with the same JUCE configuration as tq_juce.
  target_link_libraries(${target} PUBLIC ${ARG_LIBRARY})

  foreach(format VST3 LV2)
    # The plug-in binaries export only their entry points: JUCE and our libraries stay private
    # to each binary, so two of our plug-ins (or any other JUCE plug-in) in one host never bind
    # to each other's copies.
    target_link_options(${target}_${format} PRIVATE "LINKER:--exclude-libs,ALL")
    # The added exports, the session host's reach to the pages (PageSeam.h) and to the timers
    # (TimerDrive.h), are compiled into each binary.
    target_sources(${target}_${format} PRIVATE ${PROJECT_SOURCE_DIR}/platform/export/PageControlExport.cpp
                   ${PROJECT_SOURCE_DIR}/platform/export/TimerDriveExport.cpp)
    tq_ship_webview(${target}_${format})
  endforeach()

  # JUCE writes "foaf:mbox <>" for a maker without an address, which hosts read as the
  # description file's own address; the description then names none.
  add_custom_command(TARGET ${target}_LV2 POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DTTL=$<TARGET_FILE_DIR:${target}_LV2>/dsp.ttl
            -P ${PROJECT_SOURCE_DIR}/cmake/DropEmptyMbox.cmake
    VERBATIM)

  set(artefacts ${CMAKE_CURRENT_BINARY_DIR}/${target}_artefacts/$<CONFIG>)
  install(DIRECTORY ${artefacts}/VST3/${target}.vst3 DESTINATION ${TQ_VST3_INSTALL_DIR}
          COMPONENT plugins USE_SOURCE_PERMISSIONS)
  install(DIRECTORY ${artefacts}/LV2/${target}.lv2 DESTINATION ${TQ_LV2_INSTALL_DIR}
          COMPONENT plugins USE_SOURCE_PERMISSIONS)
endfunction()
