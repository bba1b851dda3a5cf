# The plug-ins' windows in real hosts under Xvfb: jalv.gtk3 (GTK 3) with the LV2 master, and
# Ardour 7's own GUI (GTK 2) with receivers and the master, in each format. The page must come
# up in each window, the host may not abort, and nothing of ours or WebKit's may outlive the
# windows or the host. Slow and alone: each starts a display, a host and web views. Not in the
# sanitizer build: its plug-ins need the sanitizer's runtime loaded first, and WebKit and the
# hosts' toolkits are not ours to check (ardour_cycles runs those plug-ins in Ardour).
if(NOT TQ_SANITIZE AND TARGET TonequillMaster_LV2 AND TARGET tonequill-webview)
  add_test(NAME webview_jalv_gtk3
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/webview_hosts.py --host jalv
            --master $<TARGET_FILE:TonequillMaster_LV2>
            --screenshot ${CMAKE_BINARY_DIR}/webview-jalv.png)
  set_tests_properties(webview_jalv_gtk3 PROPERTIES LABELS "slow;daw" TIMEOUT 900 RUN_SERIAL TRUE)
  foreach(format VST3 LV2)
    add_test(NAME webview_ardour_${format}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/webview_hosts.py --host ardour --format ${format}
              --receiver $<TARGET_FILE:TonequillReceiver_${format}>
              --master $<TARGET_FILE:TonequillMaster_${format}>
              --screenshot ${CMAKE_BINARY_DIR}/webview-ardour-${format}.png)
    set_tests_properties(webview_ardour_${format} PROPERTIES LABELS "slow;daw" TIMEOUT 900 RUN_SERIAL TRUE)
  endforeach()
endif()

# The Standalone master learns from its input: the Standalone receiver and master chained
# through a PulseAudio server of the test's own, Learn pressed in the master's window.
if(TARGET TonequillMaster_Standalone AND TARGET TonequillReceiver_Standalone AND NOT TQ_SANITIZE)
  add_test(NAME webview_standalone_learn
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/webview_hosts.py --host standalone
            --receiver $<TARGET_FILE:TonequillReceiver_Standalone>
            --master $<TARGET_FILE:TonequillMaster_Standalone>
            --screenshot ${CMAKE_BINARY_DIR}/webview-standalone-learn.png)
  set_tests_properties(webview_standalone_learn PROPERTIES LABELS "slow;pulse" TIMEOUT 900 RUN_SERIAL TRUE)
endif()
