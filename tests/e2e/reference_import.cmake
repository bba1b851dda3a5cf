# A reference imported through the master's job in the session host (stub separators), then
# Learn and the match; the corrections against tq-reference-state's from the same stems.
if(TARGET TonequillMaster_VST3 AND TARGET tonequill-host AND TARGET tonequill-decode AND TARGET tq-reference-state)
  add_executable(import-corrections-check ${CMAKE_CURRENT_SOURCE_DIR}/import_corrections_check.cpp)
  target_link_libraries(import-corrections-check PRIVATE master)
  tq_warnings(import-corrections-check)

  add_test(NAME reference_import_session
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/reference_import_e2e.py
            --host $<TARGET_FILE:tonequill-host>
            --master $<TARGET_FILE:TonequillMaster_VST3>
            --receiver $<TARGET_FILE:TonequillReceiver_VST3>
            --decoder $<TARGET_FILE:tonequill-decode>
            --refstate $<TARGET_FILE:tq-reference-state>
            --check $<TARGET_FILE:import-corrections-check>)
  # Learn plays in real time while the song loops: minutes.
  set_tests_properties(reference_import_session PROPERTIES LABELS "slow;host" TIMEOUT 900 RUN_SERIAL TRUE)
endif()
