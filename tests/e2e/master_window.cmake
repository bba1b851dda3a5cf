# Under Xvfb the Standalone master opens its window and the page appears in it; the test
# writes a screenshot. Slow: it starts a display, the program and its web view.
if(TARGET TonequillMaster_Standalone)
  add_test(NAME master_window_xvfb
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/master_window.py
            --standalone $<TARGET_FILE:TonequillMaster_Standalone>
            --screenshot ${CMAKE_BINARY_DIR}/master-window.png)
  set_tests_properties(master_window_xvfb PROPERTIES TIMEOUT 900 LABELS slow)
endif()
