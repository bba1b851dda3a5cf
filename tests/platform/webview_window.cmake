# The web view on a real X display: the test binaries run under Xvfb (with_xvfb.py) with the
# web view program copied beside them, as a plug-in bundle carries it. Slow: they start WebKit.
# webview_window follows the editor's windows; webview_program meets the program misbehaving,
# its log, its colours and its keys. Each has a display of its own, so they run side by side.
if(NOT TQ_SANITIZE AND TARGET tonequill-webview)
  find_package(X11 REQUIRED)
  foreach(suite Window Program)
    string(TOLOWER ${suite} name)
    add_executable(webview_${name}_tests test_WebView${suite}.cpp)
    tq_warnings(webview_${name}_tests)
    target_link_libraries(webview_${name}_tests PRIVATE platform X11::X11 GTest::gtest GTest::gtest_main)
    target_include_directories(webview_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR})
    # The pages' style sheet, whose background the view must show.
    target_compile_definitions(webview_${name}_tests PRIVATE TQ_WEBUI_DIR="${PROJECT_SOURCE_DIR}/webui")
    tq_ship_webview(webview_${name}_tests)
    add_test(NAME webview_${name}
      COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/support/with_xvfb.py $<TARGET_FILE:webview_${name}_tests>)
    set_tests_properties(webview_${name} PROPERTIES LABELS slow TIMEOUT 600)
  endforeach()
endif()
