# The install into temporary folders: `cmake --install` with a prefix and DESTDIR, and
# ./tq install for the user who runs it. Needs the plug-ins built (so not in the sanitizer job).
if(TARGET TonequillReceiver_VST3 AND TARGET TonequillMaster_VST3)
  add_test(NAME Install.Layout
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/install_test.py
            --build ${PROJECT_BINARY_DIR} --tq ${PROJECT_SOURCE_DIR}/tq)
  set_tests_properties(Install.Layout PROPERTIES LABELS host TIMEOUT 300)
endif()
