# The built VST3 plug-ins' bus arrangements, negotiated and played through the VST3
# interfaces in this process: the layouts they serve pass the track, the others are refused
# without a change of layout.
if(TARGET TonequillReceiver_VST3 AND TARGET TonequillMaster_VST3)
  tq_add_gtest(vst3_arrangement_tests SOURCES test_Vst3Arrangement.cpp LIBS tq_juce LABELS host)
  target_compile_definitions(vst3_arrangement_tests PRIVATE
    TQ_RECEIVER_VST3="$<TARGET_FILE:TonequillReceiver_VST3>"
    TQ_MASTER_VST3="$<TARGET_FILE:TonequillMaster_VST3>")
  add_dependencies(vst3_arrangement_tests TonequillReceiver_VST3 TonequillMaster_VST3)
endif()
