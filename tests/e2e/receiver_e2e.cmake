# The built receiver plug-in in the session host: slots and names on a multitrack with the
# master on the mix bus (VST3, which passes track names), the whole match from Learn to the
# corrected mix, and the saved state (VST3, LV2).
add_test(NAME receiver_slots_VST3
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/receiver_e2e.py slots
          --host $<TARGET_FILE:tonequill-host>
          --receiver $<TARGET_FILE:TonequillReceiver_VST3>
          --master $<TARGET_FILE:TonequillMaster_VST3>)
set_tests_properties(receiver_slots_VST3 PROPERTIES LABELS host TIMEOUT 120)
# Learn of seven groups in real time (about 90 s) and the corrected mix after it: the
# one check of the whole match, Learn to corrections, through real plug-in binaries.
add_test(NAME receiver_match_VST3
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/receiver_e2e.py match
          --host $<TARGET_FILE:tonequill-host>
          --receiver $<TARGET_FILE:TonequillReceiver_VST3>
          --master $<TARGET_FILE:TonequillMaster_VST3>
          --reference-state $<TARGET_FILE:tq-reference-state>)
# Alone: Learn times its passes by the rendered audio while the plug-ins' timers run on
# the clock, so a real-time session starved by the network tests would learn badly.
set_tests_properties(receiver_match_VST3 PROPERTIES LABELS "host;slow" TIMEOUT 480 RUN_SERIAL TRUE)
foreach(format VST3 LV2)
  add_test(NAME receiver_state_${format}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/receiver_e2e.py state
            --host $<TARGET_FILE:tonequill-host>
            --receiver $<TARGET_FILE:TonequillReceiver_${format}>)
  set_tests_properties(receiver_state_${format} PROPERTIES LABELS host TIMEOUT 120)
endforeach()
