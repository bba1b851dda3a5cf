# The built VST3 plug-ins made and released, and their modules loaded and unloaded, over and
# over in one process: no mapping of the shared block, no thread and no more than a few
# kilobytes of memory outlive an instance or a module. The host is plain dlopen and the VST3
# interfaces, without JUCE.
if(TARGET TonequillReceiver_VST3 AND TARGET TonequillMaster_VST3)
  get_target_property(_tq_vst3_modules juce::juce_audio_processors INTERFACE_JUCE_MODULE_PATH)
  tq_add_gtest(plugin_lifetime_tests SOURCES test_PluginLifetime.cpp LABELS host)
  target_include_directories(plugin_lifetime_tests SYSTEM PRIVATE
    ${_tq_vst3_modules}/juce_audio_processors/format_types/VST3_SDK)
  target_link_libraries(plugin_lifetime_tests PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(plugin_lifetime_tests PRIVATE
    TQ_RECEIVER_VST3="$<TARGET_FILE:TonequillReceiver_VST3>"
    TQ_MASTER_VST3="$<TARGET_FILE:TonequillMaster_VST3>")
  add_dependencies(plugin_lifetime_tests TonequillReceiver_VST3 TonequillMaster_VST3)
endif()
