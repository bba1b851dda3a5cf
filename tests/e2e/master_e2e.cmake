# The built master plug-in in real hosts: the session host (VST3 and LV2) and jalv.
foreach(format VST3 LV2)
  foreach(check passthrough roundtrip heartbeat)
    add_test(NAME master_${check}_${format}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/master_e2e.py ${check}
              --host $<TARGET_FILE:tonequill-host>
              --plugin $<TARGET_FILE:TonequillMaster_${format}>)
    set_tests_properties(master_${check}_${format} PROPERTIES LABELS host TIMEOUT 900)
  endforeach()
endforeach()

add_test(NAME master_jalv
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/master_e2e.py jalv
          --plugin $<TARGET_FILE:TonequillMaster_LV2>)
set_tests_properties(master_jalv PROPERTIES LABELS host TIMEOUT 900)
