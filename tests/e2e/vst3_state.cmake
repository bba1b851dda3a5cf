# Corrupted VST3 state sizes before JUCE's private data tag, through the session host: the
# host stays alive and both plug-ins restore their parameters.
if(TARGET TonequillReceiver_VST3 AND TARGET TonequillMaster_VST3 AND TARGET tonequill-host)
  add_test(NAME vst3_state_private_size
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/vst3_state_size_e2e.py
            --host $<TARGET_FILE:tonequill-host>
            --receiver $<TARGET_FILE:TonequillReceiver_VST3>
            --master $<TARGET_FILE:TonequillMaster_VST3>)
  set_tests_properties(vst3_state_private_size PROPERTIES LABELS host TIMEOUT 900)
endif()
