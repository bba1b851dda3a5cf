# The receiver plug-in: VST3, LV2 and a standalone application around the `receiver` library.

set(TQ_RECEIVER_LV2URI "https://tonequill.org/plugins/receiver")

juce_add_plugin(TonequillReceiver
  PLUGIN_NAME "Tonequill Receiver"
  PRODUCT_NAME TonequillReceiver          # no spaces: LV2 manifests break on them
  COMPANY_NAME "Tonequill"
  COMPANY_WEBSITE "https://tonequill.org"
  BUNDLE_ID org.tonequill.receiver
  PLUGIN_MANUFACTURER_CODE Tnql
  PLUGIN_CODE TqRc
  VERSION ${PROJECT_VERSION}
  FORMATS VST3 LV2 Standalone
  IS_SYNTH FALSE
  NEEDS_MIDI_INPUT FALSE
  NEEDS_MIDI_OUTPUT FALSE
  IS_MIDI_EFFECT FALSE
  EDITOR_WANTS_KEYBOARD_FOCUS FALSE
  VST3_CATEGORIES Fx EQ
  LV2URI ${TQ_RECEIVER_LV2URI}
  COPY_PLUGIN_AFTER_BUILD FALSE)

target_compile_definitions(TonequillReceiver PUBLIC
  # Debian's JUCE 7.0.5 otherwise writes the plug-in name into the LV2 manifest as its URI.
  JucePlugin_LV2URI="${TQ_RECEIVER_LV2URI}"
  JUCE_VST3_CAN_REPLACE_VST2=0)

# Public, so the format wrappers compile with the same JUCE configuration as tq_juce.
target_link_libraries(TonequillReceiver PUBLIC receiver)

set(TQ_RECEIVER_ARTEFACTS ${CMAKE_CURRENT_BINARY_DIR}/TonequillReceiver_artefacts/$<CONFIG>)
install(DIRECTORY ${TQ_RECEIVER_ARTEFACTS}/VST3/TonequillReceiver.vst3 DESTINATION $ENV{HOME}/.vst3
        USE_SOURCE_PERMISSIONS)
install(DIRECTORY ${TQ_RECEIVER_ARTEFACTS}/LV2/TonequillReceiver.lv2 DESTINATION $ENV{HOME}/.lv2
        USE_SOURCE_PERMISSIONS)

# The plug-in binaries export only their entry points: JUCE and our libraries stay private
# to each binary, so two of our plug-ins (or any other JUCE plug-in) in one host never bind
# to each other's copies.
foreach(format VST3 LV2)
  target_link_options(TonequillReceiver_${format} PRIVATE "LINKER:--exclude-libs,ALL")
endforeach()

# The session host reaches the receivers' pages (PageSeam.h) and timers (TimerDrive.h) through
# these exports.
foreach(format VST3 LV2)
  target_sources(TonequillReceiver_${format} PRIVATE ${PROJECT_SOURCE_DIR}/platform/export/PageControlExport.cpp
                 ${PROJECT_SOURCE_DIR}/platform/export/TimerDriveExport.cpp)
endforeach()

foreach(format VST3 LV2)
  tq_ship_webview(TonequillReceiver_${format})
endforeach()
