# The pages and their bridge in headless Chromium (Debian's, driven by playwright-core from
# webui/node_modules) against real plug-ins playing in the session host's page-test mode.
# The tests live beside the pages, in webui/tests, and run under node's test runner.
if(TARGET TonequillReceiver_VST3 AND TARGET TonequillReceiver_LV2 AND TARGET TonequillMaster_VST3 AND TARGET tonequill-host
   AND TARGET brontiva-audio-helper AND TARGET tonequill-decode)
  find_program(TQ_NODE node REQUIRED)
  add_test(NAME pages_chromium
    COMMAND ${CMAKE_COMMAND} -E env
            TQ_HOST=$<TARGET_FILE:tonequill-host>
            TQ_RECEIVER=$<TARGET_FILE:TonequillReceiver_VST3>
            TQ_RECEIVER_LV2=$<TARGET_FILE:TonequillReceiver_LV2>
            TQ_MASTER=$<TARGET_FILE:TonequillMaster_VST3>
            TQ_RECEIVER_STANDALONE=$<TARGET_FILE:TonequillReceiver_Standalone>
            TQ_SCREENSHOTS=${PROJECT_BINARY_DIR}/screenshots
            TQ_HELPER=$<TARGET_FILE:brontiva-audio-helper>
            TQ_DECODER=$<TARGET_FILE:tonequill-decode>
            TQ_PAGE_GENERATED=${TQ_PAGE_GENERATED_DIR}
            ${TQ_NODE} --import ${PROJECT_SOURCE_DIR}/webui/tests/support/generated-modules.mjs
            --test --test-reporter=spec --test-concurrency=1 ${PROJECT_SOURCE_DIR}/webui/tests/
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/webui)
  # Slow: the master-page files play a real Learn in real time and step through animations;
  # the import file plays into its own PulseAudio server.
  set_tests_properties(pages_chromium PROPERTIES LABELS "host;pages;pulse;slow" TIMEOUT 900)
endif()

# The master page's flow controls against a stand-in plug-in, and the user's whole job against
# the real master with receivers, stub separators and the audio helper on a PulseAudio server
# of the test's own (a Learn and two imports in real time: about two minutes). Their files sit
# in webui/tests/flow, where the run above does not pick them up.
if(TARGET TonequillReceiver_VST3 AND TARGET TonequillMaster_VST3 AND TARGET tonequill-host
   AND TARGET brontiva-audio-helper AND TARGET tonequill-decode)
  add_test(NAME pages_master_flow
    COMMAND ${CMAKE_COMMAND} -E env
            TQ_HOST=$<TARGET_FILE:tonequill-host>
            TQ_RECEIVER=$<TARGET_FILE:TonequillReceiver_VST3>
            TQ_RECEIVER_LV2=$<TARGET_FILE:TonequillReceiver_LV2>
            TQ_MASTER=$<TARGET_FILE:TonequillMaster_VST3>
            TQ_HELPER=$<TARGET_FILE:brontiva-audio-helper>
            TQ_DECODER=$<TARGET_FILE:tonequill-decode>
            TQ_SCREENSHOTS=${PROJECT_BINARY_DIR}/screenshots
            TQ_PAGE_GENERATED=${TQ_PAGE_GENERATED_DIR}
            ${TQ_NODE} --import ${PROJECT_SOURCE_DIR}/webui/tests/support/generated-modules.mjs
            --test --test-reporter=spec --test-concurrency=1 ${PROJECT_SOURCE_DIR}/webui/tests/flow/master-flow-page.mjs
                                                   ${PROJECT_SOURCE_DIR}/webui/tests/flow/master-whole-job.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/webui)
  set_tests_properties(pages_master_flow PROPERTIES LABELS "host;pages;pulse;slow" TIMEOUT 900)
endif()
