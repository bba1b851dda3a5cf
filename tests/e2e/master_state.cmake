# The master's saved state through the session host (VST3 and LV2): save, reload, save again.
foreach(format VST3 LV2)
  add_test(NAME master_state_reload_${format}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/master_state_e2e.py
            --host $<TARGET_FILE:tonequill-host>
            --plugin $<TARGET_FILE:TonequillMaster_${format}>)
  set_tests_properties(master_state_reload_${format} PROPERTIES LABELS host TIMEOUT 900)
endforeach()
