# The built receiver plug-in in the session host: slots and names on a multitrack with the
# master on the mix bus (VST3, which passes track names), and the saved state (VST3, LV2).
if(TARGET TonequillReceiver_VST3 AND TARGET tonequill-host)
  if(TARGET TonequillMaster_VST3)
    add_test(NAME receiver_slots_VST3
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/receiver_e2e.py slots
              --host $<TARGET_FILE:tonequill-host>
              --receiver $<TARGET_FILE:TonequillReceiver_VST3>
              --master $<TARGET_FILE:TonequillMaster_VST3>)
    set_tests_properties(receiver_slots_VST3 PROPERTIES LABELS host TIMEOUT 120)
  endif()
  foreach(format VST3 LV2)
    add_test(NAME receiver_state_${format}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/receiver_e2e.py state
              --host $<TARGET_FILE:tonequill-host>
              --receiver $<TARGET_FILE:TonequillReceiver_${format}>)
    set_tests_properties(receiver_state_${format} PROPERTIES LABELS host TIMEOUT 120)
  endforeach()
endif()
