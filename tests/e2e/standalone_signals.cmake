# The Standalone receiver stopped by SIGTERM or SIGINT gives its slot back at once.
# The sanitizer job builds only the unit tests and the plug-ins, not the Standalone.
if(TARGET TonequillReceiver_Standalone AND NOT TQ_SANITIZE)
  add_test(NAME receiver_standalone_signals
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/standalone_signals.py
            --standalone $<TARGET_FILE:TonequillReceiver_Standalone>)
  set_tests_properties(receiver_standalone_signals PROPERTIES TIMEOUT 900)
endif()
