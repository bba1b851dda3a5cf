# A reference stem auditioned on the master in the session host, against a numpy oracle.
# Real time (the command lands where the clock says): about 17 s, most of it a hang guard for
# the stem's decode in the decoder program.
if(TARGET TonequillMaster_VST3 AND TARGET TonequillReceiver_VST3 AND TARGET tonequill-host AND TARGET tonequill-decode)
  add_test(NAME master_audition_VST3
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/master_audition_e2e.py
            --host $<TARGET_FILE:tonequill-host>
            --plugin $<TARGET_FILE:TonequillMaster_VST3>
            --receiver $<TARGET_FILE:TonequillReceiver_VST3>
            --decoder $<TARGET_FILE:tonequill-decode>)
  set_tests_properties(master_audition_VST3 PROPERTIES LABELS "host;slow" TIMEOUT 900)
endif()
