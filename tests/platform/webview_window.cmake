# The web view on a real X display: the test binary runs under Xvfb (with_xvfb.py) with the
# web view program copied beside it, as a plug-in bundle carries it. Slow: it starts WebKit.
if(NOT TQ_SANITIZE AND TARGET tonequill-webview)
  add_executable(webview_window_tests test_WebViewWindow.cpp)
  tq_warnings(webview_window_tests)
  find_package(X11 REQUIRED)
  target_link_libraries(webview_window_tests PRIVATE platform X11::X11 GTest::gtest GTest::gtest_main)
  target_include_directories(webview_window_tests PRIVATE ${PROJECT_SOURCE_DIR})
  tq_ship_webview(webview_window_tests)
  add_test(NAME webview_window
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/support/with_xvfb.py
            $<TARGET_FILE:webview_window_tests>)
  set_tests_properties(webview_window PROPERTIES LABELS slow TIMEOUT 900)
endif()
