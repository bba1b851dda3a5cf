# The master's window in a real host under Xvfb: jalv.gtk3 (GTK 3) with the LV2 master. The
# page must come up in its window, the host may not abort, and nothing of ours or WebKit's
# may outlive the host, quit or killed. Slow and alone: it starts a display, JACK, the host
# and a web view, twice.
if(TARGET TonequillMaster_LV2 AND TARGET tonequill-webview)
  add_test(NAME webview_jalv_gtk3
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/webview_hosts.py --host jalv
            --master $<TARGET_FILE:TonequillMaster_LV2>
            --screenshot ${CMAKE_BINARY_DIR}/webview-jalv.png)
  set_tests_properties(webview_jalv_gtk3 PROPERTIES LABELS "slow;daw" TIMEOUT 300 RUN_SERIAL TRUE)
endif()
