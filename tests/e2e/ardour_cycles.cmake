# The plug-ins' whole life in Ardour 7, headless: load, play, remove, close, 20 times in one
# process. Run against the sanitizer build (see `./tq asan`), where any use of freed memory
# or overrun by a timer, worker or teardown of ours stops Ardour with a report.
if(TARGET TonequillReceiver_VST3 AND TARGET TonequillMaster_VST3)
  foreach(format VST3 LV2)
    add_test(NAME ardour_cycles_${format}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/ardour_cycles.py --format ${format}
              --receiver $<TARGET_FILE:TonequillReceiver_${format}>
              --master $<TARGET_FILE:TonequillMaster_${format}>
              --cycles 20)
    # Alone: a starved Ardour misses its dummy backend's deadlines.
    set_tests_properties(ardour_cycles_${format} PROPERTIES LABELS "slow;daw" TIMEOUT 900 RUN_SERIAL TRUE)
  endforeach()
endif()
