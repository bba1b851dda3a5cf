# The real helper program against a PulseAudio server each check starts for itself. The
# checks play audio in real time; those that play for half a minute or more, or wait out
# the helper's 10 s keep-alive rules, are labelled slow.
set(_tq_capture ${CMAKE_CURRENT_SOURCE_DIR}/helper_capture.py)
set(_tq_meters ${CMAKE_CURRENT_SOURCE_DIR}/helper_meters.py)
foreach(check take instance refusals files failures)
  add_test(NAME helper_capture_${check}
    COMMAND /usr/bin/python3 ${_tq_capture} ${check} --helper $<TARGET_FILE:brontiva-audio-helper>)
  set_tests_properties(helper_capture_${check} PROPERTIES LABELS pulse TIMEOUT 900)
endforeach()
set_tests_properties(helper_capture_take PROPERTIES LABELS "pulse;slow")

# End to end: the master in the session host launches the helper and picks its take up.
if(TARGET TonequillMaster_VST3 AND TARGET tonequill-host)
  add_test(NAME helper_capture_session
    COMMAND /usr/bin/python3 ${_tq_capture} session --helper $<TARGET_FILE:brontiva-audio-helper>
            --host $<TARGET_FILE:tonequill-host> --plugin $<TARGET_FILE:TonequillMaster_VST3>)
  set_tests_properties(helper_capture_session PROPERTIES LABELS "slow;host;pulse" TIMEOUT 900 RUN_SERIAL TRUE)
endif()

# The second product's service, read through our own stand-in client of it.
foreach(check loudness stereo client)
  add_test(NAME helper_meters_${check}
    COMMAND /usr/bin/python3 ${_tq_meters} ${check} --helper $<TARGET_FILE:brontiva-audio-helper>)
  set_tests_properties(helper_meters_${check} PROPERTIES LABELS pulse TIMEOUT 900)
endforeach()
set_tests_properties(helper_meters_loudness helper_meters_client PROPERTIES LABELS "pulse;slow")
set_tests_properties(helper_meters_loudness PROPERTIES TIMEOUT 900)
