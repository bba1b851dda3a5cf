# Mono and stereo routes keep their audio through the plug-ins in Ardour 7, headless: what
# each route sends out is measured inside Ardour without and with our plug-in, in the
# layouts Ardour settles on for a mono track with and without strict I/O, a stereo track
# and a mono bus; then with corrections written into the shared block as the master sends
# them, under which a mono track with strict I/O takes no width change and publishes no
# width. One Ardour session per format, run again should Ardour die by itself.
# Release builds only: the sanitizer builds of the plug-ins already play mono tracks with
# strict I/O in Ardour in ardour_cycles.
if(TARGET TonequillReceiver_VST3 AND TARGET TonequillMaster_VST3 AND NOT TQ_SANITIZE)
  foreach(format VST3 LV2)
    add_test(NAME ardour_mono_${format}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/ardour_mono.py --format ${format}
              --receiver $<TARGET_FILE:TonequillReceiver_${format}>
              --master $<TARGET_FILE:TonequillMaster_${format}>)
    # Alone, like the other Ardour check: a starved Ardour misses its backend's deadlines.
    # slow: a session measures each route for a few seconds of real time, five times and
    # more while corrections settle, on top of Ardour's start (about 30 s in all).
    set_tests_properties(ardour_mono_${format} PROPERTIES LABELS "slow;daw" TIMEOUT 400 RUN_SERIAL TRUE)
  endforeach()
endif()
