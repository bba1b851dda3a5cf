# The master plug-in: VST3, LV2 and a standalone application around the `master` library.

set(TQ_MASTER_LV2URI "https://tonequill.org/plugins/master")

juce_add_plugin(TonequillMaster
  PLUGIN_NAME "Tonequill Master"
  PRODUCT_NAME TonequillMaster          # no spaces: LV2 manifests break on them
  COMPANY_NAME "Tonequill"
  COMPANY_WEBSITE "https://tonequill.org"
  BUNDLE_ID org.tonequill.master
  PLUGIN_MANUFACTURER_CODE Tnql
  PLUGIN_CODE TqMs
  VERSION ${PROJECT_VERSION}
  FORMATS VST3 LV2 Standalone
  IS_SYNTH FALSE
  NEEDS_MIDI_INPUT FALSE
  NEEDS_MIDI_OUTPUT FALSE
  IS_MIDI_EFFECT FALSE
  EDITOR_WANTS_KEYBOARD_FOCUS TRUE
  VST3_CATEGORIES Fx Analyzer
  LV2URI ${TQ_MASTER_LV2URI}
  COPY_PLUGIN_AFTER_BUILD FALSE)

target_compile_definitions(TonequillMaster PUBLIC
  # Debian's JUCE 7.0.5 otherwise writes the plug-in name into the LV2 manifest as its URI.
  JucePlugin_LV2URI="${TQ_MASTER_LV2URI}"
  JUCE_VST3_CAN_REPLACE_VST2=0)

# Public, so the format wrappers compile with the same JUCE configuration as tq_juce.
target_link_libraries(TonequillMaster PUBLIC master)

set(TQ_MASTER_ARTEFACTS ${CMAKE_CURRENT_BINARY_DIR}/TonequillMaster_artefacts/$<CONFIG>)
install(DIRECTORY ${TQ_MASTER_ARTEFACTS}/VST3/TonequillMaster.vst3 DESTINATION $ENV{HOME}/.vst3
        USE_SOURCE_PERMISSIONS)
install(DIRECTORY ${TQ_MASTER_ARTEFACTS}/LV2/TonequillMaster.lv2 DESTINATION $ENV{HOME}/.lv2
        USE_SOURCE_PERMISSIONS)

# The plug-in binaries export only their entry points: JUCE and our libraries stay private
# to each binary, so two of our plug-ins (or any other JUCE plug-in) in one host never bind
# to each other's copies.
# The added exports, the session host's reach to the page and to the timers, are compiled
# into each binary.
foreach(format VST3 LV2)
  target_link_options(TonequillMaster_${format} PRIVATE "LINKER:--exclude-libs,ALL")
  target_sources(TonequillMaster_${format} PRIVATE ${PROJECT_SOURCE_DIR}/platform/export/PageControlExport.cpp
                 ${PROJECT_SOURCE_DIR}/platform/export/TimerDriveExport.cpp)
endforeach()

foreach(format VST3 LV2)
  tq_ship_webview(TonequillMaster_${format})
endforeach()
