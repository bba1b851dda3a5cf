# The built receiver plug-in in the session host: slots and names on a multitrack with the
# master on the mix bus (VST3, which passes track names), the whole match from Learn to the
# corrected mix, and the saved state (VST3, LV2).
add_test(NAME receiver_slots_VST3
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/receiver_e2e.py slots
          --host $<TARGET_FILE:tonequill-host>
          --receiver $<TARGET_FILE:TonequillReceiver_VST3>
          --master $<TARGET_FILE:TonequillMaster_VST3>)
set_tests_properties(receiver_slots_VST3 PROPERTIES LABELS host TIMEOUT 900)
# Learn of seven groups and the corrected mix after it: the one check of the whole match,
# Learn to corrections, through real plug-in binaries. The plug-ins' timers tick on the
# rendered audio, so it renders as fast as the machine allows and learns the same under load.
add_test(NAME receiver_match_VST3
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/receiver_e2e.py match
          --host $<TARGET_FILE:tonequill-host>
          --receiver $<TARGET_FILE:TonequillReceiver_VST3>
          --master $<TARGET_FILE:TonequillMaster_VST3>
          --reference-state $<TARGET_FILE:tq-reference-state>)
set_tests_properties(receiver_match_VST3 PROPERTIES LABELS host TIMEOUT 900)
# The same match in sessions at other rates than the reference's 44.1 kHz.
foreach(rate 96000 192000)
  add_test(NAME receiver_match_${rate}_VST3
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/receiver_e2e.py match
            --host $<TARGET_FILE:tonequill-host>
            --receiver $<TARGET_FILE:TonequillReceiver_VST3>
            --master $<TARGET_FILE:TonequillMaster_VST3>
            --reference-state $<TARGET_FILE:tq-reference-state>
            --rate ${rate})
  set_tests_properties(receiver_match_${rate}_VST3 PROPERTIES LABELS host TIMEOUT 900)
endforeach()
foreach(format VST3 LV2)
  add_test(NAME receiver_state_${format}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/receiver_e2e.py state
            --host $<TARGET_FILE:tonequill-host>
            --receiver $<TARGET_FILE:TonequillReceiver_${format}>)
  set_tests_properties(receiver_state_${format} PROPERTIES LABELS host TIMEOUT 900)
endforeach()
